// The export names of the peer modules the canvas pins, generated once by
// tools/gen-peer-exports.mjs from the pinned releases.
import PEER_EXPORTS_DATA from './peer_exports_data.json' with { type: 'json' };

export const PEER_EXPORTS = new Map(Object.entries(PEER_EXPORTS_DATA).map(([key, names]) => [key, new Set(names)]));

// For the external imports (sorted) whose loadFatal is `loadFatal`.
export function missingExports(externalImports, overridden, loadFatal) {
  const missing = [];
  for (const entry of externalImports) {
    if (entry.loadFatal !== loadFatal || overridden.has(entry.module)) continue;
    const exported = PEER_EXPORTS.get(entry.module);
    if (!exported) continue;
    for (const name of entry.names) if (name !== '*' && !exported.has(name)) missing.push({ module: entry.module, name });
  }
  return missing;
}
