// The design-system validator: the YAML from a JSON envelope on standard
// input (or a file), one report line on standard output. Exit 0 passed,
// 1 failed, 2 the checker itself failed (nothing on standard output).
import { readFileSync } from 'node:fs';
import { validateResolver, resolverErrorToValidationError } from './resolver.mjs';
import { parseDesignSystemYaml } from './schema.mjs';
import { selfReferentialTokenWarnings } from './tokens.mjs';

export const VALIDATOR_VERSION = '2.0.0';
const USAGE =
  'Usage: validator --file <path.yaml> [--skip-bundle-fetch]\n' + '       validator --stdin-json [--skip-bundle-fetch]\n';
// One design system's YAML and a flag.
const MAX_INPUT_BYTES = 32 * 1024 * 1024;

function fail(line) {
  process.stderr.write(`${line}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const args = { stdinJson: false, file: undefined, skipBundleFetch: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--stdin-json') args.stdinJson = true;
    else if (arg === '--file') {
      if (i + 1 < argv.length) args.file = argv[++i];
    } else if (arg === '--skip-bundle-fetch') args.skipBundleFetch = true;
    else if (arg === '--help' || arg === '-h') {
      process.stderr.write(USAGE);
      process.exit(0);
    } else fail(`unknown arg ${JSON.stringify(arg)}`);
  }
  return args;
}

async function readStdin() {
  const chunks = [];
  let size = 0;
  for await (const chunk of process.stdin) {
    size += chunk.length;
    if (size > MAX_INPUT_BYTES) throw new Error(`input exceeds ${MAX_INPUT_BYTES} bytes`);
    chunks.push(chunk);
  }
  return Buffer.concat(chunks).toString('utf8');
}

// { yaml, skipBundleFetch }
async function readInput(args) {
  if (args.stdinJson) {
    const envelope = JSON.parse(await readStdin());
    if (envelope === null || typeof envelope !== 'object' || typeof envelope.yaml !== 'string')
      throw new Error('stdin JSON envelope must be { "yaml": "<text>" }');
    const skip = typeof envelope.skipBundleFetch === 'boolean' ? envelope.skipBundleFetch : args.skipBundleFetch;
    return { yaml: envelope.yaml, skipBundleFetch: skip };
  }
  return { yaml: readFileSync(args.file, 'utf8'), skipBundleFetch: args.skipBundleFetch };
}

function report(ok, phase, errors, warnings, started, yaml) {
  return {
    ok,
    phase,
    errors,
    warnings,
    meta: { validatorVersion: VALIDATOR_VERSION, durationMs: Math.round(performance.now() - started), yamlBytes: yaml.length },
  };
}

export async function validateDesignSystem(yaml, options) {
  const started = performance.now();
  const parsed = parseDesignSystemYaml(yaml);
  if (parsed.errors) return report(false, 'yaml', parsed.errors, [], started, yaml);
  const warnings = selfReferentialTokenWarnings(parsed.doc);
  if (options.skipBundleFetch) return report(true, 'none', [], warnings, started, yaml);
  try {
    await validateResolver(parsed.doc);
  } catch (error) {
    return report(false, 'resolver', [resolverErrorToValidationError(error)], warnings, started, yaml);
  }
  return report(true, 'none', [], warnings, started, yaml);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (!args.stdinJson && args.file === undefined) fail('must pass --file <path> or --stdin-json');
  let input;
  try {
    input = await readInput(args);
  } catch (error) {
    fail(`failed to read input: ${error?.message ?? String(error)}`);
  }
  let result;
  try {
    result = await validateDesignSystem(input.yaml, { skipBundleFetch: input.skipBundleFetch });
  } catch (error) {
    fail(`validator crashed: ${error instanceof Error ? (error.stack ?? error.message) : String(error)}`);
  }
  process.stdout.write(`${JSON.stringify(result)}\n`);
  process.exitCode = result.ok ? 0 : 1;
}

main();
