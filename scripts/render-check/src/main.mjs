// The render check: loads a design system's built bundle into a DOM window
// and renders every state of a project against it on the server side
// (React to static markup, Vue to a string), classifying what throws. The
// report is one JSON line on file descriptor 3, carrying the run's key
// from the envelope: the bundle and the states run in a realm of their own
// that reaches neither, so what they print cannot pass for it. Exit 0 every
// state rendered, 1 not, 2 no report (bad arguments or envelope, a crash).
import { Console } from 'node:console';
import { readFileSync, writeSync } from 'node:fs';
import { argv, env, exit, stderr } from 'node:process';
import { fail, parseStdinJsonArgs, readAllStdin } from '../../shared/stdin_json.mjs';
import { messageOf } from './classify.mjs';
import { initReporter, reportCrash, warn } from './log.mjs';
import { BundleLoadError, createLoader } from './loader.mjs';
import { multiRootWrap, renderReactState } from './react.mjs';
import { contextsWithoutCodeGeneration, cutConstructorChains, isTimeout, withTimeLimit } from './sandbox.mjs';
import { renderVueState } from './vue.mjs';

const REPORT_FD = 3;
// Without a budget in the envelope: the runner's own deadline is 120 s.
const DEFAULT_BUDGET_MS = 100_000;
// A message is a line of a report, not a log.
const MAX_MESSAGE_CHARS = 4096;

// Taken before any bundle runs: what the verdict is made of must be this
// script's own, not what a bundle may have changed since.
const stringify = JSON.stringify;
const encoder = new TextEncoder();
const encode = encoder.encode.bind(encoder);
const now = performance.now.bind(performance);
const started = now();

contextsWithoutCodeGeneration();
cutConstructorChains();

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

function capped(message) {
  const text = typeof message === 'string' ? message : messageOf(message);
  return text.length > MAX_MESSAGE_CHARS ? `${text.slice(0, MAX_MESSAGE_CHARS)}…(truncated)` : text;
}

// Plain records without a prototype: nothing a bundle adds to this realm's
// Object.prototype shows through them.
function failure(category, message, module) {
  const error = Object.create(null);
  error.message = capped(message);
  error.category = category;
  error.module = module;
  return error;
}

function outcomeOf(ok, error) {
  const outcome = Object.create(null);
  outcome.ok = ok === true;
  outcome.error = outcome.ok ? undefined : error;
  return outcome;
}

const seconds = (milliseconds) => `${Math.round(milliseconds / 100) / 10}s`;

// What is left of the run's budget, in milliseconds since the process began.
const remaining = (budget) => Math.max(1, budget - now());

function renderOne(framework, snippet, scope, context, share) {
  // The synchronous part (the whole of a React render, and a Vue render up
  // to its first wait) is stopped at its share of the budget.
  return framework === 'react'
    ? withTimeLimit(() => renderReactState(snippet, scope, context), share)
    : withTimeLimit(() => renderVueState(snippet, scope, context), share);
}

