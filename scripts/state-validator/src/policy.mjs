// What state code may name: the security policy, the names every state has,
// and the texts of the findings.

export const BANNED_GLOBALS = new Set([
  'window', 'globalThis', 'self', 'parent', 'top', 'frames', 'opener',
  'localStorage', 'sessionStorage', 'indexedDB', 'caches', 'cookieStore',
  'fetch', 'XMLHttpRequest', 'WebSocket', 'EventSource', 'Worker', 'SharedWorker',
  'eval', 'Function',
]);

export const BANNED_MEMBERS = new Set([
  'document.cookie',
  'navigator.sendBeacon',
  'navigator.clipboard',
  'navigator.serviceWorker',
]);

export const ALWAYS_IN_SCOPE = new Set(['React', 'Fragment']);

export const REACT_GLOBAL_BUILTINS = new Set([
  'Math', 'JSON', 'Object', 'Array', 'String', 'Number', 'Boolean', 'Date', 'Promise',
  'Map', 'Set', 'WeakMap', 'WeakSet', 'Symbol', 'RegExp', 'Error', 'TypeError',
  'RangeError', 'Intl', 'BigInt', 'Infinity', 'NaN',
]);

export function isComponentName(name) {
  const first = name.charCodeAt(0);
  return first >= 65 && first <= 90;
}

// Keys in the report's order; absent optional keys are left out.
export function finding(cls, line, column, message, extra = {}) {
  const out = { class: cls, line, column, message };
  if (extra.identifier !== undefined) out.identifier = extra.identifier;
  if (extra.hintTitle !== undefined) out.hintTitle = extra.hintTitle;
  if (extra.hintSuggestion !== undefined) out.hintSuggestion = extra.hintSuggestion;
  return out;
}

export function bannedFinding(name, line, column) {
  return finding(
    'bannedIdentifier',
    line,
    column,
    `\`${name}\` is not allowed in state code (security policy — it can read auth tokens or exfiltrate via the network).`,
    {
      identifier: name,
      hintTitle: 'Disallowed identifier',
      hintSuggestion:
        `\`${name}\` would let untrusted state code reach the editor's realm or network. Use component props / ` +
        'local state instead, and ask a maintainer if you have a legitimate use case.',
    },
  );
}

export function unresolvedFinding(name, near, line, column) {
  const hints = near
    ? {
        hintTitle: `Did you mean \`${near}\`?`,
        hintSuggestion: `\`${near}\` is exported from this project's design system. Check spelling.`,
      }
    : {
        hintTitle: `\`${name}\` isn't in this project's design system`,
        hintSuggestion:
          "Add it to the design-system YAML's `scope:` array if it should be available, or use a component that is.",
      };
  return finding('unresolvedIdentifier', line, column, `<${name}> is not in scope`, { identifier: name, ...hints });
}
