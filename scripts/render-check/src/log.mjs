// Log lines and the optional error reporter. Warnings and errors go to
// standard error, the rest to standard output; the run writes only
// warnings, so standard output keeps its one report line.
import { stderr, stdout } from 'node:process';
import { captureException, createStackParser, createTransport, nodeStackLineParser, ServerRuntimeClient, setCurrentClient } from '@sentry/core';

function fieldText(value) {
  if (Array.isArray(value)) return value.join(',');
  if (typeof value === 'string') return JSON.stringify(value);
  return String(value);
}

export function logLine(level, message, fields = {}) {
  const parts = [level.toUpperCase().padEnd(5), new Date().toISOString()];
  for (const [key, value] of Object.entries(fields)) parts.push(`${key}=${fieldText(value)}`);
  parts.push(message);
  const line = `${parts.join(' ')}\n`;
  if (level === 'warn' || level === 'error') stderr.write(line);
  else stdout.write(line);
}

export const warn = (message, fields) => logLine('warn', message, fields);

let reporter = null;

// Active only when WORKER_ERROR_DSN is set, which the program never does
// (it starts the script without that variable).
export function initReporter(env) {
  const dsn = env.WORKER_ERROR_DSN;
  if (!dsn) return;
  reporter = new ServerRuntimeClient({
    dsn,
    integrations: [],
    stackParser: createStackParser(nodeStackLineParser()),
    transport: (options) =>
      createTransport(options, async (request) => {
        const response = await fetch(options.url, { method: 'POST', body: request.body });
        return { statusCode: response.status };
      }),
  });
  setCurrentClient(reporter);
  reporter.init();
}

export async function reportCrash(error) {
  if (!reporter) return;
  captureException(error);
  await reporter.flush(2000).catch(() => {});
}
