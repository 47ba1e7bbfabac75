// Checks of one React state: a JSX expression, possibly several roots.
import { parse } from '@babel/parser';
import { bannedFindings, isFunction, isMemberAccess, localNames } from './banned.mjs';
import { ALWAYS_IN_SCOPE, REACT_GLOBAL_BUILTINS, finding, isComponentName, unresolvedFinding } from './policy.mjs';
import { position, walk } from './walk.mjs';

const PARSE_OPTIONS = { sourceType: 'module', plugins: ['jsx'], errorRecovery: false };

function tryParse(text) {
  try {
    return parse(text, PARSE_OPTIONS);
  } catch {
    return null;
  }
}

function isJsxRoot(statement) {
  return (
    statement.type === 'ExpressionStatement' &&
    (statement.expression.type === 'JSXElement' || statement.expression.type === 'JSXFragment')
  );
}

// Sibling roots, or text around an element, become one fragment.
function wrapRoots(code) {
  const alone = tryParse(code);
  if (alone) {
    const roots = alone.program.body.filter(isJsxRoot).length;
    return roots > 1 ? `<>${code}</>` : code;
  }
  const wrapped = `<>${code}</>`;
  return tryParse(wrapped) ? wrapped : code;
}

function parseFinding(error) {
  const loc = error.loc;
  const message = String(error.message).replace(/\s*\(\d+:\d+\)$/, '');
  return finding('parse', loc?.line ?? 1, loc ? loc.column + 1 : 1, message);
}

function isIgnoredInsideBraces(node, parent, key) {
  if (isMemberAccess(parent) && key === 'property' && !parent.computed) return true;
  if ((parent.type === 'ObjectProperty' || parent.type === 'ObjectMethod') && key === 'key' && !parent.computed)
    return true;
  if (parent.type === 'ObjectProperty' && parent.shorthand) return true;
  if (parent.type === 'VariableDeclarator' && key === 'id') return true;
  if (parent.type === 'AssignmentPattern' && key === 'left') return true;
  if (isFunction(parent) && key === 'params') return true;
  return false;
}

function leftmostName(name) {
  let node = name;
  while (node.type === 'JSXMemberExpression') node = node.object;
  return node.type === 'JSXIdentifier' ? node.name : null;
}

// Elements first, then names read inside braces, each in walk order.
function references(root) {
  const elements = [];
  const identifiers = [];
  const seen = new Set();
  walk(
    root,
    (node, parent, key, insideBraces) => {
    if (node.type === 'JSXOpeningElement') {
      const { line, column } = position(node);
      if (node.name.type === 'JSXIdentifier') elements.push({ name: node.name.name, member: false, line, column });
      else if (node.name.type === 'JSXMemberExpression') {
        const name = leftmostName(node.name);
        if (name !== null) elements.push({ name, member: true, line, column });
      }
      return;
    }
    if (node.type !== 'Identifier' || !insideBraces) return;
    if (isIgnoredInsideBraces(node, parent, key)) return;
    const { line, column } = position(node);
    const id = `${node.name}\u0000${line}\u0000${column}`;
    if (seen.has(id)) return;
    seen.add(id);
    const member = isMemberAccess(parent) && key === 'object';
    identifiers.push({ name: node.name, member, line, column });
    },
    'JSXExpressionContainer',
  );
  return elements.concat(identifiers);
}

export function checkReact(code, scope) {
  const text = `(() => (${wrapRoots(code)}))`;
  let ast;
  try {
    ast = parse(text, PARSE_OPTIONS);
  } catch (error) {
    if (error instanceof SyntaxError || error?.loc) return [parseFinding(error)];
    throw error;
  }

  const locals = localNames(ast);
  const findings = bannedFindings(ast, locals);
  if (scope.isEmpty) return findings;
  for (const ref of references(ast)) {
    const { name } = ref;
    if (locals.has(name) || ALWAYS_IN_SCOPE.has(name) || REACT_GLOBAL_BUILTINS.has(name)) continue;
    if (!isComponentName(name) || scope.accepts(name, ref.member)) continue;
    findings.push(unresolvedFinding(name, scope.nearMatch(name), ref.line, ref.column));
  }
  return findings;
}
