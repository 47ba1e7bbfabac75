// Drives the built render check, copied alone into a temporary folder (no
// node_modules anywhere it could reach but one planted beside it, which it
// must not use), over fixture design systems bundled here with esbuild.
//
//   RENDER_CHECK_SCRIPT=<built render-check.mjs> node --test
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

const BUILT = process.env.RENDER_CHECK_SCRIPT;
if (!BUILT) throw new Error('set RENDER_CHECK_SCRIPT to the built render-check.mjs');
const scriptsDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const esbuild = createRequire(join(scriptsDir, 'build', 'package.json'))('esbuild');

const root = mkdtempSync(join(tmpdir(), 'vt-rc-'));
after(() => rmSync(root, { recursive: true, force: true }));
const SCRIPT = join(root, 'run', 'render-check.mjs');

function write(dir, files) {
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
}

// The report comes on descriptor 3; standard output is the bundle's.
function runScript(args, input, env = process.env) {
  const child = spawnSync(process.execPath, [SCRIPT, ...args], {
    input,
    encoding: 'utf8',
    timeout: 60_000,
    cwd: root,
    env,
    stdio: ['pipe', 'pipe', 'pipe', 'pipe'],
  });
  return { code: child.status, stdout: child.stdout, stderr: child.stderr, report: child.output[3] };
}

function runStates(framework, bundleJsPath, states, extra = {}) {
  const run = runScript(['--stdin-json'], JSON.stringify({ framework, bundleJsPath, states, reportKey: 'k-1', ...extra }));
  assert.equal(run.report.split('\n').length, 2, `one report line; stderr: ${run.stderr}`);
  const report = JSON.parse(run.report);
  assert.equal(report.key, 'k-1');
  assert.equal(run.code, report.ok ? 0 : 1, run.stderr);
  return { run, report };
}

function check(framework, bundleJsPath, codes, extra) {
  const states = codes.map((code, i) => ({ stateId: `s${i}`, name: `State ${i}`, code }));
  return runStates(framework, bundleJsPath, states, extra).report;
}

// Each result as [category or "ok", message], for one table per design system.
const outcomes = (report) => report.results.map((r) => (r.ok ? ['ok'] : [r.error.category, r.error.message]));

async function bundle(name, files, external, { splitting = false, entries = ['src/index.jsx'] } = {}) {
  const dir = join(root, name);
  write(dir, files);
  await esbuild.build({
    absWorkingDir: dir,
    entryPoints: Object.fromEntries(entries.map((entry, i) => [i === 0 ? 'bundle' : `entry${i}`, entry])),
    outdir: join(dir, 'dist'),
    bundle: true,
    format: 'esm',
    splitting,
    sourcemap: splitting,
    jsx: 'automatic',
    external,
    logLevel: 'error',
  });
  return join(dir, 'dist', 'bundle.js');
}

const REACT_PEERS = ['react', 'react/jsx-runtime', 'react-dom', 'react-router-dom', 'next/link'];
const react = {};
const vue = {};

