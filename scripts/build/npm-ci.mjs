// Installs one script project's locked dependencies, then touches the stamp
// the build tracks. `npm ci` runs only when node_modules is older than the
// lockfile (scripts/install-deps.sh may have just installed it), so a build
// without network works once the dependencies are in place.
//
//   node npm-ci.mjs <project dir> <stamp file>
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const [project, stamp] = process.argv.slice(2);
if (!project || !stamp) {
  process.stderr.write('usage: npm-ci.mjs <project dir> <stamp file>\n');
  process.exit(2);
}

const lockPath = join(project, 'package-lock.json');
const lock = JSON.parse(readFileSync(lockPath, 'utf8'));
const hasDependencies = Object.keys(lock.packages ?? {}).some((key) => key !== '');
const installed = join(project, 'node_modules', '.package-lock.json');
const upToDate = existsSync(installed) && statSync(installed).mtimeMs >= statSync(lockPath).mtimeMs;

if (hasDependencies && !upToDate) {
  // Install scripts stay off: esbuild finds its binary in its platform
  // package, and nothing else here needs one.
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  const run = spawnSync(npm, ['ci', '--ignore-scripts', '--no-audit', '--no-fund', '--loglevel=error'], {
    cwd: project,
    stdio: 'inherit',
  });
  if (run.status !== 0) {
    process.stderr.write(`npm ci failed in ${project}\n`);
    process.exit(1);
  }
}

mkdirSync(dirname(stamp), { recursive: true });
writeFileSync(stamp, '');
