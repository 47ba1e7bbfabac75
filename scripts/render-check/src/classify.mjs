// The category of an error thrown while a state was built or rendered,
// read from its message; the first matching rule wins.
const RULES = [
  [/theme|provider|context|useContext|inject/i, 'missing_context'],
  [/can't access property|Cannot read propert|undefined.*default/i, 'undefined_access'],
  [/element type is invalid/i, 'invalid_element_type'],
  [/is not defined|ReferenceError/i, 'unknown_component'],
];

export function messageOf(value) {
  if (value !== null && value !== undefined && typeof value.message === 'string') return value.message;
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

export function classify(value) {
  const message = messageOf(value);
  for (const [pattern, category] of RULES) if (pattern.test(message)) return { message, category };
  return { message, category: 'render_threw' };
}

// Outcomes have no prototype: awaiting one looks up no `then` that a
// bundle could have put on this realm's Object.prototype.
export function failed(category, message) {
  const outcome = Object.create(null);
  outcome.ok = false;
  outcome.error = { message, category };
  return outcome;
}

export function passed() {
  const outcome = Object.create(null);
  outcome.ok = true;
  return outcome;
}

export function thrown(value) {
  const { message, category } = classify(value);
  return failed(category, message);
}