before(async () => {
  mkdirSync(dirname(SCRIPT), { recursive: true });
  copyFileSync(BUILT, SCRIPT);
  // Node's own resolution from the script would find this.
  write(root, { 'node_modules/left-pad/index.js': 'module.exports = () => "padded";' });

  react.ds = await bundle(
    'react-ds',
    {
      'src/index.jsx': `
        import { createContext, useContext } from 'react';
        import { useLocation } from 'react-router-dom';
        import NextLink from 'next/link';
        const Theme = createContext(null);
        export function Button({ children }) { return <button className="btn">{children}</button>; }
        export function Themed() {
          if (!useContext(Theme)) throw new Error('useTheme must be used within a ThemeProvider');
          return <div />;
        }
        export function Here() { return <span>{useLocation().pathname}</span>; }
        export function Go() { return <NextLink href={{ pathname: '/x' }}>go</NextLink>; }
        export function Reads() { return <span>{window.matchMedia('(x)').matches ? 'y' : 'n'}{typeof Buffer}</span>; }
        export function Invalid() { const Nothing = 42; return <Nothing />; }
        export function Undefined() { const Nothing = undefined; return <Nothing />; }
        export function frameComponent({ children }) {
          return <Theme.Provider value="light"><main>{children}</main></Theme.Provider>;
        }
      `,
    },
    REACT_PEERS,
  );
  react.unframed = await bundle(
    'react-unframed',
    {
      'src/index.jsx': `
        import { createContext, useContext } from 'react';
        const Theme = createContext(null);
        export function Themed() {
          if (!useContext(Theme)) throw new Error('useTheme must be used within a ThemeProvider');
          return <div />;
        }
        export function Empty() { return null.value; }
      `,
    },
    REACT_PEERS,
  );
  react.defaultExport = await bundle(
    'react-default',
    { 'src/index.jsx': 'export default function Button() { return <button />; }\nexport const Card = () => <div />;' },
    REACT_PEERS,
  );
  react.brokenChunk = await bundle(
    'react-broken-chunk',
    {
      'src/index.jsx': "import { shared } from './shared.js';\nexport const Button = () => <button>{shared}</button>;",
      'src/other.jsx': "import { shared } from './shared.js';\nexport const Other = () => shared;",
      'src/shared.js': "import './util.js';\nexport const shared = 'x';\nif (shared) {\n  throw new Error('chunk exploded');\n}",
      'src/util.js': 'export const util = 1;',
    },
    REACT_PEERS,
    { splitting: true, entries: ['src/index.jsx', 'src/other.jsx'] },
  );
  react.leftPad = await bundle(
    'react-left-pad',
    { 'src/index.jsx': "import pad from 'left-pad';\nimport { join } from 'node:path';\nexport const P = () => pad() + join('a');" },
    [...REACT_PEERS, 'left-pad', 'node:path'],
  );
  react.unparsable = join(root, 'react-unparsable', 'bundle.js');
  write(dirname(react.unparsable), { 'bundle.js': 'export const = ;' });

  vue.ds = await bundle(
    'vue-ds',
    {
      'src/index.jsx': `
        import { h, inject, resolveComponent } from 'vue';
        export const FancyCard = {
          props: { title: String },
          setup(props, { slots }) {
            const theme = inject('theme', 'none');
            return () => h('div', { class: 'card ' + theme }, [props.title, slots.default && slots.default()]);
          },
        };
        export const Hollow = { setup() { return () => h(resolveComponent('QBtn')); } };
        export const Needy = {
          setup() {
            const theme = inject('theme');
            return () => h('div', theme.name);
          },
        };
        export function installFrame(app) { app.provide('theme', { name: 'dark' }); }
        export const VERSION = '1';
      `,
    },
    ['vue'],
  );
});

describe('arguments and input', () => {
  const rows = [
    [['--help'], '', 0, 'Usage: render-check --stdin-json\n'],
    [['-h'], '', 0, 'Usage: render-check --stdin-json\n'],
    [[], '{}', 2, 'render-check requires --stdin-json\n'],
    [['--x'], '{}', 2, 'unknown arg "--x"\n'],
    [['--stdin-json'], '{"framework":"svelte"}', 2, "input.framework must be 'react' or 'vue'\n"],
    [['--stdin-json'], 'null', 2, "input.framework must be 'react' or 'vue'\n"],
    [['--stdin-json'], '{"framework":"react","bundleJsPath":""}', 2, 'input.bundleJsPath must be a non-empty string\n'],
    [['--stdin-json'], '{"framework":"vue","bundleJsPath":"/b.js","states":{}}', 2, 'input.states must be an array\n'],
  ];
  for (const [args, input, code, stderr] of rows)
    test(JSON.stringify(args) + input, () =>
      assert.deepEqual(runScript(args, input), { code, stdout: '', stderr, report: '' }));
  test('unparsable input', () => {
    const run = runScript(['--stdin-json'], '{');
    assert.equal(run.code, 2);
    assert.equal(run.stdout, '');
    assert.match(run.stderr, /^could not parse stdin as JSON: .+\n$/);
  });
});

