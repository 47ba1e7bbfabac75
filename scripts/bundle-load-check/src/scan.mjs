// One scan of a bundle: the entry and every chunk reached through relative
// imports, static ones first (they load with the entry), lazy ones after.
import { parse } from '@babel/parser';
import traverseModule from '@babel/traverse';
import globals from 'globals';
import { platformGlobalNames } from '../../shared/platform_globals.mjs';
import { readFile } from 'node:fs/promises';
import { dirname, resolve } from 'node:path';
import { stderr } from 'node:process';

const traverse = traverseModule.default ?? traverseModule;

const MAX_CHUNKS = 400;
const MAX_TOTAL_BYTES = 64 * 1024 * 1024;
const GUARD_ANCESTOR_LIMIT = 8;
const GLOBAL_OBJECT_NAMES = new Set(['window', 'globalThis', 'self', 'global']);

export const PLATFORM_GLOBALS = platformGlobalNames(globals);
const WRAPPER_NAMES = new Set(['define', 'exports', 'module', 'require', 'arguments', '__dirname', '__filename']);

const FUNCTION_TYPES = new Set(['FunctionDeclaration', 'FunctionExpression', 'ArrowFunctionExpression']);
const NOT_EVALUATED_TYPES = new Set([
  ...FUNCTION_TYPES,
  'ObjectMethod', 'ClassMethod', 'ClassPrivateMethod', 'ClassProperty', 'ClassPrivateProperty', 'StaticBlock',
]);
const LOOP_TYPES = new Set(['ForStatement', 'ForInStatement', 'ForOfStatement', 'WhileStatement', 'DoWhileStatement']);
const NOT_CHILDREN = new Set(['type', 'start', 'end', 'loc', 'range', 'extra', 'leadingComments', 'trailingComments', 'innerComments']);

function warn(message, fields) {
  stderr.write(fields ? `${message} ${JSON.stringify(fields)}\n` : `${message}\n`);
}

function isTypeofTest(node, name) {
  if (node.type === 'UnaryExpression' && node.operator === 'typeof')
    return node.argument.type === 'Identifier' && node.argument.name === name;
  return (
    node.type === 'BinaryExpression' &&
    node.operator === 'in' &&
    node.left.type === 'StringLiteral' &&
    node.left.value === name &&
    node.right.type === 'Identifier' &&
    GLOBAL_OBJECT_NAMES.has(node.right.name)
  );
}

// Iterative: a hostile bundle can nest deeper than the stack.
function testsTypeof(root, name) {
  const pending = [root];
  while (pending.length > 0) {
    const node = pending.pop();
    if (isTypeofTest(node, name)) return true;
    for (const key of Object.keys(node)) {
      if (NOT_CHILDREN.has(key)) continue;
      const value = node[key];
      if (Array.isArray(value)) {
        for (const item of value) if (item && typeof item.type === 'string') pending.push(item);
      } else if (value && typeof value.type === 'string') pending.push(value);
    }
  }
  return false;
}

function isTypeofGuarded(path, name) {
  if (path.parentPath?.node.type === 'UnaryExpression' && path.parentPath.node.operator === 'typeof') return true;
  let child = path;
  let ancestor = path.parentPath;
  for (let i = 0; ancestor && i < GUARD_ANCESTOR_LIMIT; i++, child = ancestor, ancestor = ancestor.parentPath) {
    const node = ancestor.node;
    if (FUNCTION_TYPES.has(node.type) || node.type === 'Program') return false;
    if ((node.type === 'ConditionalExpression' || node.type === 'IfStatement') && child.key !== 'test') {
      if (testsTypeof(node.test, name)) return true;
    } else if (node.type === 'LogicalExpression' && child.key === 'right') {
      if (testsTypeof(node.left, name)) return true;
    }
  }
  return false;
}

