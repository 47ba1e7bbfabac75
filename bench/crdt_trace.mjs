// The reference side of bench/crdt_trace.sh: replays an editing trace into
// one yjs text (one transaction per trace transaction), encodes the state,
// decodes it into a fresh document and checks the text. Prints one JSON line
// (the fields of bench/crdt_trace.sh). A concurrent trace is replayed with a
// document per agent, and all of it runs $CRDT_BENCH_ROUNDS times (3 unless
// set), as bench/crdt_trace.cpp does.
import * as Y from 'yjs'
import { readFileSync, writeFileSync } from 'node:fs'
import { gunzipSync } from 'node:zlib'

const file = process.argv[2]
const clientId = Number(process.argv[3] || 1)
const trace = JSON.parse(gunzipSync(readFileSync(file)).toString('utf8'))

// The text as a sequence of code points, each one or two UTF-16 units wide,
// in an implicit treap (ordered by position, balanced by random priorities):
// a patch costs O(log n) plus its inserted length. Nodes live in parallel
// arrays; -1 is no node.
class CodePointWidths {
  constructor (text) {
    this.left = []; this.right = []; this.priority = []; this.count = []; this.units = []; this.width = []
    this.seed = 12345
    this.root = this.build(text)
  }

  // A patch in code points, returned in UTF-16 units.
  apply (pos, del, ins) {
    const [before, rest] = this.split(this.root, pos)
    const [removed, after] = this.split(rest, del)
    const out = [this.unitsOf(before), this.unitsOf(removed), ins]
    this.root = this.merge(this.merge(before, this.build(ins)), after)
    return out
  }

  countOf (n) { return n < 0 ? 0 : this.count[n] }
  unitsOf (n) { return n < 0 ? 0 : this.units[n] }
  update (n) {
    this.count[n] = 1 + this.countOf(this.left[n]) + this.countOf(this.right[n])
    this.units[n] = this.width[n] + this.unitsOf(this.left[n]) + this.unitsOf(this.right[n])
  }

  split (n, k) {
    if (n < 0) return [-1, -1]
    if (this.countOf(this.left[n]) >= k) {
      const [a, b] = this.split(this.left[n], k)
      this.left[n] = b
      this.update(n)
      return [a, n]
    }
    const [a, b] = this.split(this.right[n], k - this.countOf(this.left[n]) - 1)
    this.right[n] = a
    this.update(n)
    return [n, b]
  }

  merge (a, b) {
    if (a < 0 || b < 0) return a < 0 ? b : a
    if (this.priority[a] > this.priority[b]) {
      this.right[a] = this.merge(this.right[a], b)
      this.update(a)
      return a
    }
    this.left[b] = this.merge(a, this.left[b])
    this.update(b)
    return b
  }

  build (text) {
    let root = -1
    for (const ch of text) {
      const width = ch.length // 2 for a surrogate pair
      this.seed = (Math.imul(this.seed, 1103515245) + 12345) >>> 0
      this.left.push(-1); this.right.push(-1); this.priority.push(this.seed)
      this.count.push(1); this.units.push(width); this.width.push(width)
      root = this.merge(root, this.left.length - 1)
    }
    return root
  }
}

// Trace positions count code points; yjs offsets count UTF-16 units. Only
// texts with characters outside the BMP need the conversion.
const toUtf16Patches = trace => {
  const concurrent = trace.kind === 'concurrent'
  const all = [trace.startContent || '', ...trace.txns.flatMap(t => t.patches.map(p => p[2]))]
  const astral = all.some(s => /[\u{10000}-\u{10FFFF}]/u.test(s))
  if (!astral) return trace.txns.map(t => t.patches)
  if (concurrent) throw new Error('a concurrent trace with characters outside the BMP is not supported')
  const shadow = new CodePointWidths(trace.startContent || '')
  return trace.txns.map(t => t.patches.map(([pos, del, ins]) => shadow.apply(pos, del, ins)))
}
const txns = toUtf16Patches(trace)

// The memory the document phase adds: the peak resident size during the
// phase less the size at its start, as the C++ side measures it. Writing 5 to
// clear_refs resets the peak (Linux); without it there is no figure.
const statusMb = field => {
  const m = readFileSync('/proc/self/status', 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))
  return m ? Number(m[1]) / 1024 : 0
}
// The garbage of loading goes before the baseline, and V8's background
// sweeping and unmapping settle, so they do not offset the phase's growth.
if (globalThis.gc) {
  globalThis.gc()
  await new Promise(resolve => setTimeout(resolve, 200))
  globalThis.gc()
}
const loadPeakMb = statusMb('VmHWM')
let startMb = null
try {
  writeFileSync('/proc/self/clear_refs', '5')
  startMb = statusMb('VmRSS')
} catch {}

