// The command line every embedded checker takes: `--stdin-json` required,
// `--help` or `-h` for the usage line, `--warm-compile-cache` to load the
// script and exit (its compile cache is written then); and its one JSON
// envelope on standard input. A usage or input error is one line on standard error and
// exit 2, with nothing on standard output.
import { exit, stderr, stdin } from 'node:process';

export function fail(line) {
  stderr.write(`${line}\n`);
  exit(2);
}

// `name`: the usage line's; `missing`: the line without `--stdin-json`.
export function parseStdinJsonArgs(args, name, missing = `${name} requires --stdin-json`) {
  let stdinJson = false;
  for (const arg of args) {
    if (arg === '--stdin-json') stdinJson = true;
    else if (arg === '--warm-compile-cache') exit(0);
    else if (arg === '--help' || arg === '-h') {
      stderr.write(`Usage: ${name} --stdin-json\n`);
      exit(0);
    } else fail(`unknown arg ${JSON.stringify(arg)}`);
  }
  if (!stdinJson) fail(missing);
}

// The whole of standard input as UTF-8; past `maxBytes` it throws.
export async function readAllStdin(maxBytes = Infinity) {
  const chunks = [];
  let size = 0;
  for await (const chunk of stdin) {
    size += chunk.length;
    if (size > maxBytes) throw new Error(`envelope exceeds ${maxBytes} bytes`);
    chunks.push(chunk);
  }
  return Buffer.concat(chunks).toString('utf8');
}