function isModuleScopeEvaluated(path) {
  let child = path;
  for (let ancestor = path.parentPath; ancestor; child = ancestor, ancestor = ancestor.parentPath) {
    const node = ancestor.node;
    const key = child.key;
    // A child held in a list reports its index as key; its list is listKey.
    const field = typeof key === 'number' ? child.listKey : key;
    if (NOT_EVALUATED_TYPES.has(node.type)) return false;
    if ((node.type === 'ConditionalExpression' || node.type === 'IfStatement') && field !== 'test') return false;
    if (node.type === 'LogicalExpression' && field === 'right') return false;
    if (node.type === 'AssignmentExpression' && ['&&=', '||=', '??='].includes(node.operator) && field === 'right')
      return false;
    if (node.type === 'SwitchCase' && field !== 'test') return false;
    if (node.type === 'CatchClause') return false;
    if (LOOP_TYPES.has(node.type) && field === 'body') return false;
    if (node.type === 'Program') return true;
  }
  return false;
}

const isRelative = (specifier) => specifier.startsWith('./') || specifier.startsWith('../');

class Scan {
  constructor(defineKeys) {
    this.defineKeys = new Set(defineKeys);
    this.seen = new Map();
    this.externals = new Map();
    this.selfAssigned = new Set();
    this.visited = new Set();
    this.staticQueue = [];
    this.dynamicQueue = [];
    this.bytesRead = 0;
    this.chunksScanned = 0;
    this.missingChunks = 0;
    this.started = performance.now();
  }

  noteExternal(specifier, names, loadedWithEntry) {
    if (isRelative(specifier)) return;
    let entry = this.externals.get(specifier);
    if (!entry) {
      entry = { names: new Set(), loadFatal: false };
      this.externals.set(specifier, entry);
    }
    for (const name of names) entry.names.add(name);
    if (loadedWithEntry) entry.loadFatal = true;
  }

  recordRead(name, guarded, moduleScope, loadedWithEntry) {
    let counters = this.seen.get(name);
    if (!counters) {
      counters = { unguarded: 0, moduleScope: false, loadFatal: false };
      this.seen.set(name, counters);
    }
    if (guarded) return;
    counters.unguarded += 1;
    if (moduleScope) {
      counters.moduleScope = true;
      if (loadedWithEntry) counters.loadFatal = true;
    }
  }

  walk(ast, chunkPath, loadedWithEntry) {
    const scan = this;
    const staticTarget = loadedWithEntry ? this.staticQueue : this.dynamicQueue;
    const follow = (specifier, queue) => {
      if (isRelative(specifier)) queue.push(resolve(dirname(chunkPath), specifier));
    };
    traverse(ast, {
      ReferencedIdentifier(path) {
        const name = path.node.name;
        if (!name || path.scope.hasBinding(name, true)) return;
        if (path.node.type === 'JSXIdentifier') return;
        scan.recordRead(name, isTypeofGuarded(path, name), isModuleScopeEvaluated(path), loadedWithEntry);
      },
      AssignmentExpression(path) {
        const left = path.node.left;
        if (left.type !== 'MemberExpression') return;
        if (!left.computed && left.property.type === 'Identifier') scan.selfAssigned.add(left.property.name);
        else if (left.computed && left.property.type === 'StringLiteral') scan.selfAssigned.add(left.property.value);
      },
      ImportDeclaration(path) {
        const source = path.node.source.value;
        follow(source, staticTarget);
        const names = path.node.specifiers.map((specifier) => {
          if (specifier.type === 'ImportDefaultSpecifier') return 'default';
          if (specifier.type === 'ImportNamespaceSpecifier') return '*';
          return specifier.imported.type === 'Identifier' ? specifier.imported.name : specifier.imported.value;
        });
        scan.noteExternal(source, names, loadedWithEntry);
      },
      ExportNamedDeclaration(path) {
        if (!path.node.source) return;
        const source = path.node.source.value;
        follow(source, staticTarget);
        const names = path.node.specifiers.map((specifier) =>
          specifier.type === 'ExportSpecifier'
            ? specifier.local.type === 'Identifier'
              ? specifier.local.name
              : specifier.local.value
            : '*',
        );
        scan.noteExternal(source, names, loadedWithEntry);
      },
      ExportAllDeclaration(path) {
        const source = path.node.source.value;
        follow(source, staticTarget);
        scan.noteExternal(source, ['*'], loadedWithEntry);
      },
      CallExpression(path) {
        if (path.node.callee.type !== 'Import') return;
        const [first] = path.node.arguments;
        if (first?.type !== 'StringLiteral') return;
        follow(first.value, scan.dynamicQueue);
        scan.noteExternal(first.value, ['*'], loadedWithEntry);
      },
    });
  }

