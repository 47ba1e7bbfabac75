// The public ESM module CDN, a setting of the build (scripts/build/build.mjs
// reads it from core/base/build_settings.hpp). Only a test build lets the
// environment point it at a loopback server.
/* global __VT_CDN_BASE__, __VT_TEST_BUILD__ */
const compiled = typeof __VT_CDN_BASE__ === 'string' ? __VT_CDN_BASE__ : 'https://esm.sh';
const testOverride =
  typeof __VT_TEST_BUILD__ !== 'undefined' && __VT_TEST_BUILD__ ? process.env.VELLUMTIDE_TEST_CDN_BASE : undefined;

// The https origin, no trailing "/".
export const CDN_BASE = testOverride || compiled;
export const CDN_HOST = new URL(CDN_BASE).host;
