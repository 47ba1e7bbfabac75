// Loads a built design-system bundle into a DOM window: each file (the
// bundle and the chunks it requires) is transformed to CommonJS once,
// evaluated as a function whose parameters carry the window's globals, and
// cached by its absolute path. The window is a vm context of its own
// (sandbox.mjs) and the bundle is compiled inside it. Bare imports resolve
// to this script's own React, Vue and routers; anything else the bundle
// needs must be bundled: Node's modules are not given.
import { readFileSync } from 'node:fs';
import { dirname, isAbsolute, relative, resolve, sep } from 'node:path';
import { pathToFileURL } from 'node:url';
import { compileFunction } from 'node:vm';
import Babel from '@babel/standalone';
import { originalPositionFor, TraceMap } from '@jridgewell/trace-mapping';
import { JSDOM, VirtualConsole } from 'jsdom';
import { format } from 'node:util';
import { bindings, FIXED_PARAMS } from './names.mjs';
import { warn } from './log.mjs';
import { PEERS, VUE } from './peers.mjs';
import { FRAMEWORK_SHIMS, installBrowserShims } from './shims.mjs';

const VUE_IDS = new Set(['vue', '@vue/runtime-dom', '@vue/runtime-core']);
const HTML = '<!DOCTYPE html><html><body></body></html>';
// The DOM package's own network clients: a render fetches nothing.
const NETWORK_GLOBALS = ['XMLHttpRequest', 'WebSocket'];

export class BundleLoadError extends Error {
  constructor(message, { cause, module } = {}) {
    super(message, { cause });
    this.module = module;
  }
}

// `import.meta` has no meaning in a function body: it becomes one binding.
function importMetaPlugin({ types: t }) {
  return {
    visitor: {
      MetaProperty(path) {
        if (path.node.meta.name === 'import' && path.node.property.name === 'meta')
          path.replaceWith(t.identifier('__vtImportMeta'));
      },
    },
  };
}

function decodeDataUrl(url) {
  const comma = url.indexOf(',');
  if (comma < 0) throw new Error('malformed data URL');
  const head = url.slice(5, comma);
  const body = url.slice(comma + 1);
  return head.split(';').includes('base64') ? Buffer.from(body, 'base64').toString('utf8') : decodeURIComponent(body);
}

