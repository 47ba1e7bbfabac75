// A Vue state: the template of a single-file source, compiled, checked for
// tags the bundle does not provide (Vue would render those as empty unknown
// elements), then rendered to a string in a server-side app.
import { compileFunction } from 'node:vm';
import { compile } from '@vue/compiler-dom';
import { renderToString } from '@vue/server-renderer';
import { camelize, capitalize } from '@vue/shared';
import * as Vue from 'vue';
import { failed, messageOf, passed, thrown } from './classify.mjs';

const BUILT_IN_TAGS = new Set([
  'Transition', 'transition', 'TransitionGroup', 'transition-group', 'KeepAlive', 'keep-alive',
  'Teleport', 'teleport', 'Suspense', 'suspense', 'component', 'slot',
]);

// Compiler node types (the compiler's NodeTypes) and the component tag type.
const ELEMENT = 1;
const IF = 9;
const COMPONENT = 1;

function skipLeading(source) {
  let i = 0;
  for (;;) {
    while (i < source.length && /\s/.test(source[i])) i++;
    if (!source.startsWith('<!--', i)) return i;
    const end = source.indexOf('-->', i + 4);
    if (end < 0) return source.length;
    i = end + 3;
  }
}

// The text inside a leading <template> that is no slot, else the whole source.
export function extractTemplate(source) {
  const rest = source.slice(skipLeading(source));
  const open = /^<template(\s[^>]*)?>/i.exec(rest);
  let template = source;
  if (open && !/#|v-slot/.test(open[1] ?? '')) {
    const after = rest.slice(open[0].length);
    const close = after.toLowerCase().lastIndexOf('</template>');
    template = close >= 0 ? after.slice(0, close) : after;
  }
  template = template.trim();
  return template === '' ? '<div></div>' : template;
}

function componentTags(node, out) {
  if (node.type === ELEMENT && node.tagType === COMPONENT) out.push(node.tag);
  for (const child of node.children ?? []) componentTags(child, out);
  if (node.type === IF) for (const branch of node.branches ?? []) componentTags(branch, out);
  return out;
}

function plural(count) {
  return count === 1 ? 'a component' : 'components';
}

export function registrableNames(scope) {
  return Object.keys(scope).filter((name) => {
    const value = scope[name];
    return name !== 'installFrame' && (typeof value === 'function' || (typeof value === 'object' && value !== null));
  });
}

// `context`: the bundle's realm, where the template's code is compiled.
export async function renderVueState(source, scope, context) {
  const framed = typeof scope.frameComponent === 'function' || (typeof scope.frameComponent === 'object' && scope.frameComponent !== null);
  let template = extractTemplate(source);
  if (framed) template = `<FrameComponent>${template}</FrameComponent>`;

  let compiled;
  try {
    compiled = compile(template, { mode: 'function', prefixIdentifiers: true });
  } catch (error) {
    return failed('parse_error', messageOf(error));
  }

  const registrable = new Set(registrableNames(scope));
  const resolves = (tag) => {
    const camel = camelize(tag);
    return registrable.has(tag) || registrable.has(camel) || registrable.has(capitalize(camel));
  };
  const unresolved = [
    ...new Set(componentTags(compiled.ast, []).filter((tag) => !BUILT_IN_TAGS.has(tag) && !(framed && tag === 'FrameComponent') && !resolves(tag))),
  ];
  if (unresolved.length > 0)
    return failed(
      'unknown_component',
      `Template references ${plural(unresolved.length)} the design system bundle does not export: ${unresolved.join(', ')}. ` +
        'Vue renders these as empty unknown elements rather than failing, so the frame would come out blank.',
    );

  const missing = new Set();
  try {
    const render = compileFunction(compiled.code, ['Vue'], { parsingContext: context })(Vue);
    const state = {};
    for (const name of Object.keys(scope)) state[name] = scope[name];
    const app = Vue.createSSRApp({ render, setup: () => state });
    app.config.warnHandler = (message) => {
      const match = /Failed to resolve component:\s*(\S+)/.exec(String(message));
      if (match) missing.add(match[1]);
    };
    if (typeof scope.installFrame === 'function') scope.installFrame(app);
    for (const name of registrable) {
      try {
        app.component(name, scope[name]);
      } catch {
        // A value Vue refuses as a component is simply not one.
      }
    }
    if (framed) {
      try {
        app.component('FrameComponent', scope.frameComponent);
      } catch {
        // as above
      }
    }
    await renderToString(app);
  } catch (error) {
    return thrown(error);
  }
  if (missing.size > 0) {
    const names = [...missing].sort();
    return failed(
      'unknown_component',
      `Rendered, but ${plural(names.length)} referenced inside the design system's own templates could not be resolved: ${names.join(', ')}. ` +
        'Vue emits these as inert unknown elements rather than failing, so the markup comes out hollow — present in the DOM, ' +
        'unstyled and non-functional. The usual cause is a library installed as a plugin whose components were never ' +
        "registered: check that frameInstallSource passes the library's component set to `app.use` (Quasar's manual " +
        'install needs `components`, not just `plugins`), or add the names to the YAML `scope`.',
    );
  }
  return passed();
}
