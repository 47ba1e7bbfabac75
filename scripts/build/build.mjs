// Bundles each embedded checker script into one self-contained ES module
// that the C++ build embeds in the binaries.
//
//   node build.mjs --out <dir>
//
// Outputs are byte-identical from one build to the next: paths in the
// bundle are relative to scripts/, never to the checkout or build folder.
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const scriptsDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// id: the output's name (and the script's name at run time).
export const SCRIPTS = [
  { id: 'state-validator', entry: 'state-validator/src/main.mjs' },
  { id: 'validator', entry: 'ds-validator/src/validator.mjs' },
  { id: 'validator-loader', entry: 'ds-validator/src/loader.mjs' },
  { id: 'bundle-load-check', entry: 'bundle-load-check/src/main.mjs' },
  { id: 'render-check', entry: 'render-check/src/main.mjs', extra: renderCheckOptions },
];

// CommonJS dependencies call require() for Node built-ins; esbuild's ESM
// output has no require of its own and would throw "Dynamic require of
// \"tty\" is not supported".
const banner =
  "import { createRequire as __vtCreateRequire } from 'node:module';\n" +
  'const require = __vtCreateRequire(import.meta.url);';

// The ESM CDN is a setting of the build, kept in one place for C++ and the
// scripts alike: "https://esm.sh/" there, "https://esm.sh" here.
function cdnBase() {
  const settings = readFileSync(join(scriptsDir, '..', 'core', 'base', 'build_settings.hpp'), 'utf8');
  const prefix = /kEsmCdnPrefix = "(https:\/\/[^"]+)\/"/.exec(settings)?.[1];
  if (!prefix) throw new Error('kEsmCdnPrefix not found in core/base/build_settings.hpp');
  return prefix;
}

// The test build of the two validator scripts lets VELLUMTIDE_TEST_CDN_BASE
// stand in for the CDN; the embedded build ignores that variable.
const TEST_VARIANTS = new Set(['validator', 'validator-loader']);

// The DOM package's optional canvas stays out (a require that fails is how
// it learns there is none), and its synchronous-XHR worker is a file it
// resolves beside its own sources, which a single-file bundle does not have:
// without it synchronous XHR fails, which no render needs. React and Vue are
// their development builds: only those name an invalid element type or an
// unresolved component, which the check's categories are read from.
function renderCheckOptions() {
  const xhrWorker = {
    name: 'jsdom-xhr-sync-worker',
    setup(build) {
      build.onLoad({ filter: /[\\/]jsdom[\\/]lib[\\/]jsdom[\\/]living[\\/]xhr[\\/]XMLHttpRequest-impl\.js$/ }, (args) => {
        const text = readFileSync(args.path, 'utf8');
        const needle = 'require.resolve ? require.resolve("./xhr-sync-worker.js") : null';
        if (!text.includes(needle)) throw new Error(`${args.path}: the xhr-sync-worker lookup moved`);
        return { contents: text.replace(needle, 'null'), loader: 'js' };
      });
    },
  };
  return {
    external: ['canvas'],
    plugins: [xhrWorker],
    define: { 'process.env.NODE_ENV': '"development"' },
  };
}

function parseArgs(argv) {
  const args = { out: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--out' && i + 1 < argv.length) args.out = argv[++i];
    else throw new Error(`unknown argument ${JSON.stringify(argv[i])}`);
  }
  if (!args.out) throw new Error('usage: build.mjs --out <dir>');
  return args;
}

async function main() {
  const { out } = parseArgs(process.argv.slice(2));
  mkdirSync(join(out, 'test'), { recursive: true });
  const cdn = cdnBase();
  const builds = [];
  for (const script of SCRIPTS) {
    builds.push({ script, outfile: join(resolve(out), `${script.id}.mjs`), test: false });
    if (TEST_VARIANTS.has(script.id))
      builds.push({ script, outfile: join(resolve(out), 'test', `${script.id}.mjs`), test: true });
  }
  await Promise.all(
    builds.map(({ script, outfile, test }) => {
      const extra = script.extra?.() ?? {};
      return esbuild.build({
        absWorkingDir: scriptsDir,
        entryPoints: [join(scriptsDir, script.entry)],
        outfile,
        external: extra.external,
        plugins: extra.plugins,
        define: { __VT_CDN_BASE__: JSON.stringify(cdn), __VT_TEST_BUILD__: JSON.stringify(test), ...extra.define },
        bundle: true,
        format: 'esm',
        platform: 'node',
        target: 'node18',
        banner: { js: banner },
        charset: 'utf8',
        logLevel: 'warning',
      });
    }),
  );
}

main().catch((error) => {
  process.stderr.write(`${error?.message ?? error}\n`);
  process.exit(1);
});
