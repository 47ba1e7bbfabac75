// Builds the splash page: one module script (React and the page, production
// build), one stylesheet (the build's two web-font imports first), and the
// document that names them. File names carry a hash of their content.
//
//   node build.mjs --out <dir> --settings <settings.json>
//
// Writes <dir>/index.html, <dir>/script.js, <dir>/style.css, the list the
// asset packer reads (<dir>/assets.txt: kind, URL path, file) and the test
// build of the component (<dir>/test/splash-test.mjs, React's development
// build, for the page's tests).
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, URL } from 'node:url';
import { parseArgs } from 'node:util';
import * as esbuild from 'esbuild';

const here = dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({ options: { out: { type: 'string' }, settings: { type: 'string' } } });
if (!values.out || !values.settings) {
  process.stderr.write('usage: build.mjs --out <dir> --settings <settings.json>\n');
  process.exit(2);
}
const out = resolve(values.out);
const settings = JSON.parse(readFileSync(values.settings, 'utf8'));

function fontImport(address) {
  const url = new URL(address);
  if (url.protocol !== 'https:' && url.protocol !== 'http:') throw new Error(`not a web address: ${address}`);
  return `@import url(${JSON.stringify(url.href)});\n`;
}

const common = { bundle: true, write: false, logLevel: 'warning', absWorkingDir: here, legalComments: 'eof' };

async function buildScript() {
  const result = await esbuild.build({
    ...common,
    entryPoints: ['src/main.jsx'],
    format: 'esm',
    target: 'es2020',
    minify: true,
    jsx: 'automatic',
    define: { 'process.env.NODE_ENV': '"production"' },
  });
  return result.outputFiles[0].contents;
}

async function buildStyle() {
  const css = readFileSync(join(here, 'src', 'styles.css'), 'utf8');
  const result = await esbuild.build({
    ...common,
    stdin: {
      contents: fontImport(settings.sansFonts) + fontImport(settings.monoFonts) + css,
      loader: 'css',
      resolveDir: join(here, 'src'),
      sourcefile: 'styles.css',
    },
    minify: true,
  });
  return result.outputFiles[0].contents;
}

async function buildTestBundle() {
  await esbuild.build({
    ...common,
    write: true,
    entryPoints: ['src/test-entry.jsx'],
    outfile: join(out, 'test', 'splash-test.mjs'),
    format: 'esm',
    platform: 'neutral',
    jsx: 'automatic',
    define: { 'process.env.NODE_ENV': '"development"' },
  });
}

const contentName = (bytes, ext) => `index-${createHash('sha256').update(bytes).digest('hex').slice(0, 8)}.${ext}`;

mkdirSync(out, { recursive: true });
const [script, style] = await Promise.all([buildScript(), buildStyle(), buildTestBundle()]);
const scriptPath = `/assets/${contentName(script, 'js')}`;
const stylePath = `/assets/${contentName(style, 'css')}`;
const document = readFileSync(join(here, 'src', 'index.html'), 'utf8')
  .replace('__SCRIPT__', scriptPath)
  .replace('__STYLE__', stylePath);

writeFileSync(join(out, 'script.js'), script);
writeFileSync(join(out, 'style.css'), style);
writeFileSync(join(out, 'index.html'), document);
writeFileSync(
  join(out, 'assets.txt'),
  [
    ['document', '/index.html', join(out, 'index.html')],
    ['script', scriptPath, join(out, 'script.js')],
    ['style', stylePath, join(out, 'style.css')],
  ]
    .map((row) => row.join('\t'))
    .join('\n') + '\n',
);
