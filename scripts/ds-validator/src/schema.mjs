// The design-system document: its schema and the reading of the text.
// zod/mini carries no message locale, so every check without a message of
// its own reports exactly "Invalid input".
import { parse as parseYaml } from 'yaml';
import * as z from 'zod/mini';
import { CDN_BASE } from './cdn.mjs';
import { isLockedPeerSpecifier } from './peers.mjs';

export const EXACT_SEMVER = /^\d+\.\d+\.\d+(-[\w.-]+)?(\+[\w.-]+)?$/;
export const EXACT_SEMVER_MESSAGE =
  'version must be an exact semver like "1.2.3" — ranges ("^1.0.0", "~1.2.0", "*") are rejected so a compromised ' +
  'npm publish cannot silently propagate to every viewer';
const LOCKED_PEER_MESSAGE =
  '`specifier` cannot override a locked host peer (React, Vue and their runtime aliases, plus the routing ' +
  'primitives) — these must stay singletons with the host, or the frame gets two React/Vue copies and the ' +
  'portal/ref bridge stops working';
const PEER_URL_MESSAGE = `\`peers[].url\` must be on \`${CDN_BASE}/\` — peer bundles share the editor's import pipeline and CSP allow-list.`;

const text = () => z.string();
const nonEmpty = () => z.string().check(z.minLength(1));
const opt = (schema) => z.optional(schema);
const def = (schema, value) => z._default(schema, value);
const list = (schema) => z.array(schema);
const textMap = () => z.record(nonEmpty(), text());
const nonEmptyTextMap = () => z.record(nonEmpty(), nonEmpty());
const anyMap = () => z.record(z.string(), z.unknown());

function isUrl(value) {
  try {
    new URL(value);
    return true;
  } catch {
    return false;
  }
}
const url = (...checks) => z.string().check(z.trim(), z.refine(isUrl), ...checks);

// "@scope/pkg/sub" -> package "@scope/pkg", subpath "/sub".
export function splitPackage(npm) {
  const slash = npm.startsWith('@') ? npm.indexOf('/', npm.indexOf('/') + 1) : npm.indexOf('/');
  if (slash < 0 || (npm.startsWith('@') && npm.indexOf('/') < 0)) return { npm, subpath: undefined };
  return { npm: npm.slice(0, slash), subpath: npm.slice(slash) };
}

const SourceInputZ = z.object({
  none: opt(z.boolean()),
  css: opt(z.boolean()),
  npm: opt(text()),
  version: opt(text()),
  host: opt(text()),
  live: opt(z.boolean()),
  deps: opt(nonEmptyTextMap()),
  external: opt(list(nonEmpty())),
});

function modeChecks(source, ctx) {
  const modes = [source.none === true, source.css === true, source.npm !== undefined, source.host !== undefined, source.live === true];
  const chosen = modes.filter(Boolean).length;
  const issue = (path, message) => ctx.issues.push({ code: 'custom', input: source, path, message });
  if (chosen === 0) issue([], 'source must specify `none: true`, `css: true`, `npm`, `host`, or `live: true`');
  if (chosen > 1) issue([], 'source must specify exactly one of `none`, `css`, `npm`, `host`, or `live`');
  if (source.npm !== undefined && !source.version) issue(['version'], '`version` is required when `npm` is set');
  else if (source.npm !== undefined && !EXACT_SEMVER.test(source.version)) issue(['version'], EXACT_SEMVER_MESSAGE);
}

function normaliseSource(source) {
  if (source.none === true) return { kind: 'none' };
  if (source.css === true) return { kind: 'css' };
  if (source.live === true) return { kind: 'live' };
  if (source.host !== undefined) return { kind: 'host', host: source.host };
  const { npm, subpath } = splitPackage(source.npm);
  return { kind: 'npm', npm, subpath, version: source.version, deps: source.deps ?? {}, external: source.external ?? [] };
}

