'use strict';
// The stand-in editor page's control paths (tests only): a test puts the
// calls the page makes at a path, the page asks for them when it loads and
// posts what each gave, and the test reads the outcomes.
//   POST /_control/editor-script   {path, calls: [...]}  the calls for that page path
//   POST /_control/editor-calls    {path} -> {calls}     the page asks for its calls
//   POST /_control/editor-results  {...}                 the page posts one outcome
//   GET  /_control/editor-results  -> [outcome, ...]     oldest first
const MAX_RESULTS = 10_000;

const area = (state) => {
  state.areas.editor ??= { scripts: {}, results: [] };
  return state.areas.editor;
};

module.exports = {
  functions: {},
  controls: {
    'POST /_control/editor-script': (input, state) => {
      area(state).scripts[String(input.path ?? '/')] = Array.isArray(input.calls) ? input.calls : [];
      return {};
    },
    'POST /_control/editor-calls': (input, state) => ({ calls: area(state).scripts[String(input.path ?? '/')] ?? [] }),
    'POST /_control/editor-results': (input, state) => {
      const results = area(state).results;
      if (results.length < MAX_RESULTS) results.push(input);
      return {};
    },
    'GET /_control/editor-results': (input, state) => area(state).results,
  },
};
