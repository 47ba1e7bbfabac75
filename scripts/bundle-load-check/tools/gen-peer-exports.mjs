// Development tool, not part of the build: writes src/peer_exports_data.json,
// the export names of the peer modules the canvas pins, from a folder where
// those exact releases are installed:
//
//   mkdir /tmp/peers && cd /tmp/peers && npm init -y && npm install --ignore-scripts \
//     react-router-dom@6.28.0 @tanstack/react-router@1.168.21 vue@3.5.13 @vue/shared@3.5.13
//   node scripts/bundle-load-check/tools/gen-peer-exports.mjs /tmp/peers
//
// The small rows are the canvas's own shims and pins, listed here by hand.
// The long rows are read from the modules: ES builds are parsed for their
// export names (as the CDN serves them), the others imported.
import { parse } from '@babel/parser';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const FIXED = {
  react: ['Children', 'Component', 'Fragment', 'Profiler', 'PureComponent', 'StrictMode', 'Suspense',
    '__SECRET_INTERNALS_DO_NOT_USE_OR_YOU_WILL_BE_FIRED', 'act', 'cloneElement', 'createContext', 'createElement',
    'createFactory', 'createRef', 'default', 'forwardRef', 'isValidElement', 'lazy', 'memo', 'startTransition',
    'unstable_act', 'useCallback', 'useContext', 'useDebugValue', 'useDeferredValue', 'useEffect', 'useId',
    'useImperativeHandle', 'useInsertionEffect', 'useLayoutEffect', 'useMemo', 'useReducer', 'useRef', 'useState',
    'useSyncExternalStore', 'useTransition', 'version'],
  'react-dom': ['__SECRET_INTERNALS_DO_NOT_USE_OR_YOU_WILL_BE_FIRED', 'createPortal', 'createRoot', 'default',
    'findDOMNode', 'flushSync', 'hydrate', 'hydrateRoot', 'render', 'unmountComponentAtNode', 'unstable_batchedUpdates',
    'unstable_renderSubtreeIntoContainer', 'version'],
  'react/jsx-runtime': ['Fragment', 'default', 'jsx', 'jsxs'],
  '@emotion/react': ['CacheProvider', 'ClassNames', 'Global', 'ThemeContext', 'ThemeProvider',
    '__unsafe_useEmotionCache', 'createElement', 'css', 'jsx', 'keyframes', 'useTheme', 'withEmotionCache', 'withTheme'],
  '@emotion/styled': ['default'],
  '@emotion/cache': ['default'],
  '@ant-design/cssinjs': ['Keyframes', 'NaNLinter', 'StyleProvider', 'Theme', '__esModule', '_experimental',
    'createCache', 'createTheme', 'default', 'extractStyle', 'genCalc', 'getComputedToken',
    'legacyLogicalPropertiesTransformer', 'legacyNotSelectorLinter', 'logicalPropertiesLinter', 'parentSelectorLinter',
    'px2remTransformer', 'token2CSSVar', 'unit', 'useCSSVarRegister', 'useCacheToken', 'useStyleRegister'],
  '@griffel/react': ['RESET', 'RendererProvider', 'TextDirectionProvider', '__css', '__resetCSS', '__resetStyles',
    '__styles', 'createDOMRenderer', 'makeResetStyles', 'makeStaticStyles', 'makeStyles', 'mergeClasses',
    'renderToStyleElements', 'shorthands', 'useRenderer_unstable'],
  'class-variance-authority': ['cva', 'cx'],
  clsx: ['clsx', 'default'],
  'tailwind-merge': ['createTailwindMerge', 'extendTailwindMerge', 'fromTheme', 'getDefaultConfig', 'mergeConfigs',
    'twJoin', 'twMerge', 'validators'],
  '@radix-ui/react-slot': ['Root', 'Slot', 'Slottable', 'createSlot', 'createSlottable'],
  'styled-components': ['ServerStyleSheet', 'StyleSheetConsumer', 'StyleSheetContext', 'StyleSheetManager',
    'ThemeConsumer', 'ThemeContext', 'ThemeProvider', '__PRIVATE__', 'createGlobalStyle', 'css', 'default',
    'isStyledComponent', 'keyframes', 'useTheme', 'version', 'withTheme'],
  'styletron-react': ['DebugEngine', 'Provider', 'autoComposeDeep', 'autoComposeShallow', 'composeDynamic',
    'composeStatic', 'createDeepMergeReducer', 'createShallowMergeReducer', 'createStyled',
    'createStyledElementComponent', 'dynamicComposeDeep', 'dynamicComposeShallow', 'resolveStyle', 'staticComposeDeep',
    'staticComposeShallow', 'styled', 'useStyletron', 'withStyle', 'withStyleDeep', 'withTransform', 'withWrapper'],
  'styletron-engine-atomic': ['Client', 'Server'],
  wouter: ['Link', 'Redirect', 'Route', 'Router', 'Switch', 'matchRoute', 'useLocation', 'useParams', 'useRoute',
    'useRouter', 'useSearch', 'useSearchParams'],
  'wouter/memory-location': ['memoryLocation'],
  'next/link': ['Link', 'default'],
  'next/navigation': ['RedirectType', 'notFound', 'permanentRedirect', 'redirect', 'useParams', 'usePathname',
    'useRouter', 'useSearchParams', 'useSelectedLayoutSegment', 'useSelectedLayoutSegments', 'useServerInsertedHTML'],
  'next/router': ['default', 'useRouter', 'withRouter'],
};