const SourceZ = z.pipe(SourceInputZ.check(z.superRefine(modeChecks)), z.transform(normaliseSource));

const AdditionalModuleInputZ = z.pipe(
  z.object({
    npm: nonEmpty(),
    version: z.string().check(z.regex(EXACT_SEMVER, { error: EXACT_SEMVER_MESSAGE })),
    deps: def(nonEmptyTextMap(), {}),
    external: def(list(nonEmpty()), []),
    scope: def(list(nonEmpty()), []),
    scopeNamespace: opt(nonEmpty()),
  }),
  z.transform((module) => ({ ...module, ...splitPackage(module.npm) })),
);

const PeerZ = z.object({
  specifier: nonEmpty().check(z.refine((s) => !isLockedPeerSpecifier(s), { error: LOCKED_PEER_MESSAGE })),
  url: url(z.refine((s) => s.startsWith(`${CDN_BASE}/`), { error: PEER_URL_MESSAGE })),
});

const SiblingZ = z.object({ import: nonEmpty(), props: def(anyMap(), {}) });
const ProviderZ = z.object({ import: nonEmpty(), props: def(anyMap(), {}), siblings: def(list(SiblingZ), []) });

const StyleCacheZ = z.object({
  kind: z.enum(['none', 'emotion', 'antd-cssinjs', 'griffel', 'styled-components', 'styletron']),
});

const FontZ = z.object({
  family: nonEmpty(),
  url: url(),
  weight: opt(text()),
  style: opt(text()),
  display: opt(text()),
});

const AssetZ = z.object({
  name: z.string().check(z.regex(/^[A-Za-z_$][\w$]*$/, { error: 'asset name must be a valid JS identifier' })),
  url: url(),
});

const ShadcnThemeZ = z.object({ light: def(textMap(), {}), dark: def(textMap(), {}) });

const TailwindZ = z.object({
  build: opt(
    z.object({
      mode: opt(z.enum(['v3', 'v4', 'none'])),
      globalsCss: def(list(text()), []),
      config: opt(text()),
      content: def(list(text()), []),
    }),
  ),
  render: def(
    z.object({ enabled: def(z.boolean(), false), config: def(anyMap(), {}), customCss: def(text(), '') }),
    { enabled: false, config: {}, customCss: '' },
  ),
});

export const TOKEN_CATEGORIES = [
  'colors', 'colorsDark', 'spacing', 'radii', 'fontFamilies', 'fontSizes', 'fontWeights', 'lineHeights',
  'letterSpacing', 'shadows', 'borderWidths', 'breakpoints', 'zIndex', 'opacity', 'durations', 'easings',
];
const TokensZ = z.object(Object.fromEntries(TOKEN_CATEGORIES.map((category) => [category, opt(z.record(z.string(), text()))])));

const TokenKindZ = z.enum([
  'color', 'spacing', 'radii', 'fontFamily', 'fontSize', 'fontWeight', 'lineHeight', 'letterSpacing', 'shadow',
  'borderWidth', 'breakpoint', 'zIndex', 'opacity', 'duration', 'easing',
]);
const scalar = () => z.union([z.string(), z.number(), z.boolean()]);

const PropSchemaZ = z.object({
  name: nonEmpty(),
  type: z.enum(['string', 'number', 'boolean', 'expression', 'color', 'token', 'icon']),
  label: nonEmpty(),
  tokenKind: opt(TokenKindZ),
  responsive: opt(z.boolean()),
  iconSource: opt(text()),
  iconNames: opt(list(nonEmpty())),
  options: opt(list(z.object({ label: text(), value: scalar() }))),
  iconOptions: opt(list(z.object({ value: text(), iconKey: text(), title: text() }))),
  defaultValue: opt(scalar()),
  group: opt(z.enum(['layout', 'typography', 'appearance', 'content', 'state'])),
});