// The file's own source map, or null: a failure anywhere means no map.
function discoverSourceMap(text, file) {
  try {
    const matches = [...text.matchAll(/\/\/[#@][ \t]*sourceMappingURL=([^\s'"]+)/g)];
    if (matches.length === 0) return null;
    const url = matches[matches.length - 1][1];
    const json = url.startsWith('data:') ? decodeDataUrl(url) : readFileSync(resolve(dirname(file), decodeURIComponent(url)), 'utf8');
    const map = JSON.parse(json);
    return map && typeof map === 'object' && typeof map.mappings === 'string' ? map : null;
  } catch {
    return null;
  }
}

function messageOf(error) {
  return error?.message ?? String(error);
}

// Realm console output goes to standard error: standard output is the report's.
function quietConsole() {
  const virtualConsole = new VirtualConsole();
  for (const method of ['log', 'info', 'warn', 'error', 'debug', 'trace', 'dir'])
    virtualConsole.on(method, (...args) => process.stderr.write(`${format(...args)}\n`));
  return virtualConsole;
}

export function createLoader({ bundlePath, framework }) {
  const bundleDir = dirname(resolve(bundlePath));
  const dom = new JSDOM(HTML, {
    url: 'https://localhost/',
    pretendToBeVisual: true,
    runScripts: 'outside-only',
    virtualConsole: quietConsole(),
  });
  const realm = dom.window;
  const context = dom.getInternalVMContext();
  for (const name of NETWORK_GLOBALS) delete realm[name];
  installBrowserShims(realm, realm.window);
  const { forwarded, values, shadowed, skipped } = bindings(realm);
  if (skipped.length > 0) warn('render harness: realm globals skipped (not bindable as identifiers)', { names: skipped });

  const bundleUrl = pathToFileURL(resolve(bundleDir, 'bundle.js')).href;
  const importMeta = {
    url: bundleUrl,
    env: { MODE: 'production', DEV: false, PROD: true, SSR: false, BASE_URL: './' },
    resolve: (specifier) => new URL(specifier, bundleUrl).href,
  };
  const params = [...FIXED_PARAMS, ...forwarded, '__vtImportMeta', ...shadowed];
  const cache = new Map(); // absolute path -> module
  const maps = new Map(); // absolute path -> TraceMap of the evaluated text

  function transform(text, file, failure) {
    const inputSourceMap = discoverSourceMap(text, file);
    try {
      const out = Babel.transform(text, {
        filename: file,
        sourceFileName: relative(bundleDir, file),
        babelrc: false,
        configFile: false,
        compact: false,
        presets: [['env', { targets: { node: '20' }, modules: 'commonjs' }]],
        plugins: [importMetaPlugin],
        inputSourceMap: inputSourceMap ?? undefined,
        sourceMaps: true,
      });
      if (out.map) maps.set(file, new TraceMap(out.map));
      return out.code;
    } catch (error) {
      throw new BundleLoadError(failure(messageOf(error)), { cause: error });
    }
  }

  function requireFrom(dir) {
    return (specifier) => {
      if (typeof specifier !== 'string') throw new TypeError('require expects a string');
      if (specifier.startsWith('.')) return loadFile(resolve(dir, specifier));
      if (framework === 'vue' && VUE_IDS.has(specifier)) return VUE;
      if (specifier === 'react') return PEERS.react;
      if (Object.hasOwn(FRAMEWORK_SHIMS, specifier)) return FRAMEWORK_SHIMS[specifier];
      if (Object.hasOwn(PEERS, specifier)) return PEERS[specifier];
      // Neither Node's resolution nor its built-ins: the bundle would reach
      // the machine through them.
      const requireError = `Cannot find module '${specifier}': a bundle may import only the canvas's peers`;
      throw new Error(
        `Bundle imports "${specifier}" but the worker's node_modules does not provide it. ` +
          'The canvas provides only its pinned peers, so the design system has to bundle this package itself ' +
          '(list it as a dependency that the build inlines rather than externalises), or drop the components ' +
          `that need it. (require error: ${requireError})`,
      );
    };
  }

  function evaluate(code, file, module) {
    const fn = compileFunction(code, params, { filename: file, parsingContext: context });
    const args = [module.exports, module, requireFrom(dirname(file)), realm.window, realm.document, realm, ...values, importMeta];
    for (let i = 0; i < shadowed.length; i++) args.push(undefined);
    fn.apply(module.exports, args);
  }

  function loadFile(file, text) {
    const cached = cache.get(file);
    if (cached) return cached.exports;
    const isEntry = text !== undefined;
    const source = isEntry ? text : readFileSync(file, 'utf8');
    const code = transform(source, file, (message) =>
      isEntry ? `Failed to transform bundle to CJS: ${message}` : `Failed to transform bundle chunk ${file}: ${message}`,
    );
    // Cached before it runs, so a cycle sees the partly filled exports.
    const module = { exports: {} };
    cache.set(file, module);
    evaluate(code, file, module);
    return module.exports;
  }

  // Where in the sources a bundle-evaluation error was thrown, or undefined.
  function attribute(error) {
    const stack = typeof error?.stack === 'string' ? error.stack : '';
    let first;
    for (const raw of stack.split('\n')) {
      const line = raw.trim();
      if (!line.startsWith('at ')) continue;
      const match = /(\/[^()]*?):(\d+):(\d+)\)?$/.exec(line);
      if (!match || !isAbsolute(match[1]) || !cache.has(match[1])) continue;
      const where = frameSource(match[1], Number(match[2]), Number(match[3]));
      first ??= where.text;
      if (!where.source.split(/[\\/]/).includes('node_modules')) return where.text;
    }
    return first;
  }

  function frameSource(file, line, column) {
    const map = maps.get(file);
    if (map) {
      const original = originalPositionFor(map, { line, column: column - 1 });
      if (original.source) {
        const source = original.source.replace(/^(\.\.\/)+/, '');
        return { source, text: `${source}:${original.line}:${original.column + 1}` };
      }
    }
    const source = relative(bundleDir, file).split(sep).join('/');
    return { source, text: `${source}:${line}:${column}` };
  }

  return {
    context,
    // The bundle's exports: its replaced `module.exports`, else the object.
    load(text) {
      const file = resolve(bundlePath);
      try {
        return loadFile(file, text);
      } catch (error) {
        if (error instanceof BundleLoadError) throw error;
        const module = attribute(error);
        const suffix = module ? ` (in ${module})` : '';
        throw new BundleLoadError(`Bundle evaluation threw: ${messageOf(error)}${suffix}`, { cause: error, module });
      }
    },
    close() {
      realm.close();
    },
  };
}
