// Drives the built bundle load check over small fixture chunk sets written
// to a temporary folder.
//
//   BUNDLE_LOAD_CHECK_SCRIPT=<built bundle-load-check.mjs> node --test
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, describe, test } from 'node:test';

const SCRIPT = process.env.BUNDLE_LOAD_CHECK_SCRIPT;
if (!SCRIPT) throw new Error('set BUNDLE_LOAD_CHECK_SCRIPT to the built bundle-load-check.mjs');

function runScript(args, input) {
  const child = spawnSync(process.execPath, [SCRIPT, ...args], { input, encoding: 'utf8', timeout: 60_000 });
  return { code: child.status, stdout: child.stdout, stderr: child.stderr };
}

const fixtureDirs = [];
after(() => {
  for (const dir of fixtureDirs) rmSync(dir, { recursive: true, force: true });
});

// files: { 'entry.js': text, ... }; returns the report and the run.
function check(files, { defineKeys = [], overriddenSpecifiers = [], entry = 'entry.js' } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vt-blc-'));
  fixtureDirs.push(dir);
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  const run = runScript(['--stdin-json'], JSON.stringify({ entryJs: join(dir, entry), defineKeys, overriddenSpecifiers }));
  const report = JSON.parse(run.stdout);
  assert.equal(run.code, report.ok ? 0 : 1);
  return { report, run };
}

const names = (list) => list.map((item) => item.name);

