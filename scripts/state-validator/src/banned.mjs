// The security policy applied to one parsed tree.
import { BANNED_GLOBALS, BANNED_MEMBERS, bannedFinding } from './policy.mjs';
import { position, walk } from './walk.mjs';

const FUNCTION_TYPES = new Set([
  'FunctionDeclaration', 'FunctionExpression', 'ArrowFunctionExpression',
  'ObjectMethod', 'ClassMethod', 'ClassPrivateMethod',
]);
const NAMED_FUNCTION_OR_CLASS = new Set([
  'FunctionDeclaration', 'FunctionExpression', 'ClassDeclaration', 'ClassExpression',
]);
const IMPORT_SPECIFIERS = new Set(['ImportSpecifier', 'ImportDefaultSpecifier', 'ImportNamespaceSpecifier']);

export function isFunction(node) {
  return FUNCTION_TYPES.has(node.type);
}

export function isMemberAccess(node) {
  return node.type === 'MemberExpression' || node.type === 'OptionalMemberExpression';
}

function isObjectMember(node) {
  return node.type === 'ObjectProperty' || node.type === 'ObjectMethod';
}

// Names a binding target introduces, through destructuring.
function bindingNames(target, out) {
  const pending = [target];
  while (pending.length > 0) {
    const node = pending.pop();
    if (!node) continue;
    switch (node.type) {
      case 'Identifier':
        out.add(node.name);
        break;
      case 'ObjectPattern':
        for (const property of node.properties)
          pending.push(property.type === 'RestElement' ? property.argument : property.value);
        break;
      case 'ArrayPattern':
        for (const element of node.elements) pending.push(element);
        break;
      case 'AssignmentPattern':
        pending.push(node.left);
        break;
      case 'RestElement':
        pending.push(node.argument);
        break;
      default:
        break;
    }
  }
}

// Every name bound anywhere in the tree, scopes ignored: a state that
// declares its own `fetch` is not calling the global one.
export function localNames(root) {
  const names = new Set();
  walk(root, (node) => {
    if (node.type === 'VariableDeclarator') bindingNames(node.id, names);
    else if (NAMED_FUNCTION_OR_CLASS.has(node.type) && node.id) names.add(node.id.name);
    else if (IMPORT_SPECIFIERS.has(node.type)) names.add(node.local.name);
    if (isFunction(node)) for (const param of node.params) bindingNames(param, names);
  });
  return names;
}

// Where an identifier names a key or introduces a binding, not a value read.
function isNotAGlobalRead(node, parent, key) {
  if (!parent) return false;
  if (isMemberAccess(parent) && key === 'property' && !parent.computed) return true;
  if (isObjectMember(parent) && key === 'key' && !parent.computed) return true;
  if (parent.type === 'ObjectProperty' && parent.shorthand) return true;
  if (parent.type === 'VariableDeclarator' && key === 'id') return true;
  if (NAMED_FUNCTION_OR_CLASS.has(parent.type) && key === 'id') return true;
  if (parent.type === 'ArrowFunctionExpression' && key === 'params') return true;
  if (parent.type === 'AssignmentPattern' && key === 'left') return true;
  return false;
}

export function bannedFindings(root, locals) {
  const findings = [];
  walk(root, (node, parent, key) => {
    if (node.type === 'CallExpression' && node.callee.type === 'Import') {
      const { line, column } = position(node);
      findings.push(bannedFinding('import', line, column));
    } else if (
      isMemberAccess(node) &&
      !node.computed &&
      node.object.type === 'Identifier' &&
      node.property.type === 'Identifier' &&
      BANNED_MEMBERS.has(`${node.object.name}.${node.property.name}`)
    ) {
      const { line, column } = position(node);
      findings.push(bannedFinding(`${node.object.name}.${node.property.name}`, line, column));
    } else if (
      node.type === 'Identifier' &&
      BANNED_GLOBALS.has(node.name) &&
      !locals.has(node.name) &&
      !isNotAGlobalRead(node, parent, key)
    ) {
      const { line, column } = position(node);
      findings.push(bannedFinding(node.name, line, column));
    }
  });
  return findings;
}
