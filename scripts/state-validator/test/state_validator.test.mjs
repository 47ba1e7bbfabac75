// Drives the built state validator as a child process, as the C++ runner
// does: envelope in, report line and exit code out.
//
//   STATE_VALIDATOR_SCRIPT=<built .mjs> node --test
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { describe, test } from 'node:test';

const SCRIPT = process.env.STATE_VALIDATOR_SCRIPT;
if (!SCRIPT) throw new Error('set STATE_VALIDATOR_SCRIPT to the built state-validator.mjs');

function runScript(args, input) {
  const child = spawnSync(process.execPath, [SCRIPT, ...args], { input, encoding: 'utf8', timeout: 30_000 });
  return { code: child.status, stdout: child.stdout, stderr: child.stderr };
}

function check(envelope) {
  const result = runScript(['--stdin-json'], JSON.stringify(envelope));
  assert.equal(result.stderr, '');
  assert.ok(result.stdout.endsWith('\n') && result.stdout.indexOf('\n') === result.stdout.length - 1);
  const report = JSON.parse(result.stdout);
  assert.equal(result.code, report.errors.length === 0 ? 0 : 1);
  assert.equal(report.ok, report.errors.length === 0);
  return report.errors;
}

// The fields a row names, of each finding in order.
function pick(errors, expected) {
  return errors.map((error, i) => Object.fromEntries(Object.keys(expected[i] ?? error).map((k) => [k, error[k]])));
}

function runTable(rows) {
  for (const row of rows) {
    test(row.name, () => {
      const errors = check(row.envelope);
      assert.deepEqual(pick(errors, row.expect), row.expect);
    });
  }
}

const react = (code, scope = [], scopeNamespaces = []) => ({ code, framework: 'react', scope, scopeNamespaces });
const vue = (code, scope = [], scopeNamespaces = []) => ({ code, framework: 'vue', scope, scopeNamespaces });

describe('arguments and input', () => {
  const rows = [
    { args: [], input: '{}', code: 2, stderr: 'must pass --stdin-json\n' },
    { args: ['--help'], input: '', code: 0, stderr: 'Usage: state-validator --stdin-json\n' },
    { args: ['-h', '--stdin-json'], input: '', code: 0, stderr: 'Usage: state-validator --stdin-json\n' },
    { args: ['x'], input: '{}', code: 2, stderr: 'unknown arg "x"\n' },
    { args: ['--stdin-json', '--file'], input: '{}', code: 2, stderr: 'unknown arg "--file"\n' },
    {
      args: ['--stdin-json'],
      input: '{"code": 5}',
      code: 2,
      stderr: 'failed to read input: envelope must contain `code: string`\n',
    },
    { args: ['--stdin-json'], input: '[]', code: 2, stderr: 'failed to read input: envelope must contain `code: string`\n' },
  ];
  for (const row of rows) {
    test(`${JSON.stringify(row.args)} ${row.input}`, () => {
      const result = runScript(row.args, row.input);
      assert.deepEqual(result, { code: row.code, stdout: '', stderr: row.stderr });
    });
  }

  test('input that is not JSON is a failure of the checker', () => {
    const result = runScript(['--stdin-json'], '{"code": ');
    assert.equal(result.code, 2);
    assert.equal(result.stdout, '');
    assert.match(result.stderr, /^failed to read input: .+\n$/);
  });

  test('scope lists that are not arrays of strings are read leniently', () => {
    assert.deepEqual(check({ code: '<Card />', scope: 'Card', scopeNamespaces: null }), []);
    assert.deepEqual(pick(check({ code: '<Card />', scope: [1, 'Cart', null] }), [{ message: '' }]), [
      { message: '<Card> is not in scope' },
    ]);
  });
});

describe('report line', () => {
  test('a clean state', () => {
    assert.deepEqual(runScript(['--stdin-json'], JSON.stringify(react('<div />'))), {
      code: 0,
      stdout: '{"ok":true,"errors":[]}\n',
      stderr: '',
    });
  });

  test('keys in order, optional keys only where present', () => {
    const result = runScript(['--stdin-json'], JSON.stringify(react('<div>{fetch()}</div>')));
    assert.equal(result.code, 1);
    assert.equal(
      result.stdout,
      '{"ok":false,"errors":[{"class":"bannedIdentifier","line":1,"column":15,"message":"`fetch` is not allowed in ' +
        'state code (security policy — it can read auth tokens or exfiltrate via the network).","identifier":' +
        '"fetch","hintTitle":"Disallowed identifier","hintSuggestion":"`fetch` would let untrusted state code reach ' +
        "the editor's realm or network. Use component props / local state instead, and ask a maintainer if you " +
        'have a legitimate use case."}]}\n',
    );
    const parse = JSON.parse(runScript(['--stdin-json'], JSON.stringify(react('<div>'))).stdout).errors[0];
    assert.deepEqual(Object.keys(parse), ['class', 'line', 'column', 'message']);
  });
});

