// A React state: a JSX expression, transformed with the classic runtime and
// rendered to static markup inside routers of its own, so a component that
// links or reads the location finds a router and navigates nowhere.
import { compileFunction } from 'node:vm';
import Babel from '@babel/standalone';
import * as React from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { MemoryRouter } from 'react-router-dom';
import { Router as WouterRouter } from 'wouter';
import { memoryLocation } from 'wouter/memory-location';
import { failed, messageOf, passed, thrown } from './classify.mjs';
import { isBindable } from './names.mjs';

const { parser } = Babel.packages;

function parses(code) {
  try {
    return parser.parse(code, { sourceType: 'module', plugins: ['jsx'] });
  } catch {
    return null;
  }
}

const isJsx = (node) => node?.type === 'JSXElement' || node?.type === 'JSXFragment';

// Two sibling roots are one fragment; code that parses neither way is kept
// for the render step to report.
export function multiRootWrap(code) {
  const ast = parses(code);
  if (ast) {
    const roots = ast.program.body.filter((s) => s.type === 'ExpressionStatement' && isJsx(s.expression));
    return roots.length > 1 ? `<>${code}</>` : code;
  }
  const wrapped = `<>${code}</>`;
  return parses(wrapped) ? wrapped : code;
}

function plural(count, one, many) {
  return count === 1 ? one : many;
}

function scopeBindingMessage(names) {
  const n = names.length;
  return (
    `Design system scope ${plural(n, 'name', 'names')} ${names.map((name) => JSON.stringify(name)).join(', ')} ` +
    `cannot be bound: not ${plural(n, 'a valid', 'valid')} JavaScript ${plural(n, 'identifier', 'identifiers')}. ` +
    "Rename in the design system's YAML `scope:` (an `As Alias` entry works)."
  );
}

// `context`: the bundle's realm, where the state is compiled.
export function renderReactState(snippet, scope, context) {
  let expression;
  try {
    expression = Babel.transform(`() => (${snippet})`, {
      babelrc: false,
      configFile: false,
      presets: [['react', { runtime: 'classic' }]],
    }).code;
  } catch (error) {
    return failed('parse_error', messageOf(error));
  }
  try {
    const names = Object.keys(scope);
    const unbindable = names.filter((name) => !isBindable(name));
    if (unbindable.length > 0) throw new Error(scopeBindingMessage(unbindable));
    const body = `return ${expression.trim().replace(/;$/, '')}`;
    const build = compileFunction(body, ['React', 'Fragment', ...names], { parsingContext: context });
    const element = build(React, React.Fragment, ...names.map((name) => scope[name]))();
    let tree = React.createElement(
      MemoryRouter,
      null,
      React.createElement(WouterRouter, { hook: memoryLocation({ path: '/' }).hook }, element),
    );
    if (typeof scope.frameComponent === 'function') tree = React.createElement(scope.frameComponent, null, tree);
    renderToStaticMarkup(tree);
    return passed();
  } catch (error) {
    return thrown(error);
  }
}
