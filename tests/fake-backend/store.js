'use strict';
// The local backend's data folder: one state file for accounts, the directory
// and project bodies, and one file per update-log row. Every file is written
// atomically (temporary sibling, fsync, rename, fsync of the folder), so a
// crash leaves the old or the new version, never a torn one. Anything that
// does not read back as ours stops the start with an error naming the file:
// the folder is never silently reset.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const FORMAT = 'vellumtide-local-backend';
const VERSION = 1;
const STATE_FILE = 'state.json';
const UPDATES_DIR = 'updates';
const LOCK_FILE = 'lock';
const ROW_FILE = /^yu_[0-9a-z]{6,}\.json$/;
const TEMP_PREFIX = '.tmp-';
// Files we wrote ourselves; a bigger one was not written by us.
const MAX_STATE_BYTES = 256 * 1024 * 1024;
const MAX_ROW_BYTES = 64 * 1024 * 1024;

class DataError extends Error {}

function defaultDataDir(env = process.env) {
  const base = env.XDG_DATA_HOME && path.isAbsolute(env.XDG_DATA_HOME)
    ? env.XDG_DATA_HOME
    : path.join(env.HOME ?? require('node:os').homedir(), '.local', 'share');
  return path.join(base, 'vellumtide', 'local-backend');
}

function fsyncDir(dir) {
  const fd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

function writeAtomic(file, text) {
  const dir = path.dirname(file);
  const temp = path.join(dir, `${TEMP_PREFIX}${path.basename(file)}-${process.pid}-${crypto.randomBytes(4).toString('hex')}`);
  const fd = fs.openSync(temp, 'wx', 0o600);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } catch (e) {
    fs.closeSync(fd);
    fs.rmSync(temp, { force: true });
    throw e;
  }
  fs.closeSync(fd);
  fs.renameSync(temp, file);
  fsyncDir(dir);
}

// A JSON file of ours: bounded, parsed, the right format and version.
function readOurs(file, limit) {
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
  let text;
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new DataError(`${file}: not a regular file`);
    const size = stat.size;
    if (size > limit) throw new DataError(`${file}: ${size} bytes, more than a local-backend file holds`);
    text = fs.readFileSync(fd, 'utf8');
  } finally {
    fs.closeSync(fd);
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    throw new DataError(`${file}: not a local-backend data file (${e.message}); it is torn or was edited by hand`);
  }
  if (value === null || typeof value !== 'object' || value.format !== FORMAT) {
    throw new DataError(`${file}: not a local-backend data file (no "format": "${FORMAT}")`);
  }
  if (value.version !== VERSION) {
    throw new DataError(`${file}: data format version ${JSON.stringify(value.version)}, this local backend reads ${VERSION}`);
  }
  return value;
}

function requireField(file, row, key, type) {
  if (typeof row[key] !== type) throw new DataError(`${file}: "${key}" must be a ${type}`);
  return row[key];
}

function readRow(file) {
  const row = readOurs(file, MAX_ROW_BYTES);
  const id = requireField(file, row, '_id', 'string');
  if (`${id}.json` !== path.basename(file)) throw new DataError(`${file}: holds row ${id}`);
  const base64 = requireField(file, row, 'bytes', 'string');
  const bytes = Buffer.from(base64, 'base64');
  if (bytes.toString('base64') !== base64) throw new DataError(`${file}: "bytes" is not canonical base64`);
  for (const key of ['statesCount', 'transitionsCount']) {
    if (row[key] !== null && !Number.isInteger(row[key])) throw new DataError(`${file}: "${key}" must be a count or null`);
  }
  return {
    _id: id,
    _creationTime: requireField(file, row, '_creationTime', 'number'),
    projectId: requireField(file, row, 'projectId', 'string'),
    clientId: requireField(file, row, 'clientId', 'string'),
    kind: requireField(file, row, 'kind', 'string'),
    bytes,
    statesCount: row.statesCount,
    transitionsCount: row.transitionsCount,
  };
}