describe('React roots and parse positions', () => {
  runTable([
    { name: 'two sibling roots are one fragment', envelope: react('<A />\n<B />'), expect: [] },
    { name: 'text around an element is wrapped', envelope: react('Hello <b>world</b>'), expect: [] },
    {
      name: 'a semicolon after a single root fails under the wrapper',
      envelope: react('<div />;'),
      expect: [{ class: 'parse', line: 1, column: 16 }],
    },
    {
      name: 'line 1: the wrapper adds 8 columns',
      envelope: react('<a =>x</a>'),
      expect: [{ class: 'parse', line: 1, column: 12 }],
    },
    {
      name: 'line 1 of a wrapped fragment: 2 more',
      envelope: react('<A />;{;}<B />'),
      expect: [{ class: 'parse', line: 1, column: 18 }],
    },
    {
      name: 'line 2: the true column',
      envelope: react('<div>\n  <p =>x</p>\n</div>'),
      expect: [{ class: 'parse', line: 2, column: 6 }],
    },
  ]);

  test('the message loses its trailing position', () => {
    const [error] = check(react('<div>'));
    assert.equal(error.class, 'parse');
    assert.doesNotMatch(error.message, /\(\d+:\d+\)$/);
    assert.ok(error.message.length > 0);
  });
});

describe('React security policy', () => {
  runTable([
    {
      name: 'a global fetch call inside braces',
      envelope: react('<div>{fetch("/x")}</div>'),
      expect: [{ class: 'bannedIdentifier', identifier: 'fetch', line: 1, column: 15 }],
    },
    { name: 'a method named fetch', envelope: react('<div>{api.fetch()}</div>'), expect: [] },
    {
      name: 'a local named fetch anywhere exempts it',
      envelope: react('<div>{(() => { const fetch = () => 1; return fetch(); })()}</div>'),
      expect: [],
    },
    {
      name: 'a parameter named window exempts it',
      envelope: react('<div>{[1].map((window) => window)}</div>'),
      expect: [],
    },
    {
      name: 'a key, a shorthand and a member name are no reads',
      envelope: react('<div>{{ fetch: 1, eval: api.eval, top }}</div>'),
      expect: [],
    },
    {
      name: 'document.cookie',
      envelope: react('<div>{document.cookie}</div>'),
      expect: [{ identifier: 'document.cookie', line: 1, column: 15 }],
    },
    {
      name: 'navigator.sendBeacon, but not navigator.language',
      envelope: react('<p>{navigator.language}{navigator.sendBeacon("/x")}</p>'),
      expect: [{ identifier: 'navigator.sendBeacon' }],
    },
    {
      name: 'a dynamic import',
      envelope: react('<div>{import("x")}</div>'),
      expect: [{ identifier: 'import', line: 1, column: 15, hintTitle: 'Disallowed identifier' }],
    },
    {
      name: 'banned names outside braces too, in walk order',
      envelope: react('<div onClick={() => window.open("x")}>{localStorage.x}</div>'),
      expect: [{ identifier: 'window' }, { identifier: 'localStorage' }],
    },
  ]);
});

describe('React scope', () => {
  const noMatch = (name) => ({
    class: 'unresolvedIdentifier',
    message: `<${name}> is not in scope`,
    identifier: name,
    hintTitle: `\`${name}\` isn't in this project's design system`,
    hintSuggestion:
      "Add it to the design-system YAML's `scope:` array if it should be available, or use a component that is.",
  });
  runTable([
    {
      name: 'a one-edit misspelling gets the near match',
      envelope: react('<Buton />', ['Button']),
      expect: [
        {
          class: 'unresolvedIdentifier',
          line: 1,
          column: 9,
          message: '<Buton> is not in scope',
          identifier: 'Buton',
          hintTitle: 'Did you mean `Button`?',
          hintSuggestion: "`Button` is exported from this project's design system. Check spelling.",
        },
      ],
    },
    { name: 'no near match', envelope: react('<Card />', ['Button']), expect: [noMatch('Card')] },
    {
      name: 'lower-case elements, React members and built-ins pass',
      envelope: react('<div><React.Fragment /><span>{Math.max(1, 2)}</span></div>', ['Button']),
      expect: [],
    },
    { name: 'an alias entry provides the alias', envelope: react('<PrimaryButton />', ['Button as PrimaryButton']), expect: [] },
    {
      name: 'an alias entry does not provide the name',
      envelope: react('<Button />', ['Button as PrimaryButton']),
      expect: [{ identifier: 'Button', message: '<Button> is not in scope' }],
    },
    { name: 'a namespace roots member elements', envelope: react('<Icons.Star />', [], ['Icons']), expect: [] },
    {
      name: 'a namespace is no plain name, nor a near match of itself',
      envelope: react('<Icons />', [], ['Icons']),
      expect: [noMatch('Icons')],
    },
    {
      name: 'namespaces are near-match candidates after the scope',
      envelope: react('<Icon />', ['Icoon'], ['Icons']),
      expect: [{ hintTitle: 'Did you mean `Icoon`?' }],
    },
    { name: 'empty scope and namespaces judge nothing', envelope: react('<Whatever><Else /></Whatever>'), expect: [] },
    {
      name: 'a component used twice is reported at both places',
      envelope: react('<div>\n  <Card />\n  <Card />\n</div>', ['Button']),
      expect: [
        { identifier: 'Card', line: 2, column: 3 },
        { identifier: 'Card', line: 3, column: 3 },
      ],
    },
    {
      name: 'names read in braces are references, declared ones are not',
      envelope: react('<div>{Widget}{items.map((Item) => <Item />)}</div>', ['Button']),
      expect: [{ identifier: 'Widget', line: 1, column: 15 }],
    },
    {
      name: 'banned findings come before unresolved ones',
      envelope: react('<Card>{fetch()}</Card>', ['Button']),
      expect: [{ class: 'bannedIdentifier' }, { class: 'unresolvedIdentifier' }],
    },
  ]);
});