const CssMappingZ = z.object({
  tag: nonEmpty(),
  defaultClass: opt(text()),
  variants: opt(z.record(nonEmpty(), z.union([text(), z.record(nonEmpty(), text())]))),
  slots: def(list(z.object({ name: nonEmpty(), tag: nonEmpty(), className: opt(text()) })), []),
});

const ComponentZ = z.object({
  label: nonEmpty(),
  tagName: nonEmpty(),
  category: nonEmpty(),
  snippet: nonEmpty(),
  description: opt(text()),
  usage: opt(text()),
  docsUrl: opt(url()),
  requires: opt(list(nonEmpty())),
  props: def(list(PropSchemaZ), []),
  cssMapping: opt(CssMappingZ),
});

const TypographyStyleZ = z.object({ label: nonEmpty(), snippet: nonEmpty(), description: opt(text()) });

const BuildZ = z.object({
  entry: nonEmpty(),
  entrySource: opt(nonEmpty()),
  framework: z.enum(['react', 'vue']),
  frame: opt(nonEmpty()),
  frameSource: opt(nonEmpty()),
  frameLanguage: opt(z.enum(['tsx', 'jsx', 'vue'])),
  frameInstall: opt(nonEmpty()),
  frameInstallSource: opt(nonEmpty()),
  plugins: opt(nonEmpty()),
  pluginsSource: opt(nonEmpty()),
  extraPackages: opt(nonEmptyTextMap()),
});

const InstallZ = z.object({
  installCwd: opt(text()),
  installCommand: opt(text()),
  workspaceBuildCommand: opt(text()),
  packageManager: opt(z.enum(['npm', 'pnpm', 'yarn', 'bun'])),
  skipInstall: opt(z.boolean()),
  runInstallScripts: opt(z.boolean()),
  registry: opt(z.record(z.string(), text())),
});

export const DesignSystemYamlZ = z.object({
  name: opt(nonEmpty()),
  docs: opt(text()),
  source: SourceZ,
  scope: def(list(nonEmpty()), []),
  vueVersion: opt(text()),
  build: opt(BuildZ),
  install: opt(InstallZ),
  aliases: opt(list(z.object({ name: text(), path: opt(text()), source: opt(text()) }))),
  resolveConditions: opt(list(text())),
  scssShared: opt(z.union([text(), list(text())])),
  scssLoadPaths: opt(list(text())),
  defines: opt(list(z.object({ key: text(), value: text() }))),
  cssEngine: opt(text()),
  pandaConfig: opt(text()),
  scopeNamespace: opt(nonEmpty()),
  additionalModules: def(list(AdditionalModuleInputZ), []),
  peers: def(list(PeerZ), []),
  providers: def(list(ProviderZ), []),
  themeModes: def(list(z.enum(['light', 'dark'])), []),
  styleCache: def(StyleCacheZ, { kind: 'none' }),
  stylesheets: def(list(nonEmpty()), []),
  fonts: def(list(FontZ), []),
  assets: def(list(AssetZ), []),
  globalCss: def(text(), ''),
  shadcnTheme: def(ShadcnThemeZ, { light: {}, dark: {} }),
  tailwind: def(TailwindZ, {}),
  tokens: def(TokensZ, {}),
  components: def(list(ComponentZ), []),
  fallbackProps: def(list(PropSchemaZ), []),
  typography: def(list(TypographyStyleZ), []),
});

// { doc } or { errors: [{ path, message }] }
export function parseDesignSystemYaml(source) {
  let value;
  try {
    value = parseYaml(source);
  } catch (error) {
    return { errors: [{ path: '', message: `YAML parse error: ${error?.message ?? String(error)}` }] };
  }
  if (value === undefined || value === null) return { errors: [{ path: '', message: 'Document is empty' }] };
  const result = z.safeParse(DesignSystemYamlZ, value);
  if (result.success) return { doc: result.data };
  return { errors: result.error.issues.map((issue) => ({ path: issue.path.join('.'), message: issue.message })) };
}
