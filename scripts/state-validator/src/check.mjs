// One state's check, without the process around it.
import { checkReact } from './react.mjs';
import { Scope } from './scope.mjs';
import { checkVue } from './vue.mjs';

const REPORTED_CLASSES = new Set(['bannedIdentifier', 'parse', 'unresolvedIdentifier', 'runtime']);

function strings(value) {
  return Array.isArray(value) ? value.filter((entry) => typeof entry === 'string') : [];
}

// `envelope` is the parsed input; throws only on a fault of the checker.
export function checkState(envelope) {
  if (envelope === null || typeof envelope !== 'object' || typeof envelope.code !== 'string')
    throw new Error('envelope must contain `code: string`');
  const scope = new Scope(strings(envelope.scope), strings(envelope.scopeNamespaces));
  const findings =
    envelope.framework === 'vue' ? checkVue(envelope.code, scope) : checkReact(envelope.code, scope);
  const errors = findings.filter((item) => REPORTED_CLASSES.has(item.class));
  return { ok: errors.length === 0, errors };
}
