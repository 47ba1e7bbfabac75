// The render check: loads a design system's built bundle into a DOM window
// and renders every state of a project against it on the server side
// (React to static markup, Vue to a string), classifying what throws. One
// JSON report line on standard output; exit 0 every state rendered, 1 not,
// 2 no report (bad arguments or envelope, or a crash).
import { Console } from 'node:console';
import { readFileSync } from 'node:fs';
import { argv, env, exit, stderr, stdout } from 'node:process';
import { fail, parseStdinJsonArgs, readAllStdin } from '../../shared/stdin_json.mjs';
import { messageOf } from './classify.mjs';
import { initReporter, reportCrash, warn } from './log.mjs';
import { BundleLoadError, createLoader } from './loader.mjs';
import { multiRootWrap, renderReactState } from './react.mjs';
import { renderVueState } from './vue.mjs';

const MAX_STACK_BYTES = 2048;

// Whatever the states or the renderers log must not reach the report's stream.
globalThis.console = new Console({ stdout: stderr, stderr });

function truncatedStack(error) {
  const stack = typeof error?.stack === 'string' ? error.stack : messageOf(error);
  return stack.length > MAX_STACK_BYTES ? `${stack.slice(0, MAX_STACK_BYTES)}\n…(truncated)` : stack;
}

function readInput(text) {
  let input;
  try {
    input = JSON.parse(text);
  } catch (error) {
    fail(`could not parse stdin as JSON: ${messageOf(error)}`);
  }
  const object = input !== null && typeof input === 'object' ? input : {};
  if (object.framework !== 'react' && object.framework !== 'vue') fail("input.framework must be 'react' or 'vue'");
  if (typeof object.bundleJsPath !== 'string' || object.bundleJsPath === '') fail('input.bundleJsPath must be a non-empty string');
  if (!Array.isArray(object.states)) fail('input.states must be an array');
  return object;
}

const stateId = (state) => (state !== null && typeof state === 'object' ? state.stateId : undefined);

// Every state failed the same way: the bundle never loaded.
function allFailed(states, message, module) {
  const error = { message, category: 'bundle_load_failed', module };
  return { ok: false, results: states.map((state) => ({ id: stateId(state), ok: false, error })), fatal: { message, module } };
}

async function componentPass(input, snippets) {
  const { framework, bundleJsPath, states } = input;
  if (states.length === 0) return { ok: true, results: [] };
  let text;
  try {
    text = readFileSync(bundleJsPath, 'utf8');
  } catch (error) {
    return allFailed(states, `Could not read emitted bundle at ${bundleJsPath}: ${messageOf(error)}`);
  }
  const loader = createLoader({ bundlePath: bundleJsPath, framework });
  try {
    let scope;
    try {
      scope = loader.load(text);
    } catch (error) {
      if (!(error instanceof BundleLoadError)) throw error;
      return allFailed(states, error.message, error.module);
    }
    const results = [];
    for (let i = 0; i < states.length; i++) {
      const outcome =
        framework === 'react' ? renderReactState(snippets[i], scope) : await renderVueState(snippets[i], scope);
      results.push({ id: stateId(states[i]), ...outcome });
    }
    return { ok: results.every((result) => result.ok), results };
  } finally {
    loader.close();
  }
}

async function main() {
  parseStdinJsonArgs(argv.slice(2), 'render-check');
  initReporter(env);
  const input = readInput(await readAllStdin());
  const start = Date.now();
  const snippets = input.states.map((state) => {
    const code = state !== null && typeof state === 'object' ? state.code : undefined;
    return input.framework === 'react' && typeof code === 'string' ? multiRootWrap(code) : code;
  });
  const names = new Map();
  for (const state of input.states) if (state !== null && typeof state === 'object') names.set(state.stateId, state.name);
  const pass = await componentPass(input, snippets);
  const report = {
    ok: pass.ok,
    results: pass.results.map(({ id, ok, error }) => ({
      stateId: id,
      name: names.get(id) ?? id,
      ok,
      error: ok ? undefined : { message: error.message, category: error.category, module: error.module },
    })),
    fatal: pass.fatal,
    durationMs: Date.now() - start,
  };
  // A bundle's timers could keep the process alive: exit once the line is out.
  stdout.write(`${JSON.stringify(report)}\n`, () => exit(report.ok ? 0 : 1));
}

async function crash(error) {
  stderr.write(`render-check crashed: ${truncatedStack(error)}\n`);
  await reportCrash(error);
  exit(2);
}

process.on('uncaughtException', crash);
// A bundle's stray promise must not end the run; it is not the state's verdict.
process.on('unhandledRejection', (reason) => warn('render harness: unhandled rejection', { message: messageOf(reason) }));
main().catch(crash);
