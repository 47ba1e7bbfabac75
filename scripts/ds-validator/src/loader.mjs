// Module hooks that let the validator import its design system's modules
// by address from the ESM CDN. Only the CDN's origin is fetched: the YAML
// that names the modules is anyone's in the workspace, and an address
// elsewhere (a loopback service, a cloud metadata endpoint) must not be
// reachable through it.
import { CDN_BASE } from './cdn.mjs';

const FETCH_TIMEOUT_MS = 20_000;
const CDN_ORIGIN = new URL(CDN_BASE).origin;
// Fetched texts, for the life of this process; failures are not kept.
const SOURCE_CACHE = new Map();

const isHttp = (value) => value.startsWith('http://') || value.startsWith('https://');

export async function resolve(specifier, context, nextResolve) {
  if (isHttp(specifier)) return { url: specifier, format: 'module', shortCircuit: true };
  const parent = context.parentURL;
  if (parent && isHttp(parent)) {
    const relative = specifier.startsWith('/') || specifier.startsWith('./') || specifier.startsWith('../');
    const url = relative ? new URL(specifier, parent).href : `${new URL(parent).origin}/${specifier}`;
    return { url, format: 'module', shortCircuit: true };
  }
  return nextResolve(specifier, context);
}

const MAX_REDIRECTS = 10;

// Redirects are followed by hand, so that none leaves the CDN.
async function fetchText(url) {
  const signal = AbortSignal.timeout(FETCH_TIMEOUT_MS);
  let current = url;
  for (let hops = 0; ; hops++) {
    if (new URL(current).origin !== CDN_ORIGIN) throw new Error(`only ${CDN_ORIGIN} is fetched`);
    const response = await fetch(current, { redirect: 'manual', signal });
    const location = response.headers.get('location');
    if (response.status >= 300 && response.status < 400 && location && hops < MAX_REDIRECTS) {
      current = new URL(location, current).href;
      continue;
    }
    if (!response.ok) throw new Error(`Fetching ${url} failed: HTTP ${response.status}`);
    return response.text();
  }
}

export async function load(url, context, nextLoad) {
  if (!isHttp(url)) return nextLoad(url, context);
  let source = SOURCE_CACHE.get(url);
  if (source === undefined) {
    try {
      source = await fetchText(url);
    } catch (error) {
      throw new Error(`Failed to fetch ${url}: ${error?.message ?? String(error)}`);
    }
    SOURCE_CACHE.set(url, source);
  }
  return { format: 'module', source, shortCircuit: true };
}
