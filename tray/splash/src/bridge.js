// The page's one way to the app: a command through the shell's page-to-app
// bridge, answered by a promise (the command's answer, or its failure). The
// shell defines the wrapper before the page's scripts run.
export function invokeCommand(command, args = {}) {
  const bridge = globalThis.__VELLUMTIDE__;
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject(new Error('the app bridge is not available'));
  }
  return bridge.invoke(command, args);
}
