// Depth-first walk of a Babel tree: a node before its children, children in
// the order of the node's fields. Iterative, so a deeply nested state cannot
// overflow the stack of the checker itself.

const NOT_CHILDREN = new Set([
  'type', 'start', 'end', 'loc', 'range', 'extra',
  'leadingComments', 'trailingComments', 'innerComments', 'comments', 'tokens', 'errors',
]);

function isNode(value) {
  return value !== null && typeof value === 'object' && typeof value.type === 'string';
}

// visit(node, parent, key, within): `key` is the field of `parent` that
// holds the node (for a list, the list's field); `within` tells whether an
// ancestor has the type `marker`.
export function walk(root, visit, marker = null) {
  const stack = [{ node: root, parent: null, key: null, within: false }];
  while (stack.length > 0) {
    const { node, parent, key, within } = stack.pop();
    visit(node, parent, key, within);
    const childWithin = within || node.type === marker;
    const children = [];
    for (const field of Object.keys(node)) {
      if (NOT_CHILDREN.has(field)) continue;
      const value = node[field];
      if (Array.isArray(value)) {
        for (const item of value) if (isNode(item)) children.push({ node: item, parent: node, key: field, within: childWithin });
      } else if (isNode(value)) {
        children.push({ node: value, parent: node, key: field, within: childWithin });
      }
    }
    for (let i = children.length - 1; i >= 0; i--) stack.push(children[i]);
  }
}

export function position(node) {
  const start = node.loc?.start;
  return { line: start?.line ?? 1, column: start ? start.column + 1 : 1 };
}
