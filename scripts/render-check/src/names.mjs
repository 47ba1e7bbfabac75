// The name sets used when a bundle is evaluated: which of the DOM realm's
// globals it sees, which Node globals it must not, and which names can be
// bound as function parameters at all.
import globals from 'globals';
import { platformGlobalNames } from '../../shared/platform_globals.mjs';

const RESERVED = new Set(
  ('break case catch class const continue debugger default delete do else enum export extends false finally for ' +
    'function if import in instanceof new null return super switch this throw true try typeof var void while with ' +
    'implements interface let package private protected public static yield arguments eval').split(' '),
);

export function isBindable(name) {
  return /^[A-Za-z_$][A-Za-z0-9_$]*$/.test(name) && !RESERVED.has(name);
}

export const PLATFORM_GLOBALS = platformGlobalNames(globals);

export const FIXED_PARAMS = ['exports', 'module', 'require', 'window', 'document', 'globalThis'];
const FIXED = new Set(FIXED_PARAMS);

export const DENY = ['XMLHttpRequest', 'FileReader', 'eval', 'arguments'];
const DENIED = new Set(DENY);

export const NODE_ONLY = Object.keys(globals.node).filter(
  (name) => !PLATFORM_GLOBALS.has(name) && name !== 'exports' && name !== 'module' && name !== 'require',
);

// The realm's globals the bundle sees under their own names, and those it
// gets as undefined. `skipped`: platform globals that are no identifiers.
export function bindings(realm) {
  const forwarded = [];
  const values = [];
  const skipped = [];
  for (const name of Object.getOwnPropertyNames(realm)) {
    if (!PLATFORM_GLOBALS.has(name) || FIXED.has(name) || DENIED.has(name)) continue;
    if (!isBindable(name)) {
      skipped.push(name);
      continue;
    }
    let value;
    try {
      value = realm[name];
    } catch {
      continue;
    }
    if (value === null || value === undefined) continue;
    forwarded.push(name);
    values.push(value);
  }
  const taken = new Set(forwarded);
  const shadowed = [...DENY, ...NODE_ONLY].filter((name) => isBindable(name) && !taken.has(name) && !FIXED.has(name));
  return { forwarded, values, shadowed: [...new Set(shadowed)], skipped };
}
