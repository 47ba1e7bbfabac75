// The realm the bundle and the states run in, and what keeps them there.
// They are other people's code: they get the DOM window's globals and the
// canvas's peers, never this process. The window is a vm context of its
// own, so its globals hold no `process`, `require`, `fetch` or Node timers,
// and every context made in this process compiles no code from strings.
// The objects they are handed (the DOM's, the peers') belong to this realm,
// though, and their `constructor` chains lead to its Function: those are
// cut once the script's own modules are loaded.
import vm from 'node:vm';

const NO_CODE_FROM_STRINGS = Object.freeze({ strings: false, wasm: false });

// The DOM package makes its window (and each frame's) with createContext:
// every context here is made without code generation, whatever it asks.
export function contextsWithoutCodeGeneration() {
  const createContext = vm.createContext;
  vm.createContext = (object, options) => createContext(object, { ...options, codeGeneration: NO_CODE_FROM_STRINGS });
}

function refuse() {
  throw new EvalError('Code generation from strings disallowed for this context');
}

// This realm keeps its own `Function` (the selector engine compiles with
// it), but a function reached from the sandbox no longer leads to it.
export function cutConstructorChains() {
  const kinds = [function () {}, async function () {}, function* () {}, async function* () {}];
  for (const kind of kinds) {
    const prototype = Object.getPrototypeOf(kind);
    const { name } = prototype.constructor;
    const stand = { [name]: function () { refuse(); } }[name];
    stand.prototype = prototype;
    Object.defineProperty(prototype, 'constructor', { value: stand, writable: false, configurable: false });
  }
}

// Runs `job` with a time limit for its synchronous part; past it, the job
// is stopped wherever it is and this throws "Script execution timed out".
const timer = new vm.Script('globalThis.__vtTimedJob()', { filename: 'render-check:timer' });
export function withTimeLimit(job, milliseconds) {
  globalThis.__vtTimedJob = job;
  try {
    return timer.runInThisContext({ timeout: Math.max(1, Math.floor(milliseconds)), breakOnSigint: false });
  } finally {
    delete globalThis.__vtTimedJob;
  }
}

export function isTimeout(error) {
  return error?.code === 'ERR_SCRIPT_EXECUTION_TIMEOUT';
}
