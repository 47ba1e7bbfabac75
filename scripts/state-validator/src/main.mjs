// The state validator: one JSON envelope on standard input, one report line
// on standard output. Exit 0 no findings, 1 findings, 2 the checker failed
// (one line on standard error, nothing on standard output).
import { checkState } from './check.mjs';

// The envelope is one state's source and a few name lists.
const MAX_INPUT_BYTES = 32 * 1024 * 1024;

function fail(line) {
  process.stderr.write(`${line}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  let stdinJson = false;
  for (const arg of argv) {
    if (arg === '--stdin-json') stdinJson = true;
    else if (arg === '--help' || arg === '-h') {
      process.stderr.write('Usage: state-validator --stdin-json\n');
      process.exit(0);
    } else fail(`unknown arg ${JSON.stringify(arg)}`);
  }
  if (!stdinJson) fail('must pass --stdin-json');
}

async function readEnvelope() {
  const chunks = [];
  let size = 0;
  for await (const chunk of process.stdin) {
    size += chunk.length;
    if (size > MAX_INPUT_BYTES) throw new Error(`envelope exceeds ${MAX_INPUT_BYTES} bytes`);
    chunks.push(chunk);
  }
  const envelope = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  if (envelope === null || typeof envelope !== 'object' || typeof envelope.code !== 'string')
    throw new Error('envelope must contain `code: string`');
  return envelope;
}

async function main() {
  parseArgs(process.argv.slice(2));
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