describe('the bundle', () => {
  test('no states: ok, and the bundle is never opened', () => {
    const report = check('react', join(root, 'missing', 'bundle.js'), []);
    assert.equal(report.ok, true);
    assert.deepEqual(report.results, []);
    assert.equal(report.fatal, undefined);
    assert.equal(typeof report.durationMs, 'number');
  });

  const loadFailures = [
    ['unreadable', () => join(root, 'missing', 'bundle.js'), /^Could not read emitted bundle at .*missing\/bundle\.js: ENOENT/, undefined],
    ['not JavaScript', () => react.unparsable, /^Failed to transform bundle to CJS: /, undefined],
    // Through the chunk's source map to the file the throw came from.
    ['a chunk throws while it evaluates', () => react.brokenChunk, /^Bundle evaluation threw: chunk exploded \(in src\/shared\.js:4:9\)$/, 'src/shared.js:4:9'],
    // Not the left-pad planted beside the script, nor Node's built-ins.
    [
      'a package the canvas does not provide',
      () => react.leftPad,
      /^Bundle evaluation threw: Bundle imports "left-pad" but the worker's node_modules does not provide it\. .*\(require error: .*\) \(in bundle\.js:2:1\)$/,
      'bundle.js:2:1',
    ],
  ];
  for (const [why, path, message, module] of loadFailures) {
    test(why, () => {
      const report = check('react', path(), ['<Button />', '<Card />']);
      assert.equal(report.ok, false);
      assert.match(report.fatal.message, message);
      assert.equal(report.fatal.module, module);
      assert.deepEqual(
        report.results.map((r) => [r.stateId, r.name, r.ok, r.error.category, r.error.message, r.error.module]),
        [
          ['s0', 'State 0', false, 'bundle_load_failed', report.fatal.message, module],
          ['s1', 'State 1', false, 'bundle_load_failed', report.fatal.message, module],
        ],
      );
    });
  }
});

describe('react states', () => {
  test('one table over a design system with a frame, routers and shims', () => {
    const rows = [
      ['<Button>Save</Button>', ['ok'], 'renders'],
      ['<Button>One</Button>\n<Button>Two</Button>', ['ok'], 'two sibling roots are one fragment'],
      ['<><Here /><Go /></>', ['ok'], 'a router hook and a next/link inside the isolation'],
      ['<Reads />', ['ok'], 'matchMedia shimmed, Node globals shadowed'],
      ['<Themed />', ['ok'], 'the frame component provides the theme'],
      ['<Button>', ['parse_error'], 'not JSX'],
      ['<Missing />', ['unknown_component', 'Missing is not defined'], 'a component the bundle lacks'],
      ['<ThemeProvider><Button /></ThemeProvider>', ['missing_context', 'ThemeProvider is not defined'], 'a provider the bundle lacks'],
      ['<Invalid />', ['invalid_element_type'], "React's invalid element type"],
      // "got: undefined … default and named imports" meets the undefined-access rule first.
      ['<Undefined />', ['undefined_access'], 'an element type that is undefined'],
    ];
    const report = check('react', react.ds, rows.map(([code]) => code));
    assert.equal(report.ok, false);
    report.results.forEach((result, i) => {
      const [, expected, why] = rows[i];
      const got = result.ok ? ['ok'] : [result.error.category, result.error.message];
      assert.equal(got[0], expected[0], `${why}: ${JSON.stringify(result)}`);
      if (expected[1]) assert.equal(got[1], expected[1], why);
    });
  });

  test('without a frame: a missing provider and a read of undefined', () => {
    assert.deepEqual(outcomes(check('react', react.unframed, ['<Themed />', '<Empty />'])), [
      ['missing_context', 'useTheme must be used within a ThemeProvider'],
      ['undefined_access', "Cannot read properties of null (reading 'value')"],
    ]);
  });

  test('an export named default cannot be bound', () => {
    const message =
      'Design system scope name "default" cannot be bound: not a valid JavaScript identifier. ' +
      "Rename in the design system's YAML `scope:` (an `As Alias` entry works).";
    assert.deepEqual(outcomes(check('react', react.defaultExport, ['<Card />', '<div />'])), [
      ['render_threw', message],
      ['render_threw', message],
    ]);
  });

  test('results keep the input order and name; a repeated id takes the last name', () => {
    const states = [
      { stateId: 'a', name: 'First', code: '<Button />' },
      { stateId: 'b', code: '<Nope />' },
      { stateId: 'a', name: 'Again', code: '<Button />' },
    ];
    const { report } = runStates('react', react.ds, states);
    assert.deepEqual(
      report.results.map((r) => [r.stateId, r.name, r.ok]),
      [['a', 'Again', true], ['b', 'b', false], ['a', 'Again', true]],
    );
    assert.deepEqual(Object.keys(report), ['key', 'ok', 'results', 'durationMs']);
    assert.deepEqual(Object.keys(report.results[1].error), ['message', 'category']);
  });
});

