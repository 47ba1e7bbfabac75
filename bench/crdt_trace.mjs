// The reference side of bench/crdt_trace.sh: replays an editing trace into
// one yjs text (one transaction per trace transaction), encodes the state,
// decodes it into a fresh document and checks the text. Prints one JSON line.
import * as Y from 'yjs'
import { readFileSync } from 'node:fs'
import { gunzipSync } from 'node:zlib'

const file = process.argv[2]
const clientId = Number(process.argv[3] || 1)
const trace = JSON.parse(gunzipSync(readFileSync(file)).toString('utf8'))

// Trace positions count code points; yjs offsets count UTF-16 units. Only
// texts with characters outside the BMP need the conversion.
const toUtf16Patches = trace => {
  const all = [trace.startContent || '', ...trace.txns.flatMap(t => t.patches.map(p => p[2]))]
  const astral = all.some(s => /[\u{10000}-\u{10FFFF}]/u.test(s))
  if (!astral) return trace.txns.map(t => t.patches)
  let shadow = Array.from(trace.startContent || '')
  return trace.txns.map(t => t.patches.map(([pos, del, ins]) => {
    const before = shadow.slice(0, pos).join('').length
    const removed = shadow.slice(pos, pos + del).join('').length
    shadow.splice(pos, del, ...Array.from(ins))
    return [before, removed, ins]
  }))
}
const txns = toUtf16Patches(trace)

const doc = new Y.Doc()
doc.clientID = clientId
const text = doc.getText('text')
if (trace.startContent) text.insert(0, trace.startContent)

let t0 = performance.now()
for (const patches of txns) {
  doc.transact(() => {
    for (const [pos, del, ins] of patches) {
      if (del > 0) text.delete(pos, del)
      if (ins.length > 0) text.insert(pos, ins)
    }
  })
}
const applyMs = performance.now() - t0

t0 = performance.now()
const update = Y.encodeStateAsUpdate(doc)
const encodeMs = performance.now() - t0

t0 = performance.now()
const doc2 = new Y.Doc()
Y.applyUpdate(doc2, update)
const decodeMs = performance.now() - t0

const ok = doc2.getText('text').toString() === trace.endContent && text.toString() === trace.endContent
const peak = process.resourceUsage().maxRSS / 1024
if (process.env.CRDT_TRACE_UPDATE_OUT) (await import('node:fs')).writeFileSync(process.env.CRDT_TRACE_UPDATE_OUT, update)
console.log(JSON.stringify({
  impl: 'yjs',
  apply_ms: Math.round(applyMs * 10) / 10,
  encode_ms: Math.round(encodeMs * 10) / 10,
  decode_ms: Math.round(decodeMs * 10) / 10,
  update_bytes: update.length,
  peak_rss_mb: Math.round(peak * 10) / 10,
  ok
}))
