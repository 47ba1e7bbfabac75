// What a bundle written for a browser reaches for that a DOM window without
// layout does not have, and inert stand-ins for a page framework's routing
// modules. Nothing here navigates or observes anything.
import React from 'react';

const noop = () => {};

function cssEscape(value) {
  return String(value).replace(/[^A-Za-z0-9_-]/g, (c) => `\\${c}`);
}

class InertObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
}

function browserShims() {
  return {
    CSS: { supports: () => false, escape: cssEscape },
    ResizeObserver: class ResizeObserver extends InertObserver {},
    IntersectionObserver: class IntersectionObserver extends InertObserver {},
    matchMedia: (media) => ({
      matches: false,
      media: String(media),
      onchange: null,
      addListener: noop,
      removeListener: noop,
      addEventListener: noop,
      removeEventListener: noop,
      dispatchEvent: () => false,
    }),
    visualViewport: {
      width: 0,
      height: 0,
      offsetLeft: 0,
      offsetTop: 0,
      scale: 1,
      addEventListener: noop,
      removeEventListener: noop,
      dispatchEvent: () => false,
    },
  };
}

// Only where the realm (and its window, when distinct) has no value.
export function installBrowserShims(realm, window) {
  const targets = window && window !== realm ? [realm, window] : [realm];
  for (const [name, value] of Object.entries(browserShims()))
    for (const target of targets) if (target[name] === undefined || target[name] === null) target[name] = value;
}

const LINK_ONLY_PROPS = new Set(['children', 'href', 'as', 'replace', 'scroll', 'prefetch', 'locale', 'legacyBehavior', 'passHref', 'shallow']);

function Link(props) {
  let href = '#';
  if (typeof props.as === 'string') href = props.as;
  else if (typeof props.href === 'string') href = props.href;
  else if (props.href && typeof props.href === 'object' && typeof props.href.pathname === 'string') href = props.href.pathname;
  const rest = {};
  for (const [key, value] of Object.entries(props)) if (!LINK_ONLY_PROPS.has(key)) rest[key] = value;
  return React.createElement('a', { ...rest, href }, props.children);
}

function sandboxed(name) {
  return () => {
    throw new Error(`next/navigation.${name} was called inside a Vellumtide preview. The preview is sandboxed and does not navigate.`);
  };
}

const appRouter = Object.freeze({
  push: async () => true,
  replace: async () => true,
  back: noop,
  forward: noop,
  refresh: noop,
  prefetch: async () => {},
});

const pagesRouter = Object.freeze({
  pathname: '/',
  route: '/',
  asPath: '/',
  basePath: '',
  query: Object.freeze({}),
  isReady: true,
  isFallback: false,
  isPreview: false,
  isLocaleDomain: false,
  locale: undefined,
  locales: undefined,
  defaultLocale: undefined,
  domainLocales: undefined,
  push: async () => true,
  replace: async () => true,
  back: noop,
  forward: noop,
  reload: noop,
  beforePopState: noop,
  prefetch: async () => {},
  events: { on: noop, off: noop, emit: noop },
});

const emptyParams = Object.freeze({});

export const FRAMEWORK_SHIMS = {
  'next/link': { __esModule: true, default: Link, Link },
  'next/navigation': {
    __esModule: true,
    useRouter: () => appRouter,
    usePathname: () => '/',
    useSearchParams: () => new URLSearchParams(),
    useParams: () => emptyParams,
    useSelectedLayoutSegment: () => null,
    useSelectedLayoutSegments: () => [],
    useServerInsertedHTML: noop,
    redirect: sandboxed('redirect'),
    permanentRedirect: sandboxed('permanentRedirect'),
    notFound: sandboxed('notFound'),
    RedirectType: { push: 'push', replace: 'replace' },
  },
  'next/router': {
    __esModule: true,
    default: pagesRouter,
    useRouter: () => pagesRouter,
    withRouter: (Component) => (props) => React.createElement(Component, { ...props, router: pagesRouter }),
  },
};