// The export names an ES module declares (it re-exports no `*`).
function declaredExports(file) {
  const ast = parse(readFileSync(file, 'utf8'), { sourceType: 'module' });
  const names = new Set();
  for (const node of ast.program.body) {
    if (node.type === 'ExportDefaultDeclaration') names.add('default');
    if (node.type === 'ExportAllDeclaration') throw new Error(`${file}: export * is not followed`);
    if (node.type !== 'ExportNamedDeclaration') continue;
    for (const s of node.specifiers) names.add(s.exported.type === 'Identifier' ? s.exported.name : s.exported.value);
    const d = node.declaration;
    if (!d) continue;
    if (d.id) names.add(d.id.name);
    for (const decl of d.declarations ?? []) names.add(decl.id.name);
  }
  return [...names];
}

async function importedExports(file) {
  return Object.keys(await import(pathToFileURL(file).href));
}

const codeUnits = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

async function main() {
  const peers = process.argv[2];
  if (!peers) throw new Error('usage: gen-peer-exports.mjs <folder with the pinned packages installed>');
  const modules = join(peers, 'node_modules');
  const vue = await importedExports(join(modules, 'vue/dist/vue.esm-browser.prod.js'));
  const rows = {
    ...FIXED,
    'react-router-dom': declaredExports(join(modules, 'react-router-dom/dist/index.js')),
    '@tanstack/react-router': await importedExports(join(modules, '@tanstack/react-router/dist/esm/index.js')),
    vue,
    '@vue/shared': declaredExports(join(modules, '@vue/shared/dist/shared.esm-bundler.js')),
    '@vue/runtime-core': vue,
    '@vue/runtime-dom': vue,
  };
  const order = ['react', 'react-dom', 'react/jsx-runtime', '@emotion/react', '@emotion/styled', '@emotion/cache',
    '@ant-design/cssinjs', '@griffel/react', 'class-variance-authority', 'clsx', 'tailwind-merge',
    '@radix-ui/react-slot', 'styled-components', 'styletron-react', 'styletron-engine-atomic', 'react-router-dom',
    'wouter', 'wouter/memory-location', '@tanstack/react-router', 'next/link', 'next/navigation', 'next/router', 'vue',
    '@vue/shared', '@vue/runtime-core', '@vue/runtime-dom'];
  const table = Object.fromEntries(order.map((key) => [key, [...rows[key]].sort(codeUnits)]));
  const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'peer_exports_data.json');
  writeFileSync(out, `${JSON.stringify(table, null, 1)}\n`);
  const counts = Object.values(table).map((names) => names.length);
  process.stdout.write(`${order.length} rows, ${counts.reduce((a, b) => a + b, 0)} names\n`);
}

main().catch((error) => {
  process.stderr.write(`${error?.stack ?? error}\n`);
  process.exit(1);
});