const concurrent = trace.kind === 'concurrent'
const rounds = Math.min(100, Math.max(1, Number(process.env.CRDT_BENCH_ROUNDS) || 3))

const applyPatches = (t, patches) => {
  for (const [pos, del, ins] of patches) {
    if (del > 0) t.delete(pos, del)
    if (ins.length > 0) t.insert(pos, ins)
  }
}

// As in crdt_trace.cpp: a transaction runs in its agent's document once that
// has taken in the history of its parents; at the end every document takes
// in all. An update is dropped once every document has it.
const replayConcurrent = docs => {
  const n = txns.length
  const agents = docs.length
  const updates = new Array(n).fill(null)
  const takenBy = new Uint32Array(n)
  const taken = docs.map(() => new Uint8Array(n))
  let capture = -1
  const texts = docs.map(d => {
    d.on('update', u => { if (capture >= 0) updates[capture] = u })
    return d.getText('text')
  })
  const countTaken = j => { if (++takenBy[j] === agents) updates[j] = null }
  const takeIn = (a, from) => {
    const stack = [...from]
    const missing = []
    while (stack.length > 0) {
      const j = stack.pop()
      if (taken[a][j]) continue
      taken[a][j] = 1
      missing.push(j)
      stack.push(...trace.txns[j].parents)
    }
    missing.sort((x, y) => x - y)
    for (const j of missing) {
      if (updates[j] !== null) Y.applyUpdate(docs[a], updates[j])
      countTaken(j)
    }
  }
  for (let i = 0; i < n; ++i) {
    const t = trace.txns[i]
    if (!(t.agent >= 0 && t.agent < agents)) throw new Error(`transaction ${i} names agent ${t.agent} of ${agents}`)
    if (t.parents.some(p => !(p >= 0 && p < i))) throw new Error(`transaction ${i} names a parent that does not come before it`)
    takeIn(t.agent, t.parents)
    capture = i
    docs[t.agent].transact(() => applyPatches(texts[t.agent], txns[i]))
    capture = -1
    taken[t.agent][i] = 1
    countTaken(i)
  }
  const all = Array.from({ length: n }, (_, i) => i)
  for (let a = 0; a < agents; ++a) takeIn(a, all)
}

// Replays the trace into fresh documents, encodes and decodes; the memory is
// measured in the first round only (later rounds reuse what it freed).
const runRound = measure => {
  const docs = []
  for (let a = 0; a < (concurrent ? Math.max(1, trace.numAgents | 0) : 1); ++a) {
    const d = new Y.Doc()
    d.clientID = clientId + a
    docs.push(d)
  }
  const doc = docs[0]
  const text = doc.getText('text')
  if (trace.startContent) text.insert(0, trace.startContent)
  for (const d of docs.slice(1)) Y.applyUpdate(d, Y.encodeStateAsUpdate(doc))

  let t0 = performance.now()
  if (concurrent) {
    replayConcurrent(docs)
  } else {
    for (const patches of txns) doc.transact(() => applyPatches(text, patches))
  }
  const applyMs = performance.now() - t0

  t0 = performance.now()
  const update = Y.encodeStateAsUpdate(doc)
  const encodeMs = performance.now() - t0

  t0 = performance.now()
  const doc2 = new Y.Doc()
  Y.applyUpdate(doc2, update)
  const decodeMs = performance.now() - t0
  const docRssMb = measure && startMb !== null ? statusMb('VmHWM') - startMb : null

  const ok = [doc2, ...docs].every(d => d.getText('text').toString() === trace.endContent)
  return { applyMs, encodeMs, decodeMs, update, docRssMb, ok }
}

const best = runRound(true)
for (let r = 1; r < rounds; ++r) {
  if (globalThis.gc) globalThis.gc()
  const next = runRound(false)
  best.applyMs = Math.min(best.applyMs, next.applyMs)
  best.encodeMs = Math.min(best.encodeMs, next.encodeMs)
  best.decodeMs = Math.min(best.decodeMs, next.decodeMs)
  best.ok = best.ok && next.ok && Buffer.from(next.update).equals(Buffer.from(best.update))
}
const { applyMs, encodeMs, decodeMs, update, docRssMb, ok } = best
const processPeakMb = Math.max(loadPeakMb, statusMb('VmHWM'))
if (process.env.CRDT_TRACE_UPDATE_OUT) writeFileSync(process.env.CRDT_TRACE_UPDATE_OUT, update)
console.log(JSON.stringify({
  impl: 'yjs',
  apply_us: Math.round(applyMs * 1000),
  encode_us: Math.round(encodeMs * 1000),
  decode_us: Math.round(decodeMs * 1000),
  update_bytes: update.length,
  doc_rss_mb: docRssMb === null ? null : Math.round(docRssMb * 10) / 10,
  process_peak_rss_mb: Math.round(processPeakMb * 10) / 10,
  ok
}))
