// Drives the test build of the design-system validator (its CDN base taken
// from VELLUMTIDE_TEST_CDN_BASE) as a child process, with a loopback HTTP
// server standing in for the CDN.
//
//   VALIDATOR_SCRIPT=<test validator.mjs> VALIDATOR_LOADER_SCRIPT=<test loader> node --test
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

const SCRIPT = process.env.VALIDATOR_SCRIPT;
const LOADER = process.env.VALIDATOR_LOADER_SCRIPT;
if (!SCRIPT || !LOADER) throw new Error('set VALIDATOR_SCRIPT and VALIDATOR_LOADER_SCRIPT to the test build');

// The stand-in CDN: each path answers with a module text, 404 otherwise.
const modules = new Map();
const requests = [];
let cdnBase;
const server = createServer((req, res) => {
  requests.push(req.url);
  const path = req.url.split('?')[0];
  const body = modules.get(path);
  if (body === undefined) {
    res.writeHead(404).end('Not found');
    return;
  }
  res.writeHead(200, { 'content-type': 'application/javascript' }).end(body);
});
before(async () => {
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  cdnBase = `http://127.0.0.1:${server.address().port}`;
});
after(() => server.close());

function run(args, input, env = {}) {
  return new Promise((done) => {
    const child = spawn(
      process.execPath,
      [`--experimental-loader=${LOADER}`, '--no-warnings=ExperimentalWarning', SCRIPT, ...args],
      { env: { ...process.env, VELLUMTIDE_TEST_CDN_BASE: cdnBase, ...env } },
    );
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    child.on('close', (code) => done({ code, stdout, stderr }));
    child.stdin.end(input);
  });
}

async function validate(yaml, skipBundleFetch = true) {
  const result = await run(['--stdin-json'], JSON.stringify({ skipBundleFetch, yaml }));
  assert.equal(result.stderr, '');
  const report = JSON.parse(result.stdout);
  assert.equal(result.code, report.ok ? 0 : 1);
  return report;
}

const MUST_SPECIFY = 'source must specify `none: true`, `css: true`, `npm`, `host`, or `live: true`';
const EXACT =
  'version must be an exact semver like "1.2.3" — ranges ("^1.0.0", "~1.2.0", "*") are rejected so a compromised ' +
  'npm publish cannot silently propagate to every viewer';
const LOCKED =
  '`specifier` cannot override a locked host peer (React, Vue and their runtime aliases, plus the routing ' +
  'primitives) — these must stay singletons with the host, or the frame gets two React/Vue copies and the ' +
  'portal/ref bridge stops working';
const peerUrl = () =>
  `\`peers[].url\` must be on \`${cdnBase}/\` — peer bundles share the editor's import pipeline and CSP allow-list.`;
const NONE = 'source: { none: true }\n';

