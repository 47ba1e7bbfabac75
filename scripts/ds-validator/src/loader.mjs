// Placeholder until the module loader is written: a loader without hooks.
export {};
