// The bundle load check: parses a built bundle's entry and the chunks it
// reaches through relative imports, without running any of them, and
// reports the globals they read that nothing defines and the names they
// import from the canvas's pinned peers that those peers do not export.
// One JSON line on standard output; exit 0 nothing fatal, 1 something
// fatal, 2 no report (bad arguments or envelope).
import { argv, stdout } from 'node:process';
import { fail, parseStdinJsonArgs, readAllStdin } from '../../shared/stdin_json.mjs';
import { scanFreeIdentifiers } from './scan.mjs';
import { missingExports } from './peer_exports.mjs';

const strings = (value) => (Array.isArray(value) ? value.filter((item) => typeof item === 'string') : []);

async function main() {
  parseStdinJsonArgs(argv.slice(2), 'bundle-load-check');
  let input;
  try {
    input = JSON.parse(await readAllStdin());
  } catch (error) {
    fail(`could not parse stdin as JSON: ${error?.message ?? String(error)}`);
  }
  if (input === null || typeof input !== 'object' || typeof input.entryJs !== 'string' || input.entryJs === '')
    fail('input.entryJs must be a non-empty string');

  const scan = await scanFreeIdentifiers(input.entryJs, strings(input.defineKeys));
  const overridden = new Set(strings(input.overriddenSpecifiers));
  const fatalIdentifiers = scan.free.filter((item) => item.loadFatal);
  const fatalMissingExports = missingExports(scan.externalImports, overridden, true);
  const report = {
    ok: fatalIdentifiers.length === 0 && fatalMissingExports.length === 0,
    fatalIdentifiers,
    fatalMissingExports,
    warnIdentifiers: scan.free.filter((item) => !item.loadFatal && item.moduleScope),
    warnMissingExports: missingExports(scan.externalImports, overridden, false),
    otherFree: scan.free.filter((item) => !item.moduleScope),
    guardedOnly: scan.guardedOnly,
    externalImports: scan.externalImports,
    chunksScanned: scan.chunksScanned,
    missingChunks: scan.missingChunks,
    durationMs: scan.durationMs,
  };
  if (scan.skipped) report.skipped = scan.skipped;
  stdout.write(`${JSON.stringify(report)}\n`);
  process.exitCode = report.ok ? 0 : 1;
}

main();
