// The host's own peer modules: what a preview frame's import map pins, what
// the bundler keeps external, and which a design system may not repoint.
import { CDN_BASE } from './cdn.mjs';

const cdn = (pkg, version, tail = '') => `${CDN_BASE}/${pkg}@${version}${tail}`;
const EXT_REACT = '?external=react,react-dom';

export const DEFAULT_VUE_VERSION = '3.5.13';

// [specifier, importmapUrl, externalSpec, locked, workerResolver, subpath entries]
const row = (specifier, importmapUrl, externalSpec, locked, workerResolver, subpaths = undefined) => ({
  specifier,
  importmapUrl,
  externalSpec,
  locked,
  workerResolver,
  subpaths,
});

export const REACT_PEERS = [
  row('react', cdn('react', '18.3.1'), 'react', true, 'pinned-react', { 'react/': `${cdn('react', '18.3.1')}/` }),
  row('react-dom', cdn('react-dom', '18.3.1', '?external=react'), 'react-dom', true, 'worker-node', {
    'react-dom/': `${cdn('react-dom', '18.3.1')}/`,
    'react-dom/client': cdn('react-dom', '18.3.1', '/client?external=react'),
  }),
  row('react-dom/client', undefined, undefined, true, 'worker-node'),
  row('react/jsx-runtime', undefined, 'react/jsx-runtime', false, 'worker-node'),
  row('scheduler', undefined, undefined, true, 'worker-node'),
  row('@emotion/react', cdn('@emotion/react', '11.14.0', EXT_REACT), '@emotion/react', false, 'worker-node'),
  row('@emotion/styled', cdn('@emotion/styled', '11.14.0', '?external=react,react-dom,@emotion/react'), '@emotion/styled', false, 'worker-node'),
  row('@emotion/cache', cdn('@emotion/cache', '11.14.0'), '@emotion/cache', false, 'worker-node'),
  row('@ant-design/cssinjs', cdn('@ant-design/cssinjs', '1.21.1', EXT_REACT), '@ant-design/cssinjs', false, 'worker-node'),
  row('@ant-design/colors', cdn('@ant-design/colors', '6.0.0', EXT_REACT), undefined, false, 'worker-node'),
  row('@ant-design/fast-color', cdn('@ant-design/fast-color', '2.0.6', '?exports=FastColor&external=react,react-dom'), undefined, false, 'worker-node'),
  row('@rc-component/qrcode', cdn('@rc-component/qrcode', '1.0.0', '?exports=QRCodeSVG,QRCodeCanvas&external=react,react-dom'), undefined, false, 'worker-node'),
  row('@griffel/react', cdn('@griffel/react', '1.5.27', EXT_REACT), '@griffel/react', false, 'worker-node'),
  row('class-variance-authority', cdn('class-variance-authority', '0.7.1'), 'class-variance-authority', false, 'worker-node'),
  row('clsx', cdn('clsx', '2.1.1'), 'clsx', false, 'worker-node'),
  row('tailwind-merge', cdn('tailwind-merge', '3.5.0'), 'tailwind-merge', false, 'worker-node'),
  row('@radix-ui/react-slot', cdn('@radix-ui/react-slot', '1.2.4', EXT_REACT), '@radix-ui/react-slot', false, 'worker-node'),
  row('styled-components', cdn('styled-components', '5.3.11', EXT_REACT), 'styled-components', false, 'worker-node'),
  row('styletron-react', cdn('styletron-react', '6.1.1', EXT_REACT), 'styletron-react', false, 'worker-node'),
  row('styletron-engine-atomic', cdn('styletron-engine-atomic', '1.5.0'), 'styletron-engine-atomic', false, 'worker-node'),
  row('react-router-dom', cdn('react-router-dom', '6.28.0', EXT_REACT), 'react-router-dom', true, 'worker-node'),
  row('wouter', cdn('wouter', '3.5.0', EXT_REACT), 'wouter', true, 'worker-node'),
  row('wouter/memory-location', cdn('wouter', '3.5.0', `/memory-location${EXT_REACT}`), 'wouter/memory-location', true, 'worker-node'),
  row('@tanstack/react-router', cdn('@tanstack/react-router', '1.168.21', EXT_REACT), '@tanstack/react-router', true, 'worker-node'),
  row('next/link', '/canvas-shims/next-link.js', 'next/link', true, 'shim'),
  row('next/navigation', '/canvas-shims/next-navigation.js', 'next/navigation', true, 'shim'),
  row('next/router', '/canvas-shims/next-router.js', 'next/router', true, 'shim'),
];

const VUE_BROWSER = cdn('vue', DEFAULT_VUE_VERSION, '/dist/vue.esm-browser.prod.js');
export const VUE_PEERS = [
  row('vue', VUE_BROWSER, 'vue', true, 'pinned-vue'),
  row('@vue/shared', cdn('@vue/shared', DEFAULT_VUE_VERSION), '@vue/shared', true, 'worker-node'),
  row('@vue/runtime-core', VUE_BROWSER, '@vue/runtime-core', true, 'pinned-vue'),
  row('@vue/runtime-dom', VUE_BROWSER, '@vue/runtime-dom', true, 'pinned-vue'),
];

export const HOST_PEERS = { react: REACT_PEERS, vue: VUE_PEERS };

function lockedPeerKeys() {
  const exact = [];
  const prefixes = [];
  for (const peer of [...REACT_PEERS, ...VUE_PEERS]) {
    if (!peer.locked) continue;
    exact.push(peer.specifier);
    for (const key of Object.keys(peer.subpaths ?? {})) (key.endsWith('/') ? prefixes : exact).push(key);
  }
  return { exact: exact.sort(), prefixes: prefixes.sort() };
}

const LOCKED = lockedPeerKeys();

export function isLockedPeerSpecifier(specifier) {
  return LOCKED.exact.includes(specifier) || LOCKED.prefixes.some((prefix) => specifier.startsWith(prefix));
}
