// The reference side of bench/crdt_workloads.sh: the same random-position
// edits as bench/crdt_workloads.cpp (same LCG, same seed) on yjs, and the
// repeated load of the full state that the C++ side wrote. Prints one JSON
// line per case and writes its final states next to the C++ side's, for the
// script to compare byte for byte. Each case runs $CRDT_BENCH_ROUNDS times (3
// unless set), as on the other side, and prints its fastest round.
//
//   node --expose-gc crdt_workloads.mjs DIR
import * as Y from 'yjs'
import { readFileSync, writeFileSync } from 'node:fs'

const dir = process.argv[2]
const clientId = 300000000
const rounds = Math.min(100, Math.max(1, Number(process.env.CRDT_BENCH_ROUNDS) || 3))

const lcg = seed => () => {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0
  return seed >>> 8
}

const randomEdits = () => {
  const next = lcg(42)
  const edits = []
  let len = 0
  for (let i = 0; i < 120000; ++i) {
    const r = next()
    if (i % 6 === 5 && len > 0) {
      edits.push([false, r % len, 0])
      --len
    } else {
      edits.push([true, r % (len + 1), 97 + (r % 26)])
      ++len
    }
  }
  return edits
}

const rssMb = () => {
  const m = readFileSync('/proc/self/status', 'utf8').match(/^VmRSS:\s+(\d+) kB/m)
  return m ? Number(m[1]) / 1024 : 0
}

const print = line => console.log(JSON.stringify({ ...line, ms: Math.round(line.ms * 10) / 10 }))

const randomCase = (name, edits, type, insert) => {
  let localMs = Infinity
  let remoteMs = Infinity
  let ok = true
  for (let round = 0; round < rounds; ++round) {
    const local = new Y.Doc()
    local.clientID = clientId
    const updates = []
    local.on('update', u => updates.push(u))
    const shared = type(local)
    let t0 = performance.now()
    for (const [ins, pos, ch] of edits) {
      local.transact(() => {
        if (ins) insert(shared, pos, ch)
        else shared.delete(pos, 1)
      })
    }
    localMs = Math.min(localMs, performance.now() - t0)

    const remote = new Y.Doc()
    remote.clientID = clientId + 1
    t0 = performance.now()
    for (const u of updates) Y.applyUpdate(remote, u)
    remoteMs = Math.min(remoteMs, performance.now() - t0)
    ok = ok && JSON.stringify(type(local).toJSON()) === JSON.stringify(type(remote).toJSON())
    if (round === 0) writeFileSync(`${dir}/${name}.yjs.bin`, Y.encodeStateAsUpdate(local))
  }
  print({ case: `${name}_local`, impl: 'yjs', ms: localMs, ok })
  print({ case: `${name}_remote`, impl: 'yjs', ms: remoteMs, ok })
}

const loadCase = () => {
  const state = readFileSync(`${dir}/load_state.bin`)
  const settle = () => { if (globalThis.gc) globalThis.gc() }
  settle()
  const baseMb = rssMb()
  let firstMb = 0
  let lastMb = 0
  let ms = Infinity
  let ok = true
  for (let r = 0; r < rounds; ++r) {
    const t0 = performance.now()
    for (let round = 0; round < 100; ++round) {
      {
        const doc = new Y.Doc()
        Y.applyUpdate(doc, state)
        if (round === 0) ok = ok && Buffer.from(Y.encodeStateAsUpdate(doc)).equals(state)
      }
      // After the first and the hundredth of the first round.
      if (r === 0 && round === 0) firstMb = rssMb() - baseMb
      if (r === 0 && round === 99) lastMb = rssMb() - baseMb
    }
    ms = Math.min(ms, performance.now() - t0)
  }
  print({
    case: 'load_full_state',
    impl: 'yjs',
    ms,
    state_bytes: state.length,
    rss_after_first_mb: Math.round(firstMb * 10) / 10,
    rss_after_last_mb: Math.round(lastMb * 10) / 10,
    ok
  })
}

const edits = randomEdits()
randomCase('text_random', edits, d => d.getText('text'), (t, pos, ch) => t.insert(pos, String.fromCharCode(ch)))
randomCase('array_random', edits, d => d.getArray('array'), (a, pos, ch) => a.insert(pos, [ch]))
loadCase()