describe('schema', () => {
  const rows = [
    ['none-only source passes', NONE, []],
    ['scope with no value', `${NONE}scope:`, [['scope', 'Invalid input']]],
    ['npm without version', 'source: { npm: foo }', [['source.version', '`version` is required when `npm` is set']]],
    ['npm with a caret range', 'source: { npm: foo, version: ^1.0.0 }', [['source.version', EXACT]]],
    ['pre-release and build parts pass', 'source: { npm: foo, version: 1.2.3-rc.1+b.5 }', []],
    ['two modes', 'source: { none: true, live: true }', [['source', 'source must specify exactly one of `none`, `css`, `npm`, `host`, or `live`']]],
    ['no mode', 'source: { none: false }', [['source', MUST_SPECIFY]]],
    ['kind: live is no mode', 'source: { kind: live }', [['source', MUST_SPECIFY]]],
    ['an empty host passes', 'source: { host: "" }', []],
    ['react/jsx-runtime is locked through react/', `${NONE}peers: [{ specifier: react/jsx-runtime, url: "${'CDN'}/x" }]`, [['peers.0.specifier', LOCKED]]],
    ['styled-components may be repointed', `${NONE}peers: [{ specifier: styled-components, url: "${'CDN'}/y" }]`, []],
    ['a peer off the CDN', `${NONE}peers: [{ specifier: a, url: "https://other.example/x" }]`, [['peers.0.url', 'PEER_URL']]],
    ['a peer url that is no URL', `${NONE}peers: [{ specifier: a, url: "nope" }]`, [['peers.0.url', 'Invalid input'], ['peers.0.url', 'PEER_URL']]],
    ['an asset name with a digit first', `${NONE}assets: [{ name: 1abc, url: "https://a.example" }]`, [['assets.0.name', 'asset name must be a valid JS identifier']]],
    ['a component without snippet', `${NONE}components: [{ label: a, tagName: A, category: c }]`, [['components.0.snippet', 'Invalid input']]],
    ['a misspelt key is dropped', `${NONE}nmae: x`, []],
    ['build with only entry', `${NONE}build: { entry: x }`, [['build.framework', 'Invalid input']]],
    ['unquoted 18', 'source: { npm: foo, version: 18 }', [['source.version', 'Invalid input']]],
    ['unquoted 1.2', 'source: { npm: foo, version: 1.2 }', [['source.version', 'Invalid input']]],
    ['yes is text', 'source: { none: yes }', [['source.none', 'Invalid input']]],
    ['a list document', '- a', [['', 'Invalid input']]],
    ['a scalar document', 'text', [['', 'Invalid input']]],
    ['an empty text', '', [['', 'Document is empty']]],
    ['a lone comment', '# c', [['', 'Document is empty']]],
    ['a lone null', 'null', [['', 'Document is empty']]],
    ['an unlisted style cache', `${NONE}styleCache: { kind: x }`, [['styleCache.kind', 'Invalid input']]],
    ['errors in key order', 'scope: 5\nsource: { npm: x }\nname: ""', [['name', 'Invalid input'], ['source.version', '`version` is required when `npm` is set'], ['scope', 'Invalid input']]],
  ];
  for (const [name, yaml, expected] of rows) {
    test(name, async () => {
      const report = await validate(yaml.replaceAll('CDN', cdnBase));
      const errors = report.errors.map((e) => [e.path, e.message]);
      assert.deepEqual(errors, expected.map(([path, message]) => [path, message === 'PEER_URL' ? peerUrl() : message]));
      assert.equal(report.phase, expected.length === 0 ? 'none' : 'yaml');
    });
  }

  test('two documents and a repeated key are the reader\'s errors', async () => {
    for (const yaml of ['a: 1\n---\nb: 2', 'a: 1\na: 2']) {
      const [error] = (await validate(yaml)).errors;
      assert.equal(error.path, '');
      assert.match(error.message, /^YAML parse error: ./);
    }
  });
});