  empty(skipped) {
    return {
      free: [],
      guardedOnly: [],
      externalImports: [],
      chunksScanned: 0,
      missingChunks: 0,
      durationMs: Math.round(performance.now() - this.started),
      skipped,
    };
  }

  result() {
    const free = [];
    const guardedOnly = [];
    for (const [name, counters] of this.seen) {
      if (PLATFORM_GLOBALS.has(name) || WRAPPER_NAMES.has(name) || this.defineKeys.has(name)) continue;
      if (counters.unguarded === 0) {
        guardedOnly.push(name);
        continue;
      }
      const assigned = this.selfAssigned.has(name);
      free.push({
        name,
        count: counters.unguarded,
        moduleScope: assigned ? false : counters.moduleScope,
        loadFatal: assigned ? false : counters.loadFatal,
      });
    }
    free.sort((a, b) => b.count - a.count || a.name.localeCompare(b.name));
    guardedOnly.sort(codeUnitOrder);
    const externalImports = [...this.externals]
      .sort(([a], [b]) => a.localeCompare(b))
      .map(([module, entry]) => ({ module, names: [...entry.names].sort(codeUnitOrder), loadFatal: entry.loadFatal }));
    return {
      free,
      guardedOnly,
      externalImports,
      chunksScanned: this.chunksScanned,
      missingChunks: this.missingChunks,
      durationMs: Math.round(performance.now() - this.started),
    };
  }
}

function codeUnitOrder(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

export async function scanFreeIdentifiers(entryJs, defineKeys) {
  const scan = new Scan(defineKeys);
  const entry = resolve(entryJs);
  scan.staticQueue.push(entry);
  try {
    // Heads instead of shift(): a bundle can hold many thousands of imports.
    let staticHead = 0;
    let dynamicHead = 0;
    while (staticHead < scan.staticQueue.length || dynamicHead < scan.dynamicQueue.length) {
      const loadedWithEntry = staticHead < scan.staticQueue.length;
      const path = loadedWithEntry ? scan.staticQueue[staticHead++] : scan.dynamicQueue[dynamicHead++];
      if (scan.visited.has(path)) continue;
      scan.visited.add(path);
      if (scan.chunksScanned >= MAX_CHUNKS || scan.bytesRead >= MAX_TOTAL_BYTES) {
        warn('ds: free-identifier scan hit its cap — partial result', {
          chunksScanned: scan.chunksScanned,
          bytesRead: scan.bytesRead,
        });
        break;
      }
      let text;
      try {
        text = await readFile(path, 'utf8');
      } catch {
        if (path === entry) return scan.empty('no_bundle_emitted');
        scan.missingChunks += 1;
        continue;
      }
      scan.bytesRead += Buffer.byteLength(text);
      scan.chunksScanned += 1;
      const ast = parse(text, { sourceType: 'unambiguous', errorRecovery: true, plugins: ['importAttributes'] });
      scan.walk(ast, path, loadedWithEntry);
    }
  } catch (error) {
    warn('ds: free-identifier scan threw — treating as skipped', {
      error: error instanceof Error ? error.message : String(error),
    });
    return scan.empty('scan_failed');
  }
  return scan.result();
}
