// Checks of one Vue state: a single <template> block compiled on its own.
import { parseExpression } from '@babel/parser';
import { NodeTypes, parse } from '@vue/compiler-dom';
import { bannedFindings } from './banned.mjs';
import { ALWAYS_IN_SCOPE, finding, isComponentName, unresolvedFinding } from './policy.mjs';

const NO_LOCALS = new Set();

const STRUCTURE_TEXTS = {
  1: (tag) => ({
    message:
      `This <${tag}> block is dropped before the frame is compiled. A state file is a single <template> block: ` +
      'everything after </template> is discarded, silently, so nothing in here runs or applies. The template ' +
      'itself still renders — so the frame you get is the markup without whatever this block was for.',
    hintTitle: `<${tag}> never runs in a state`,
    hintSuggestion:
      tag === 'script'
        ? 'Delete it and write the values it computed straight into the markup. A state is one frame, not an app ' +
          '— there is nowhere to declare a ref, because the canvas compiles the template alone and has no SFC ' +
          'compiler.'
        : "Delete it and style the markup with the design system's components, its tokens (var(--color-primary), " +
          'var(--space-4), …) or its utility classes instead.',
  }),
  2: (tag) => ({
    message:
      `This <${tag}> block sits in markup that is being compiled as a template. A state file is a single ` +
      '<template> block, and this file does not open with one — so the whole file is the template, and Vue ' +
      `refuses a <${tag}> inside a template. The frame throws and renders nothing.`,
    hintTitle: `<${tag}> cannot appear in a state`,
    hintSuggestion:
      'Delete it, and wrap the markup in one <template> block at the top of the file. This is not an SFC: the ' +
      'canvas compiles the template alone, so a <script setup> can never run here wherever you put it. Write ' +
      'literal values into the markup instead.',
  }),
  3: (tag) => ({
    message:
      `A state file has to START with <template>, and this one starts with <${tag}>. The whole file is compiled ` +
      `as a template when it does not, and Vue refuses a <${tag}> inside a template — so the frame throws and ` +
      'renders nothing.',
    hintTitle: 'Put the <template> block first',
    hintSuggestion:
      'Move <template> to the top of the file and delete the other blocks. This is not the conventional SFC ' +
      'order, and it is not an SFC: the canvas compiles the template alone, so a <script setup> can never run ' +
      'here whichever side of it you put it on. Write literal values into the markup instead.',
  }),
};

function isBlank(text) {
  return text.trim() === '';
}

function hasSlotMarker(element) {
  return element.props.some(
    (prop) =>
      (prop.type === NodeTypes.ATTRIBUTE && prop.name === 'slot') ||
      (prop.type === NodeTypes.DIRECTIVE && (prop.name === 'slot' || prop.rawName === 'v-slot' || prop.rawName === '#')),
  );
}

function structureFindings(root) {
  const findings = [];
  let templateSeen = false;
  let markupSeen = false;
  for (const node of root.children) {
    if (node.type === NodeTypes.TEXT) {
      if (isBlank(node.content)) continue;
      break;
    }
    if (node.type !== NodeTypes.ELEMENT) continue;
    const tag = node.tag.toLowerCase();
    if (tag === 'script' || tag === 'style') {
      const kind = templateSeen ? 1 : markupSeen ? 2 : 3;
      const { message, hintTitle, hintSuggestion } = STRUCTURE_TEXTS[kind](tag);
      const { line, column } = node.loc.start;
      findings.push(finding('parse', line, column, message, { hintTitle, hintSuggestion }));
    } else if (tag === 'template' && !templateSeen && !hasSlotMarker(node)) {
      templateSeen = true;
    } else {
      markupSeen = true;
    }
  }
  return findings;
}

// Component tags and the expressions of interpolations and directives, in
// walk order. Iterative: nesting depth is the state's, not ours.
function collect(root) {
  const components = [];
  const expressions = [];
  const addExpression = (exp) => {
    if (exp && exp.type === NodeTypes.SIMPLE_EXPRESSION && !isBlank(exp.content))
      expressions.push({ text: exp.content, start: exp.loc?.start });
  };
  const stack = [root];
  while (stack.length > 0) {
    const node = stack.pop();
    if (node.type === NodeTypes.ELEMENT) {
      if (isComponentName(node.tag)) components.push({ tag: node.tag, ...node.loc.start });
      for (const prop of node.props) if (prop.type === NodeTypes.DIRECTIVE) addExpression(prop.exp);
    } else if (node.type === NodeTypes.INTERPOLATION) {
      addExpression(node.content);
    }
    const children = node.children ?? [];
    for (let i = children.length - 1; i >= 0; i--) stack.push(children[i]);
  }
  return { components, expressions };
}

// A finding inside an expression, placed in the file.
function placeInFile(item, start) {
  if (item.line === 1) return { ...item, line: start?.line ?? 1, column: (start?.column ?? 0) + item.column };
  return { ...item, line: (start?.line ?? 1) + item.line - 1 };
}

function expressionFindings(expressions) {
  const findings = [];
  for (const { text, start } of expressions) {
    let ast;
    try {
      ast = parseExpression(text);
    } catch {
      continue;  // not an expression the policy can judge; the canvas reports it
    }
    for (const item of bannedFindings(ast, NO_LOCALS)) findings.push(placeInFile(item, start));
  }
  return findings;
}

export function checkVue(code, scope) {
  let root;
  try {
    root = parse(code, { comments: false });
  } catch (error) {
    return [finding('parse', 1, 1, String(error?.message ?? error))];
  }
  const { components, expressions } = collect(root);
  const findings = [...structureFindings(root), ...expressionFindings(expressions)];
  if (scope.isEmpty) return findings;
  for (const { tag, line, column } of components) {
    if (ALWAYS_IN_SCOPE.has(tag) || scope.accepts(tag, true)) continue;
    findings.push(unresolvedFinding(tag, scope.nearMatch(tag), line, column));
  }
  return findings;
}