describe('script', () => {
  const USAGE =
    'Usage: validator --file <path.yaml> [--skip-bundle-fetch]\n       validator --stdin-json [--skip-bundle-fetch]\n';
  const rows = [
    [['--help'], USAGE, 0],
    [['-h', 'x'], USAGE, 0],
    [['x', '--help'], 'unknown arg "x"\n', 2],
    [[], 'must pass --file <path> or --stdin-json\n', 2],
    [['--file'], 'must pass --file <path> or --stdin-json\n', 2],
  ];
  for (const [args, stderr, code] of rows) {
    test(JSON.stringify(args), async () => {
      assert.deepEqual(await run(args, ''), { code, stdout: '', stderr });
    });
  }

  test('input failures', async () => {
    assert.deepEqual(await run(['--stdin-json'], '{"yaml": 5}'), {
      code: 2,
      stdout: '',
      stderr: 'failed to read input: stdin JSON envelope must be { "yaml": "<text>" }\n',
    });
    const missing = await run(['--file', '/nonexistent/ds.yaml'], '');
    assert.equal(missing.code, 2);
    assert.match(missing.stderr, /^failed to read input: ENOENT/);
  });

  test('--file reads the YAML; standard input wins over it', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'vt-validator-'));
    const file = join(dir, 'ds.yaml');
    writeFileSync(file, 'name: x\n');
    const fromFile = JSON.parse((await run(['--file', file], '')).stdout);
    assert.deepEqual(fromFile.errors, [{ path: 'source', message: 'Invalid input' }]);
    const both = await run(['--file', file, '--stdin-json'], JSON.stringify({ yaml: NONE, skipBundleFetch: true }));
    rmSync(dir, { recursive: true, force: true });
    assert.equal(both.code, 0);
  });

  test('the envelope flag overrides the command line only when it is a bool', async () => {
    modules.clear();
    const yaml = 'source: { npm: ghost, version: 1.0.0 }';
    const flagged = async (args, skip) => JSON.parse((await run(args, JSON.stringify({ yaml, skipBundleFetch: skip }))).stdout).phase;
    assert.equal(await flagged(['--stdin-json', '--skip-bundle-fetch'], 'yes'), 'none');
    assert.equal(await flagged(['--stdin-json', '--skip-bundle-fetch'], false), 'resolver');
    assert.equal(await flagged(['--stdin-json'], true), 'none');
  });

  test('report keys, meta, and warnings', async () => {
    const yaml =
      'source: { none: true }\ntokens:\n  colors: { brand: var(--color-brand), primary: var(--color-brand), "Brand Blue": var(--color-Brand-Blue) }\n' +
      'shadcnTheme:\n  dark: { background: var(--background), card: var(--background-2) }\n';
    const report = await validate(yaml);
    assert.deepEqual(Object.keys(report), ['ok', 'phase', 'errors', 'warnings', 'meta']);
    assert.deepEqual(Object.keys(report.meta), ['validatorVersion', 'durationMs', 'yamlBytes']);
    assert.equal(report.meta.validatorVersion, '2.0.0');
    assert.ok(Number.isInteger(report.meta.durationMs));
    assert.equal(report.meta.yamlBytes, yaml.length);
    assert.deepEqual(
      report.warnings.map((w) => w.path),
      ['tokens.colors.brand', 'tokens.colors.Brand Blue', 'shadcnTheme.dark.background'],
    );
    assert.deepEqual(Object.keys(report.warnings[0]), ['path', 'message', 'hintTitle', 'hintSuggestion']);
    assert.ok(report.warnings[1].message.includes('`var(--color-Brand-Blue)`'));
    assert.equal(report.warnings[0].hintTitle, 'A token that passes itself through deletes itself.');

    const yamlPhase = await validate(`${yaml}scope: 5\n`);
    assert.equal(yamlPhase.phase, 'yaml');
    assert.deepEqual(yamlPhase.warnings, []);
  });

  test('yamlBytes counts UTF-16 units', async () => {
    const yaml = `${NONE}name: "😀é"\n`;
    assert.equal((await validate(yaml)).meta.yamlBytes, yaml.length);
  });
});