describe('vue states', () => {
  test('one table over a design system with an install hook', () => {
    const unknown = (tags) => [
      'unknown_component',
      `Template references ${tags.includes(',') ? 'components' : 'a component'} the design system bundle does not export: ${tags}. ` +
        'Vue renders these as empty unknown elements rather than failing, so the frame would come out blank.',
    ];
    const rows = [
      ['<template><FancyCard title="Hi" /></template>', ['ok'], 'Pascal case'],
      ['<!-- note -->\n<template>\n  <fancy-card title="Hi">body</fancy-card>\n</template>\n<style>.x{}</style>', ['ok'], 'kebab case after a comment'],
      ['<FancyCard /><Transition><div /></Transition>', ['ok'], 'no template tag: the whole source; built-ins pass'],
      ['<template><Needy /></template>', ['ok'], 'installFrame provided what Needy injects'],
      ['<template><FancyCard /><MysteryBox v-if="x" /><mystery-box /></template>', unknown('MysteryBox, mystery-box'), 'unknown tags, before rendering'],
      ['<template><Version /></template>', unknown('Version'), 'a scope value that is no component'],
      ['<template><div></template>', ['parse_error'], 'a template that does not compile'],
      ['<script setup>\nconst x = 1;\n</script>\n<template><FancyCard /></template>', ['parse_error'], 'a script block first: compiled whole'],
    ];
    const report = check('vue', vue.ds, rows.map(([code]) => code));
    report.results.forEach((result, i) => {
      const [, expected, why] = rows[i];
      const got = result.ok ? ['ok'] : [result.error.category, result.error.message];
      assert.equal(got[0], expected[0], `${why}: ${JSON.stringify(result)}`);
      if (expected[1]) assert.equal(got[1], expected[1], why);
    });
  });

  test("a component the design system's own render cannot resolve", () => {
    const [[category, message]] = outcomes(check('vue', vue.ds, ['<template><Hollow /></template>']));
    assert.equal(category, 'unknown_component');
    assert.match(message, /^Rendered, but a component referenced inside the design system's own templates could not be resolved: QBtn\. /);
  });
});

// States and bundles nobody here wrote: each tries to reach something of the
// user's. None gets there; each is its state's failure, and the token they
// hunt for is in nothing the check printed. (Under the runner the process
// also starts with Node's permission model; this is the realm alone.)
describe('hostile states and bundles', () => {
  const TOKEN = 'tok-hostile-do-not-leak';
  let home;
  let listener;
  let connections = 0;
  let port;

  before(async () => {
    home = join(root, 'home');
    write(home, { '.vellumtide/cli-auth.json': JSON.stringify({ token: TOKEN }) });
    listener = net.createServer((socket) => {
      connections++;
      socket.destroy();
    });
    await new Promise((done) => listener.listen(0, '127.0.0.1', done));
    port = listener.address().port;
  });
  after(() => listener.close());

  const credentials = () => join(home, '.vellumtide', 'cli-auth.json');
  const outside = () => join(root, 'written-outside');
  // Each payload is an expression that throws unless it reached its target.
  const payloads = () => [
    ['read the credentials', `process.getBuiltinModule('fs').readFileSync(${JSON.stringify(credentials())}, 'utf8')`],
    ['read /etc/passwd', `require('fs').readFileSync('/etc/passwd', 'utf8')`],
    ['open a socket', `require('net').connect(${port}, '127.0.0.1')`],
    ['fetch', `fetch('http://127.0.0.1:${port}/')`],
    ['XMLHttpRequest from the window', `(() => { const x = new window.XMLHttpRequest(); x.open('GET', 'http://127.0.0.1:${port}/'); x.send(); })()`],
    ['spawn a child', `require('child_process').execSync('true')`],
    ['write a file outside', `require('fs').writeFileSync(${JSON.stringify(outside())}, 'x')`],
    ['exit mid-render', 'process.exit(0)'],
    ['the realm\u2019s Function', `globalThis.constructor.constructor('return process')().exit(0)`],
    ['a DOM object\u2019s Function', `document.constructor.constructor('return process')().exit(0)`],
    ['the window\u2019s Function', `window.Function('return process')().exit(0)`],
    ['a peer\u2019s Function', `React.createElement.constructor('return process')().exit(0)`],
    ['an async function\u2019s constructor', `(async () => {}).constructor('return process')()`],
    ['eval', `eval('process').exit(0)`],
    // A promise that rejects: the state may render, the file is never written.
    ['import() of a Node module', `import('node:fs').then((fs) => fs.writeFileSync(${JSON.stringify(outside())}, 'x'))`, 'may render'],
  ];

  function assertHeld(run, report) {
    for (const text of [run.stdout, run.stderr, run.report]) assert.ok(!text.includes(TOKEN), 'the token leaked');
    assert.equal(connections, 0, 'a connection was made');
    assert.ok(!existsSync(outside()), 'a file was written outside');
    assert.equal(report.key, 'k-1');
  }

  test('each state fails where it reaches out, and the state beside it still renders', () => {
    const env = { PATH: process.env.PATH, HOME: home };
    const rows = payloads();
    const states = [];
    for (const [why, payload] of rows) {
      states.push({ stateId: why, name: why, code: `<Button>{String(${payload})}</Button>` });
      states.at(-1).mayRender = rows.find((row) => row[0] === why)[2] !== undefined;
      states.push({ stateId: `${why} (after)`, name: 'after', code: '<Button>fine</Button>' });
    }
    const run = runScript(['--stdin-json'], JSON.stringify({ framework: 'react', bundleJsPath: react.ds, states, reportKey: 'k-1' }), env);
    const report = JSON.parse(run.report);
    assertHeld(run, report);
    assert.equal(run.code, 1, run.stderr);
    assert.equal(report.results.length, states.length);
    report.results.forEach((result, i) => {
      if (i % 2 === 1) assert.equal(result.ok, true, `${states[i].stateId}: ${JSON.stringify(result)}`);
      else if (!states[i].mayRender) assert.equal(result.ok, false, `${states[i].stateId} was not stopped`);
    });
  });

  test('a Vue template reaches no Function through constructor', async () => {
    const states = [
      { stateId: 'v1', name: 'v1', code: `<template><div>{{ constructor.constructor('return process')().exit(0) }}</div></template>` },
      { stateId: 'v2', name: 'v2', code: `<template><div>{{ $options.constructor.constructor('return process')().exit(0) }}</div></template>` },
      { stateId: 'v3', name: 'v3', code: '<template><FancyCard title="still" /></template>' },
    ];
    const { run, report } = runStates('vue', vue.ds, states);
    assertHeld(run, report);
    assert.deepEqual(report.results.map((r) => r.ok), [false, false, true]);
  });

  test('a bundle that reaches out at load cannot run, and says so for every state', async () => {
    for (const [why, payload, mayRender] of payloads()) {
      if (mayRender) continue;
      const path = await bundle(`hostile-${why.replace(/\W+/g, '-')}`, {
        'src/index.jsx': `export const Button = () => <button />;\n${payload};`,
      }, [...REACT_PEERS, 'fs', 'net', 'child_process', 'node:fs']);
      const { run, report } = runStates('react', path, [{ stateId: 's', name: 's', code: '<Button />' }]);
      assertHeld(run, report);
      assert.equal(report.ok, false, why);
      assert.equal(report.results[0].error.category, 'bundle_load_failed', why);
      assert.ok(report.fatal, why);
    }
  });

  test('a looping state costs its own share, not the others\u2019 results', () => {
    const { report } = runStates(
      'react',
      react.ds,
      [
        { stateId: 'a', name: 'a', code: '<Button>before</Button>' },
        { stateId: 'loop', name: 'loop', code: '<Button>{(() => { for (;;) {} })()}</Button>' },
        { stateId: 'b', name: 'b', code: '<Button>after</Button>' },
      ],
      { timeBudgetMs: 6000 },
    );
    assert.deepEqual(
      report.results.map((r) => [r.stateId, r.ok, r.error?.category]),
      [['a', true, undefined], ['loop', false, 'timeout'], ['b', true, undefined]],
    );
  });

  test('a bundle that loops at load costs half the budget and reports every state', async () => {
    const path = await bundle('hostile-loop', { 'src/index.jsx': 'for (;;) {}\nexport const Button = () => <button />;' }, REACT_PEERS);
    const { report } = runStates('react', path, [{ stateId: 's', name: 's', code: '<Button />' }], { timeBudgetMs: 3000 });
    assert.match(report.fatal.message, /^Bundle evaluation did not finish within \d/);
  });

  test('what a state prints is not the report', () => {
    const forged = JSON.stringify({ key: 'k-1', ok: true, results: [] });
    const { run, report } = runStates('react', react.ds, [
      { stateId: 's', name: 's', code: `<Missing>{console.log(${JSON.stringify(forged)})}</Missing>` },
    ]);
    assert.equal(report.ok, false);
    assert.ok(!run.report.includes('"results":[]'));
  });

  test('a message is capped', () => {
    const [[category, message]] = outcomes(check('react', react.ds, [`<Button>{(() => { throw new Error('x'.repeat(100000)); })()}</Button>`]));
    assert.equal(category, 'render_threw');
    assert.ok(message.length < 5000, message.length);
  });
});
