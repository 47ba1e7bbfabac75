// Phase "resolver": load the design system's modules from the CDN (through
// the loader) and check every name the document takes from them.
import { CDN_BASE, CDN_HOST } from './cdn.mjs';
import { REACT_PEERS } from './peers.mjs';

const RESOLVE_ERROR_HINTS = [
  {
    pattern: /doesn't provide an export named:\s*['"]?([\w$]+)['"]?/,
    title: (m) => `${CDN_HOST} can't see a named export for \`${m[1]}\` on one of your transitive dependencies.`,
    suggestion: (m) =>
      'This is the CJS→ESM conversion gap where dynamic re-exports are invisible to static analysis. Add the ' +
      'owning package to `source.external` in your YAML, then register an importmap entry for it in `index.html` ' +
      `with \`?exports=${m[1]}\` appended — ${CDN_HOST} will synthesize the named export from the default. (See ` +
      '`convex/builtin/antDesign` for a working example.)',
  },
  {
    pattern: /Named exports? not found in[^:]+:\s*(.+)$/,
    title: (m) => `The package you loaded doesn't export \`${m[1].trim()}\`.`,
    suggestion: () =>
      "Check the name against the package's public API. If the name only exists on the default export, try " +
      '`scope: ["default as <Name>"]` to alias the default.',
  },
  {
    pattern: /\b404\b|Not Found/,
    title: () => `${CDN_HOST} returned 404 for a package URL.`,
    suggestion: () =>
      "Check `source.version` against what's published on npm. If a transitive dep is the issue, pin its version " +
      'via `source.deps: { "<pkg>": "<range>" }`.',
  },
  {
    pattern: /Failed to fetch|NetworkError|ERR_NETWORK/i,
    title: () => `Network error reaching ${CDN_HOST}.`,
    suggestion: () => `Retry, or check connectivity to ${CDN_BASE}.`,
  },
  {
    pattern:
      /Invalid hook call|Cannot read propert(?:y|ies) of null \(reading 'use(?:State|Reducer|Effect|Context|Ref|Memo|Callback)'\)/i,
    title: () => 'The loaded bundle appears to have its own copy of React.',
    suggestion: () =>
      "Mark `react` and `react-dom` as externals in the bundle's build config so the iframe importmap resolves " +
      "both sides to the same singleton. For Vite library mode that's `build.rollupOptions.external: [\"react\", " +
      '"react-dom", "react/jsx-runtime"]`. Same trick we use for emotion / antd-cssinjs — without it, hooks see a ' +
      'different dispatcher and crash.',
  },
];

export function resolverErrorToValidationError(error) {
  const message = error instanceof Error ? error.message : String(error);
  const entry = { path: '', message };
  for (const hint of RESOLVE_ERROR_HINTS) {
    const match = hint.pattern.exec(message);
    if (!match) continue;
    entry.hintTitle = hint.title(match);
    entry.hintSuggestion = hint.suggestion(match);
    break;
  }
  return entry;
}

export function computeBaseExternals(doc) {
  const externals = REACT_PEERS.filter((peer) => peer.externalSpec).map((peer) => peer.externalSpec);
  for (const peer of doc.peers ?? []) if (!externals.includes(peer.specifier)) externals.push(peer.specifier);
  return externals;
}

export function buildModuleUrl(module, externals) {
  const query = new URLSearchParams();
  query.set('external', externals.join(','));
  const deps = Object.entries(module.deps ?? {});
  if (deps.length > 0) query.set('deps', deps.map(([name, version]) => `${name}@${version}`).join(','));
  return `${CDN_BASE}/${module.npm}@${module.version}${module.subpath ?? ''}?${query.toString()}`;
}

const label = (module) => `${module.npm}@${module.version}${module.subpath ?? ''}`;

async function dynamicEsmImport(url, moduleLabel) {
  try {
    return await import(url);
  } catch (error) {
    const messages = [];
    let cause = error;
    while (cause !== undefined && cause !== null) {
      if (!(cause instanceof Error)) {
        messages.push(String(cause));
        break;
      }
      messages.push(cause.message);
      cause = cause.cause;
    }
    const text = messages.join(' — caused by: ') || 'unknown error';
    throw new Error(`Failed to load ${moduleLabel}. ${text}`);
  }
}

const ALIAS_ENTRY = /^([\w$]+)\s+as\s+([A-Za-z_$][\w$]*)$/;

function buildScope(namespace, entries, moduleLabel) {
  const missing = entries.filter((entry) => !(( ALIAS_ENTRY.exec(entry)?.[1] ?? entry) in namespace));
  if (missing.length === 1) throw new Error(`Named export not found in ${moduleLabel}: ${missing[0]}`);
  if (missing.length > 1) throw new Error(`Named exports not found in ${moduleLabel}: ${missing.join(', ')}`);
}

function validateProviders(namespace, providers, moduleLabel) {
  for (const provider of providers) {
    if (!(provider.import in namespace)) throw new Error(`Provider import "${provider.import}" not found in ${moduleLabel}`);
    for (const sibling of provider.siblings ?? [])
      if (!(sibling.import in namespace))
        throw new Error(`Provider sibling "${sibling.import}" not found in ${moduleLabel}`);
  }
}

export async function validateResolver(doc) {
  const base = computeBaseExternals(doc);
  if (doc.source.kind === 'npm') {
    const source = doc.source;
    const namespace = await dynamicEsmImport(buildModuleUrl(source, [...base, ...source.external]), label(source));
    buildScope(namespace, doc.scope, label(source));
    validateProviders(namespace, doc.providers, label(source));
  }
  for (const module of doc.additionalModules) {
    const namespace = await dynamicEsmImport(buildModuleUrl(module, [...base, ...module.external]), label(module));
    buildScope(namespace, module.scope, label(module));
  }
}