describe('resolver', () => {
  const BASE_EXTERNALS = [
    'react', 'react-dom', 'react/jsx-runtime', '@emotion/react', '@emotion/styled', '@emotion/cache',
    '@ant-design/cssinjs', '@griffel/react', 'class-variance-authority', 'clsx', 'tailwind-merge',
    '@radix-ui/react-slot', 'styled-components', 'styletron-react', 'styletron-engine-atomic', 'react-router-dom',
    'wouter', 'wouter/memory-location', '@tanstack/react-router', 'next/link', 'next/navigation', 'next/router',
  ];

  test('the module address carries the externals and deps in form encoding', async () => {
    modules.clear();
    modules.set('/@acme/ui@1.0.0/sub', 'export const Button = 1; export default 2;');
    requests.length = 0;
    const report = await validate(
      'source: { npm: "@acme/ui/sub", version: 1.0.0, external: [extra], deps: { "@x/y": "^2 <3" } }\n' +
        `peers: [{ specifier: my-peer, url: "${cdnBase}/p" }, { specifier: clsx, url: "${cdnBase}/c" }]\n` +
        'scope: [Button, "default as Main"]',
      false,
    );
    assert.equal(report.ok, true, JSON.stringify(report.errors));
    assert.equal(BASE_EXTERNALS.length, 22);
    const external = [...BASE_EXTERNALS, 'my-peer', 'extra'].join(',');
    const query = new URLSearchParams({ external, deps: '@x/y@^2 <3' }).toString();
    assert.deepEqual(requests, [`/@acme/ui@1.0.0/sub?${query}`]);
    assert.ok(query.includes('%2C') && query.includes('%2F') && query.includes('%40') && query.includes('+'));
  });

  test('missing names, providers and siblings', async () => {
    modules.clear();
    modules.set('/ui@1.0.0', 'export const Button = 1; export const Theme = 2;');
    const first = async (yaml) => (await validate(`source: { npm: ui, version: 1.0.0 }\n${yaml}`, false)).errors[0];
    const one = await first('scope: [Button, Card]');
    assert.equal(one.message, 'Named export not found in ui@1.0.0: Card');
    assert.equal(one.hintTitle, "The package you loaded doesn't export `Card`.");
    const two = await first('scope: [Card, "Table as T", Button]');
    assert.equal(two.message, 'Named exports not found in ui@1.0.0: Card, Table as T');
    assert.equal(two.hintTitle, "The package you loaded doesn't export `Card, Table as T`.");
    assert.equal((await first('providers: [{ import: Missing }]')).message, 'Provider import "Missing" not found in ui@1.0.0');
    assert.equal(
      (await first('providers: [{ import: Theme, siblings: [{ import: Nope }] }]')).message,
      'Provider sibling "Nope" not found in ui@1.0.0',
    );
  });

  test('a 404 names the address and gets the 404 hint', async () => {
    modules.clear();
    const report = await validate('source: { npm: gone, version: 9.9.9 }', false);
    assert.equal(report.phase, 'resolver');
    const [error] = report.errors;
    const url = `${cdnBase}/gone@9.9.9?${new URLSearchParams({ external: BASE_EXTERNALS.join(',') })}`;
    assert.equal(error.path, '');
    assert.equal(error.message, `Failed to load gone@9.9.9. Failed to fetch ${url}: Fetching ${url} failed: HTTP 404`);
    assert.equal(error.hintTitle, `127.0.0.1:${new URL(cdnBase).port} returned 404 for a package URL.`);
  });

  test('kinds without a module load nothing; additional modules load once per address', async () => {
    modules.clear();
    requests.length = 0;
    for (const source of ['none: true', 'css: true', 'host: shadcn', 'live: true'])
      assert.equal((await validate(`source: { ${source} }\nscope: [Nothing]\nproviders: [{ import: X }]`, false)).ok, true);
    assert.deepEqual(requests, []);

    modules.set('/icons@1.0.0', 'export const Star = 1;');
    const report = await validate(
      `${NONE}additionalModules:\n  - { npm: icons, version: 1.0.0, scope: [Star] }\n  - { npm: icons, version: 1.0.0, scope: [Star] }`,
      false,
    );
    assert.equal(report.ok, true, JSON.stringify(report.errors));
    assert.equal(requests.length, 1);
  });

  test('an address off the CDN is never fetched', async () => {
    modules.clear();
    requests.length = 0;
    modules.set('/evil@1.0.0', 'import "http://169.254.169.254/latest"; export const A = 1;');
    const [error] = (await validate('source: { npm: evil, version: 1.0.0 }\nscope: [A]', false)).errors;
    assert.match(error.message, /^Failed to load evil@1\.0\.0\. Failed to fetch http:\/\/169\.254\.169\.254\/latest: /);
    assert.equal(error.hintTitle, `Network error reaching 127.0.0.1:${new URL(cdnBase).port}.`);
  });
});
