// The state validator: one JSON envelope on standard input, one report line
// on standard output. Exit 0 no findings, 1 findings, 2 the checker failed
// (one line on standard error, nothing on standard output).
import { fail, parseStdinJsonArgs, readAllStdin } from '../../shared/stdin_json.mjs';
import { checkState } from './check.mjs';

// The envelope is one state's source and a few name lists.
const MAX_INPUT_BYTES = 32 * 1024 * 1024;

async function readEnvelope() {
  const envelope = JSON.parse(await readAllStdin(MAX_INPUT_BYTES));
  if (envelope === null || typeof envelope !== 'object' || typeof envelope.code !== 'string')
    throw new Error('envelope must contain `code: string`');
  return envelope;
}

async function main() {
  parseStdinJsonArgs(process.argv.slice(2), 'state-validator', 'must pass --stdin-json');
  let envelope;
  try {
    envelope = await readEnvelope();
  } catch (error) {
    fail(`failed to read input: ${error?.message ?? error}`);
  }
  let report;
  try {
    report = checkState(envelope);
  } catch (error) {
    fail(`state-validator crashed: ${error?.stack ?? error?.message ?? error}`);
  }
  process.stdout.write(`${JSON.stringify(report)}\n`);
  process.exitCode = report.errors.length === 0 ? 0 : 1;
}

main();