// One outcome per state, in order: a state that fails, loops or throws
// costs its own result only.
async function componentPass(input, snippets, budget) {
  const { framework, bundleJsPath, states } = input;
  const outcomes = [];
  const count = states.length;
  if (count === 0) return { outcomes };
  const allFailed = (message, module) => {
    const error = failure('bundle_load_failed', message, module);
    for (let i = 0; i < count; i++) outcomes[i] = outcomeOf(false, error);
    return { outcomes, fatal: { message: error.message, module } };
  };
  let text;
  try {
    text = readFileSync(bundleJsPath, 'utf8');
  } catch (error) {
    return allFailed(`Could not read emitted bundle at ${bundleJsPath}: ${messageOf(error)}`);
  }
  const loader = createLoader({ bundlePath: bundleJsPath, framework });
  try {
    let scope;
    const loadShare = remaining(budget) / 2;
    try {
      scope = withTimeLimit(() => loader.load(text), loadShare);
    } catch (error) {
      if (isTimeout(error)) return allFailed(`Bundle evaluation did not finish within ${seconds(loadShare)}`);
      if (!(error instanceof BundleLoadError)) throw error;
      return allFailed(error.message, error.module);
    }
    for (let i = 0; i < count; i++) {
      const share = remaining(budget) / (count - i);
      let outcome;
      try {
        let result = renderOne(framework, snippets[i], scope, loader.context, share);
        if (framework === 'vue') result = await result;
        outcome = outcomeOf(result?.ok, result?.ok === true ? undefined : failure(result?.error?.category ?? 'render_threw', result?.error?.message));
      } catch (error) {
        outcome = isTimeout(error)
          ? outcomeOf(false, failure('timeout', `Rendering took longer than this state's share of the check (${seconds(share)}): an endless loop, or more work than a preview can do.`))
          : outcomeOf(false, failure('render_threw', messageOf(error)));
      }
      outcomes[i] = outcome;
    }
    return { outcomes };
  } finally {
    loader.close();
  }
}

function joined(items) {
  let text = '';
  for (let i = 0; i < items.length; i++) text += (i === 0 ? '' : ',') + items[i];
  return text;
}

function field(name, value) {
  return `${stringify(name)}:${stringify(value)}`;
}

// The report line, written out field by field from this script's records.
function reportLine(key, input, pass, durationMs) {
  const names = Object.create(null);
  const states = input.states;
  for (let i = 0; i < states.length; i++) {
    const state = states[i];
    if (state !== null && typeof state === 'object' && typeof state.stateId === 'string') names[state.stateId] = state.name;
  }
  let ok = true;
  const results = [];
  for (let i = 0; i < pass.outcomes.length; i++) {
    const outcome = pass.outcomes[i];
    const id = stateId(states[i]);
    const name = typeof id === 'string' ? (names[id] ?? id) : id;
    const parts = [field('stateId', id ?? null), field('name', name ?? null), field('ok', outcome.ok)];
    if (!outcome.ok) {
      ok = false;
      const error = outcome.error;
      const inner = [field('message', error.message), field('category', error.category)];
      if (typeof error.module === 'string') inner[inner.length] = field('module', error.module);
      parts[parts.length] = `"error":{${joined(inner)}}`;
    }
    results[results.length] = `{${joined(parts)}}`;
  }
  const fields = [field('key', key), field('ok', ok), `"results":[${joined(results)}]`];
  if (pass.fatal) {
    const fatal = [field('message', pass.fatal.message)];
    if (typeof pass.fatal.module === 'string') fatal[fatal.length] = field('module', pass.fatal.module);
    fields[fields.length] = `"fatal":{${joined(fatal)}}`;
  }
  fields[fields.length] = field('durationMs', Math.round(durationMs));
  return { ok, line: `{${joined(fields)}}\n` };
}

function writeReport(line) {
  const bytes = encode(line);
  for (let offset = 0; offset < bytes.length; ) offset += writeSync(REPORT_FD, bytes, offset, bytes.length - offset);
}

async function main() {
  parseStdinJsonArgs(argv.slice(2), 'render-check');
  initReporter(env);
  const input = readInput(await readAllStdin());
  // The key stays in this scope: nothing the bundle reaches holds it.
  const key = typeof input.reportKey === 'string' ? input.reportKey : '';
  delete input.reportKey;
  const budget = typeof input.timeBudgetMs === 'number' && input.timeBudgetMs > 0 ? input.timeBudgetMs : DEFAULT_BUDGET_MS;
  const start = now();
  const snippets = input.states.map((state) => {
    const code = state !== null && typeof state === 'object' ? state.code : undefined;
    return input.framework === 'react' && typeof code === 'string' ? multiRootWrap(code) : code;
  });
  const pass = await componentPass(input, snippets, budget);
  const { ok, line } = reportLine(key, input, pass, now() - start);
  writeReport(line);
  // A bundle's timers could keep the process alive.
  exit(ok ? 0 : 1);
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