describe('peer exports data', () => {
  test('26 rows, 944 names, the long rows as pinned', () => {
    const here = dirname(fileURLToPath(import.meta.url));
    const table = JSON.parse(readFileSync(join(here, '..', 'src', 'peer_exports_data.json'), 'utf8'));
    const rows = Object.entries(table);
    assert.equal(rows.length, 26);
    assert.equal(rows.reduce((sum, [, list]) => sum + list.length, 0), 944);
    const counts = Object.fromEntries(rows.map(([key, list]) => [key, list.length]));
    assert.deepEqual(
      [counts['react-router-dom'], counts['@tanstack/react-router'], counts.vue, counts['@vue/shared']],
      [76, 98, 169, 72],
    );
    assert.equal(counts['@vue/runtime-core'], 169);
    assert.equal(counts['@vue/runtime-dom'], 169);
    for (const [, list] of rows) assert.deepEqual(list, [...list].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
  });
});

describe('arguments and input', () => {
  const rows = [
    [['--help'], '', 0, 'Usage: bundle-load-check --stdin-json\n'],
    [[], '{}', 2, 'bundle-load-check requires --stdin-json\n'],
    [['--x'], '{}', 2, 'unknown arg "--x"\n'],
    [['--stdin-json'], '{"entryJs": ""}', 2, 'input.entryJs must be a non-empty string\n'],
  ];
  for (const [args, input, code, stderr] of rows) {
    test(JSON.stringify(args) + input, () => assert.deepEqual(runScript(args, input), { code, stdout: '', stderr }));
  }
  test('unparsable input', () => {
    const run = runScript(['--stdin-json'], '{');
    assert.equal(run.code, 2);
    assert.match(run.stderr, /^could not parse stdin as JSON: .+\n$/);
  });
  test('a missing entry is skipped, not failed', () => {
    const { report } = check({}, { entry: 'dist/bundle.js' });
    assert.equal(report.skipped, 'no_bundle_emitted');
    assert.equal(report.chunksScanned, 0);
    assert.equal(report.ok, true);
  });
});

describe('free identifiers', () => {
  const rows = [
    ['a top-level read in the entry is fatal', { 'entry.js': 'console.log(foo, foo);' }, { fatal: ['foo'] }],
    ['inside a function it is other', { 'entry.js': 'export function f() { return foo; }' }, { other: ['foo'] }],
    ['a lazy chunk warns', { 'entry.js': 'import("./lazy.js");', 'lazy.js': 'export const a = foo;' }, { warn: ['foo'] }],
    [
      'so do the static imports of a lazy chunk',
      { 'entry.js': 'import("./lazy.js");', 'lazy.js': 'import "./dep.js";', 'dep.js': 'bar();' },
      { warn: ['bar'] },
    ],
    [
      'branches, right operands, loops, switch cases and catch clauses are other',
      {
        'entry.js':
          'x ? a : 0; if (x) { b; } y || c; while (y) d; switch (y) { case 1: e; } try {} catch { f; } z &&= g;',
      },
      { other: ['a', 'b', 'c', 'd', 'e', 'f', 'g'], fatal: ['x', 'y'] },
    ],
    [
      'typeof and in-window guards',
      { 'entry.js': 'typeof gtag !== "undefined" && gtag(); if ("dataLayer" in window) dataLayer.push(1);' },
      { guarded: ['dataLayer', 'gtag'] },
    ],
    [
      'a guard at the eighth ancestor counts',
      { 'entry.js': 'typeof q === "o" && [[[[[[[q]]]]]]];' },
      { guarded: ['q'] },
    ],
    [
      'at the ninth it does not',
      { 'entry.js': 'typeof q === "o" && [[[[[[[[q]]]]]]]];' },
      { other: ['q'] },
    ],
    [
      'a property assignment anywhere demotes bare reads',
      { 'entry.js': 'use(Vue); getGlobal().Vue = 1;' },
      { other: ['Vue'], fatal: ['getGlobal', 'use'] },
    ],
    [
      'define keys, platform and wrapper names are never reported',
      { 'entry.js': 'console.log(__APP__, process.env, window, __dirname, arguments, module, fetch);' },
      {},
      { defineKeys: ['__APP__'] },
    ],
    [
      'mutual imports are read once',
      { 'entry.js': 'import "./a.js"; top1;', 'a.js': 'import "./entry.js"; top2;' },
      { fatal: ['top1', 'top2'], chunks: 2 },
    ],
  ];
  for (const [name, files, expected, options] of rows) {
    test(name, () => {
      const { report } = check(files, options);
      assert.deepEqual(names(report.fatalIdentifiers).sort(), (expected.fatal ?? []).sort());
      assert.deepEqual(names(report.warnIdentifiers), expected.warn ?? []);
      assert.deepEqual(names(report.otherFree).sort(), (expected.other ?? []).sort());
      assert.deepEqual(report.guardedOnly, expected.guarded ?? []);
      if (expected.chunks) assert.equal(report.chunksScanned, expected.chunks);
    });
  }

  test('count first, then locale order', () => {
    const { report } = check({ 'entry.js': 'b; a; B; c; c;' });
    assert.deepEqual(
      report.fatalIdentifiers.map((i) => [i.name, i.count]),
      [['c', 2], ...['b', 'a', 'B'].sort((x, y) => x.localeCompare(y)).map((n) => [n, 1])],
    );
  });
});

describe('missing exports', () => {
  const react = 'import { useState, useFoo } from "react";';
  const rows = [
    ['from react in the entry: fatal', { 'entry.js': react }, { fatal: [['react', 'useFoo']] }],
    ['in a lazy chunk: warn', { 'entry.js': 'import("./l.js");', 'l.js': react }, { warn: [['react', 'useFoo']] }],
    ['overridden: nothing', { 'entry.js': react }, {}, { overriddenSpecifiers: ['react'] }],
    [
      'namespace and default imports: nothing',
      { 'entry.js': 'import * as R from "react"; import clsx from "clsx"; import x from "no-row";' },
      {},
    ],
    ['a named re-export from vue is checked', { 'entry.js': 'export { ref, reff } from "vue";' }, { fatal: [['vue', 'reff']] }],
    [
      'a bare dynamic import of react in the entry makes a lazy import fatal',
      { 'entry.js': 'import("react"); import("./l.js");', 'l.js': react },
      { fatal: [['react', 'useFoo']] },
    ],
  ];
  for (const [name, files, expected, options] of rows) {
    test(name, () => {
      const { report } = check(files, options);
      const pairs = (list) => list.map((m) => [m.module, m.name]);
      assert.deepEqual(pairs(report.fatalMissingExports), expected.fatal ?? []);
      assert.deepEqual(pairs(report.warnMissingExports), expected.warn ?? []);
    });
  }

  test('a specifier without a row is listed only', () => {
    const { report } = check({ 'entry.js': 'import { a } from "lodash";' });
    assert.deepEqual(report.externalImports, [{ module: 'lodash', names: ['a'], loadFatal: true }]);
    assert.equal(report.ok, true);
  });
});

describe('caps', () => {
  test('401 chunks: 400 read, a warning, no skipped', () => {
    const files = { 'entry.js': 'import "./c1.js";' };
    for (let i = 1; i <= 400; i++) files[`c${i}.js`] = i < 400 ? `import "./c${i + 1}.js";` : 'export {};';
    const { report, run } = check(files);
    assert.equal(report.chunksScanned, 400);
    assert.equal(report.skipped, undefined);
    assert.match(run.stderr, /^ds: free-identifier scan hit its cap — partial result \{"chunksScanned":400,"bytesRead":\d+\}\n$/);
  });
});
