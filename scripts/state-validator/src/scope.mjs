// The names a project's design systems provide, and the near-match hint.

// "Name as Alias": the alias is in scope, the name is not.
const ALIAS_ENTRY = /^[A-Za-z0-9_$]+\s+as\s+([A-Za-z_$][A-Za-z0-9_$]*)$/;

export class Scope {
  constructor(scope, namespaces) {
    this.names = scope.map((entry) => ALIAS_ENTRY.exec(entry)?.[1] ?? entry);
    this.namespaces = namespaces;
    this.nameSet = new Set(this.names);
    this.namespaceSet = new Set(namespaces);
  }

  // With no design-system names at all nothing can be judged unresolved.
  get isEmpty() {
    return this.nameSet.size === 0 && this.namespaceSet.size === 0;
  }

  accepts(name, member) {
    return this.nameSet.has(name) || (member && this.namespaceSet.has(name));
  }

  nearMatch(name) {
    for (const candidate of this.names) if (isOneEditApart(name, candidate)) return candidate;
    for (const candidate of this.namespaces) if (isOneEditApart(name, candidate)) return candidate;
    return undefined;
  }
}

// One substitution, insertion or removal apart, case-sensitive; one pass.
export function isOneEditApart(a, b) {
  if (a === b || Math.abs(a.length - b.length) > 1) return false;
  let i = 0;
  let j = 0;
  let edits = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      i++;
      j++;
      continue;
    }
    if (++edits > 1) return false;
    if (a.length === b.length) {
      i++;
      j++;
    } else if (a.length > b.length) {
      i++;
    } else {
      j++;
    }
  }
  return edits + (a.length - i) + (b.length - j) === 1;
}
