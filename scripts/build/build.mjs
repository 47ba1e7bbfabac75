// Bundles each embedded checker script into one self-contained ES module
// that the C++ build embeds in the binaries.
//
//   node build.mjs --out <dir>
//
// Outputs are byte-identical from one build to the next: paths in the
// bundle are relative to scripts/, never to the checkout or build folder.
import { mkdirSync } from 'node:fs';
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
  { id: 'render-check', entry: 'render-check/src/main.mjs' },
];

// CommonJS dependencies call require() for Node built-ins; esbuild's ESM
// output has no require of its own and would throw "Dynamic require of
// \"tty\" is not supported".
const banner =
  "import { createRequire as __vtCreateRequire } from 'node:module';\n" +
  'const require = __vtCreateRequire(import.meta.url);';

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
  mkdirSync(out, { recursive: true });
  await Promise.all(
    SCRIPTS.map((script) =>
      esbuild.build({
        absWorkingDir: scriptsDir,
        entryPoints: [join(scriptsDir, script.entry)],
        outfile: join(resolve(out), `${script.id}.mjs`),
        bundle: true,
        format: 'esm',
        platform: 'node',
        target: 'node18',
        banner: { js: banner },
        charset: 'utf8',
        logLevel: 'warning',
      }),
    ),
  );
}

main().catch((error) => {
  process.stderr.write(`${error?.message ?? error}\n`);
  process.exit(1);
});