describe('Vue file structure', () => {
  runTable([
    {
      name: 'a script before the template: case 3',
      envelope: vue('<script>const a = 1</script>\n<template><div /></template>'),
      expect: [
        {
          class: 'parse',
          line: 1,
          column: 1,
          message:
            'A state file has to START with <template>, and this one starts with <script>. The whole file is ' +
            'compiled as a template when it does not, and Vue refuses a <script> inside a template — so the frame ' +
            'throws and renders nothing.',
          hintTitle: 'Put the <template> block first',
        },
      ],
    },
    {
      name: 'a style after the template: case 1',
      envelope: vue('<template><div /></template>\n<style>.a { color: red }</style>'),
      expect: [
        {
          class: 'parse',
          line: 2,
          column: 1,
          hintTitle: '<style> never runs in a state',
          hintSuggestion:
            "Delete it and style the markup with the design system's components, its tokens " +
            '(var(--color-primary), var(--space-4), …) or its utility classes instead.',
        },
      ],
    },
    {
      name: 'a slot template is markup, not the state template: case 2',
      envelope: vue('<template #default><div /></template>\n<script>x</script>'),
      expect: [{ class: 'parse', line: 2, hintTitle: '<script> cannot appear in a state' }],
    },
    {
      name: 'each block gets its own finding',
      envelope: vue('<template><p /></template><script>a</script><style>b</style>'),
      expect: [{ hintTitle: '<script> never runs in a state' }, { hintTitle: '<style> never runs in a state' }],
    },
    { name: 'a lone template passes', envelope: vue('\n<template>\n  <p>hi</p>\n</template>\n'), expect: [] },
  ]);

  test('a template that does not parse is one parse finding at 1:1', () => {
    const errors = check(vue('<template><div></template>'));
    assert.equal(errors.length, 1);
    assert.deepEqual(pick(errors, [{ class: '', line: 0, column: 0 }]), [{ class: 'parse', line: 1, column: 1 }]);
    assert.ok(errors[0].message.length > 0);
  });
});

describe('Vue expressions and scope', () => {
  runTable([
    {
      name: 'fetch in an interpolation, placed at start column plus its own',
      envelope: vue('<template><p>{{ fetch("/x") }}</p></template>'),
      expect: [{ class: 'bannedIdentifier', identifier: 'fetch', line: 1, column: 16 + 2 }],
    },
    {
      name: 'window in a click handler',
      envelope: vue('<template><button @click="window.open(\'x\')">x</button></template>'),
      expect: [{ identifier: 'window', line: 1, column: 27 + 1 }],
    },
    {
      name: 'a finding on a later line of the expression keeps its own column',
      envelope: vue('<template>\n  <p :title="a +\n    fetch()">x</p>\n</template>'),
      expect: [{ identifier: 'fetch', line: 3, column: 5 }],
    },
    { name: 'an expression that does not parse is skipped', envelope: vue('<template><p>{{ a b }}</p></template>'), expect: [] },
    {
      name: 'built-in components are judged like any other',
      envelope: vue('<template>\n<Transition><Buton /></Transition>\n</template>', ['Button']),
      expect: [
        { identifier: 'Transition', line: 2, column: 1 },
        { identifier: 'Buton', line: 2, column: 13, hintTitle: 'Did you mean `Button`?' },
      ],
    },
    {
      name: 'a namespace or scope entry accepts the whole tag only',
      envelope: vue('<template><Icons /><Icons.Star /></template>', [], ['Icons']),
      expect: [{ identifier: 'Icons.Star' }],
    },
    { name: 'empty scope and namespaces judge nothing', envelope: vue('<template><Anything /></template>'), expect: [] },
    {
      name: 'structure, then banned, then unresolved',
      envelope: vue('<template><Card>{{ eval("1") }}</Card></template><script>x</script>', ['Button']),
      expect: [{ class: 'parse' }, { class: 'bannedIdentifier' }, { class: 'unresolvedIdentifier' }],
    },
  ]);
});