// Takes the folder for this process: a second backend on the same data
// would overwrite the first one's writes. A lock left by a dead process is
// taken over.
function lock(dir) {
  const file = path.join(dir, LOCK_FILE);
  for (let attempt = 0; attempt < 2; ++attempt) {
    try {
      const fd = fs.openSync(file, 'wx', 0o600);
      fs.writeSync(fd, `${process.pid}\n`);
      fs.closeSync(fd);
      return file;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
    const pid = Number.parseInt(fs.readFileSync(file, 'utf8'), 10);
    let alive = false;
    if (Number.isInteger(pid) && pid > 0 && pid !== process.pid) {
      try {
        process.kill(pid, 0);
        alive = true;
      } catch (e) {
        alive = e.code === 'EPERM';
      }
    }
    if (alive) throw new DataError(`${dir} is in use by another local backend (process ${pid}, ${file})`);
    fs.rmSync(file, { force: true });
  }
  throw new DataError(`${dir}: could not take ${file}`);
}

class Store {
  constructor(dir) {
    this.dir = dir;
    this.updatesDir = path.join(dir, UPDATES_DIR);
    this.stateFile = path.join(dir, STATE_FILE);
    this.lastState = null;
    this.lockFile = null;
  }

  // Reads what the folder holds: {state: object|null, rows: [...]}, rows in
  // creation order. Checks everything before changing anything.
  load() {
    const dir = this.dir;
    if (fs.existsSync(dir)) {
      if (!fs.statSync(dir).isDirectory()) throw new DataError(`${dir} is not a folder`);
      try {
        fs.accessSync(dir, fs.constants.R_OK | fs.constants.W_OK | fs.constants.X_OK);
      } catch {
        throw new DataError(`data folder ${dir} is not writable`);
      }
    }
    const entries = fs.existsSync(dir) ? fs.readdirSync(dir) : [];
    const known = new Set([STATE_FILE, UPDATES_DIR, LOCK_FILE]);
    const stray = entries.filter((name) => !known.has(name) && !name.startsWith(TEMP_PREFIX));
    if (!entries.includes(STATE_FILE)) {
      // An empty updates folder is what a first start that stopped early leaves.
      if (entries.includes(UPDATES_DIR) && fs.readdirSync(this.updatesDir).some((n) => !n.startsWith(TEMP_PREFIX))) {
        throw new DataError(`${this.stateFile} is missing, but ${this.updatesDir} holds update logs`);
      }
      if (stray.length > 0) {
        throw new DataError(`${dir} holds other files (${path.join(dir, stray[0])}); give the local backend an empty folder with --data`);
      }
      return { state: null, rows: [] };
    }
    if (stray.length > 0) throw new DataError(`${path.join(dir, stray[0])}: not a local-backend data file`);
    const state = readOurs(this.stateFile, MAX_STATE_BYTES);
    const rows = [];
    if (fs.existsSync(this.updatesDir)) {
      for (const name of fs.readdirSync(this.updatesDir)) {
        if (name.startsWith(TEMP_PREFIX)) continue;
        const file = path.join(this.updatesDir, name);
        if (!ROW_FILE.test(name)) throw new DataError(`${file}: not a local-backend data file`);
        rows.push(readRow(file));
      }
    }
    // Row ids count up in append order.
    rows.sort((a, b) => a._id.length - b._id.length || (a._id < b._id ? -1 : a._id > b._id ? 1 : 0));
    this.lastState = JSON.stringify(state);
    return { state, rows };
  }

  // Creates the folder if needed, takes the lock and removes temporary files
  // an interrupted write left.
  open() {
    fs.mkdirSync(this.updatesDir, { recursive: true, mode: 0o700 });
    this.lockFile = lock(this.dir);
    for (const dir of [this.dir, this.updatesDir]) {
      for (const name of fs.readdirSync(dir)) {
        if (name.startsWith(TEMP_PREFIX)) fs.rmSync(path.join(dir, name), { force: true });
      }
    }
  }

  close() {
    if (this.lockFile) fs.rmSync(this.lockFile, { force: true });
    this.lockFile = null;
  }

  // Writes the state file when its content changed.
  saveState(state) {
    const text = JSON.stringify({ format: FORMAT, version: VERSION, ...state });
    if (text === this.lastState) return;
    writeAtomic(this.stateFile, text);
    this.lastState = text;
  }

  appendRow(row) {
    const file = path.join(this.updatesDir, `${row._id}.json`);
    const text = JSON.stringify({
      format: FORMAT,
      version: VERSION,
      _id: row._id,
      _creationTime: row._creationTime,
      projectId: row.projectId,
      clientId: row.clientId,
      kind: row.kind,
      statesCount: row.statesCount,
      transitionsCount: row.transitionsCount,
      bytes: Buffer.from(row.bytes).toString('base64'),
    });
    writeAtomic(file, text);
  }
}

module.exports = { Store, DataError, defaultDataDir };
