// The globals a bundle may read that a browser (window or worker) or the
// language itself defines, from the `globals` package of the caller's own
// project: the bundle load check counts reads of anything else as
// undefined, the render check forwards these from its DOM window.
export function platformGlobalNames(globals) {
  return new Set([
    ...Object.keys(globals.browser),
    ...Object.keys(globals.worker),
    ...Object.keys(globals.es2026 ?? globals.es2021),
    'process',
    'hasOwnProperty',
    'isPrototypeOf',
    'propertyIsEnumerable',
    'toString',
    'valueOf',
  ]);
}
