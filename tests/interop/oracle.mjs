// Reference side of the CRDT interop tests: reads one JSON request per line
// on stdin and answers one JSON line on stdout. Bytes travel as base64.
import * as Y from 'yjs'
import * as readline from 'node:readline'

const b64 = u8 => Buffer.from(u8).toString('base64')
const unb64 = s => new Uint8Array(Buffer.from(s, 'base64'))

const newDoc = client => {
  const doc = new Y.Doc()
  doc.clientID = client
  return doc
}
const capture = doc => {
  const updates = []
  doc.on('update', u => updates.push(u))
  return updates
}

// A fixed table of plain values; the C++ side holds the same table by name.
const anyTable = () => [
  ['zero', 0], ['neg_zero', -0], ['one', 1], ['minus_one', -1],
  ['int31_max', 2 ** 31 - 1], ['int31_min', -(2 ** 31 - 1)], ['two_pow_31', 2 ** 31], ['minus_two_pow_31', -(2 ** 31)],
  ['big_int_number', 2 ** 40 + 3], ['float32_exact', 0.5], ['float32_exact2', -1234.25], ['not_float32', 0.1],
  ['nan', NaN], ['inf', Infinity], ['neg_inf', -Infinity], ['max_double', Number.MAX_VALUE],
  ['bigint', 9007199254740992n], ['neg_bigint', -1099511627776n],
  ['true', true], ['false', false], ['null', null], ['undefined', undefined],
  ['empty_string', ''], ['ascii', 'hello'], ['bmp', 'grüße ✓'], ['non_bmp', 'a😀b𝄞'],
  ['buffer', new Uint8Array([0, 1, 2, 255])], ['empty_buffer', new Uint8Array([])],
  ['array', [1, 'two', [3, [4.5]], null, true]],
  ['map', { b: 1, a: { nested: [1, 2, { deep: 'x' }] }, '2': 'two', '1': 'one' }],
  ['empty_map', {}], ['empty_array', []]
]

const corpus = () => {
  const out = []
  const add = (name, update) => out.push({ name, update: b64(update) })

  {  // maps with every plain value kind, overwrites and nested types
    const doc = newDoc(101)
    const m = doc.getMap('m')
    for (const [k, v] of anyTable()) m.set(k, v)
    m.set('one', 'replaced')
    const nested = m.set('nestedMap', new Y.Map())
    nested.set('k', 'v')
    nested.set('t', new Y.Text('inner text'))
    m.set('nestedArray', new Y.Array()).push([1, 2, 3])
    add('map_values', Y.encodeStateAsUpdate(doc))
  }
  {  // arrays: inserts in the middle, deletes, nested types, binary
    const doc = newDoc(202)
    const a = doc.getArray('a')
    a.insert(0, [1, 2, 3, 'x', { k: 1 }])
    a.insert(2, ['mid', new Uint8Array([9, 8])])
    a.delete(1, 2)
    a.push([new Y.Map(), new Y.Array(), new Y.Text('t')])
    a.get(a.length - 3).set('inner', 'v')
    a.unshift(['first'])
    add('array_ops', Y.encodeStateAsUpdate(doc))
  }
  {  // text with emoji, deletions, formats and embeds
    const doc = newDoc(303)
    const t = doc.getText('t')
    t.insert(0, 'Hello 😀 world 𝄞!')
    t.delete(2, 3)
    t.insert(5, '✓ü')
    t.format(0, 4, { bold: true })
    t.insert(3, 'X', { italic: true, color: '#f00' })
    t.insertEmbed(2, { image: 'a.png', size: [1, 2] })
    t.format(1, 3, { bold: null })
    add('text_rich', Y.encodeStateAsUpdate(doc))
  }
  {  // XML types, every type reference
    const doc = newDoc(404)
    const f = doc.getXmlFragment('x')
    const el = new Y.XmlElement('p')
    f.insert(0, [el])
    el.setAttribute('class', 'c1')
    const tx = new Y.XmlText()
    el.insert(0, [tx])
    tx.insert(0, 'xml text')
    tx.format(0, 3, { b: {} })
    f.insert(1, [new Y.XmlHook('hook-name')])
    f.insert(2, [new Y.XmlElement('div')])
    doc.getArray('a').push([new Y.XmlFragment()])
    add('xml', Y.encodeStateAsUpdate(doc))
  }
  {  // sub-documents
    const doc = newDoc(505)
    const m = doc.getMap('subs')
    m.set('a', new Y.Doc({ guid: 'sub-guid-a' }))
    m.set('b', new Y.Doc({ guid: 'sub-guid-b', meta: { kind: 'x' }, autoLoad: true }))
    doc.getArray('docs').push([new Y.Doc({ guid: 'sub-guid-c', gc: false })])
    add('subdocs', Y.encodeStateAsUpdate(doc))
  }
  {  // deleted and garbage-collected content, GC structs for children of a deleted type
    const doc = newDoc(606)
    const a = doc.getArray('a')
    const m = new Y.Map()
    a.push(['keep', m, 'gone'])
    m.set('x', 'y')
    m.set('t', new Y.Text('abc'))
    a.delete(1, 2)
    doc.getText('t').insert(0, 'abcdef')
    doc.getText('t').delete(1, 3)
    doc.getMap('m').set('k', 1)
    doc.getMap('m').set('k', 2)
    doc.getMap('m').delete('k')
    add('gc_deleted', Y.encodeStateAsUpdate(doc))
  }
  {  // legacy JSON content, built through the internals
    const doc = newDoc(707)
    const a = doc.getArray('legacy')
    doc.transact(tr => {
      new Y.Item(Y.createID(707, 0), null, null, null, null, a, null,
        new Y.ContentJSON([1, 'two', { three: [3] }, null, undefined])).integrate(tr, 0)
    })
    add('json_content', Y.encodeStateAsUpdate(doc))
  }
  {  // incremental updates of concurrent documents, merged with gaps (Skip)
    const d1 = newDoc(11)
    const d2 = newDoc(12)
    const u1 = capture(d1)
    const u2 = capture(d2)
    d1.getText('t').insert(0, 'one')
    d1.getText('t').insert(3, ' two')
    d1.getText('t').insert(7, ' three')
    d2.getMap('m').set('a', 1)
    d2.getMap('m').set('b', 2)
    d1.getText('t').delete(0, 2)
    u1.forEach((u, i) => add(`incremental_${i}`, u))
    add('merged_with_skip', Y.mergeUpdates([u1[0], u1[2], u2[1]]))
    add('merged_all', Y.mergeUpdates([...u1, ...u2]))
  }
  {  // a surrogate pair split by a concurrent insert
    const d1 = newDoc(21)
    d1.getText('t').insert(0, 'a😀b')
    const base = Y.encodeStateAsUpdate(d1)
    const d2 = newDoc(22)
    Y.applyUpdate(d2, base)
    d2.getText('t').insert(2, 'X')
    add('surrogate_split', Y.encodeStateAsUpdate(d2))
  }
  return out
}

const rootJson = (doc, roots) => {
  const out = {}
  for (const [name, kind] of Object.entries(roots)) {
    let t
    switch (kind) {
      case 'map': t = doc.getMap(name); break
      case 'array': t = doc.getArray(name); break
      case 'text': t = doc.getText(name); break
      case 'xml': t = doc.getXmlFragment(name); break
      default: throw new Error('unknown root kind ' + kind)
    }
    out[name] = t.toJSON()
  }
  return JSON.parse(JSON.stringify(out, (k, v) => typeof v === 'bigint' ? Number(v) : v))
}

const docs = new Map()

// Deterministic random numbers from a seed (mulberry32).
const rng = seed => () => {
  seed |= 0; seed = seed + 0x6D2B79F5 | 0
  let t = Math.imul(seed ^ seed >>> 15, 1 | seed)
  t = t + Math.imul(t ^ t >>> 7, 61 | t) ^ t
  return ((t ^ t >>> 14) >>> 0) / 4294967296
}
const pieces = ['a', 'bc', 'ü', '😀', 'x😀y', '\n', 'long piece ']
const randomEdits = (doc, seed, count) => {
  const r = rng(seed)
  const pick = n => Math.floor(r() * n)
  const m = doc.getMap('m'), a = doc.getArray('a'), t = doc.getText('t')
  for (let i = 0; i < count; i++) {
    const op = pick(7)
    if (op === 0) m.set('k' + pick(5), pick(2) ? pick(1000) : pieces[pick(pieces.length)])
    else if (op === 1 && m.size > 0) m.delete('k' + pick(5))
    else if (op === 2) a.insert(pick(a.length + 1), [pick(100), pieces[pick(pieces.length)]])
    else if (op === 3 && a.length > 0) { const at = pick(a.length); a.delete(at, Math.min(1 + pick(2), a.length - at)) }
    else if (op === 4) t.insert(pick(t.length + 1), pieces[pick(pieces.length)])
    else if (op === 5 && t.length > 0) { const at = pick(t.length); t.delete(at, Math.min(1 + pick(3), t.length - at)) }
    else { const nm = new Y.Map(); nm.set('v', pick(10)); a.push([nm]) }
  }
}

const handle = req => {
  switch (req.cmd) {
    case 'any_table': {
      return { values: anyTable().map(([name, v]) => {
        const enc = new Y.UpdateEncoderV1()
        enc.writeAny(v)
        return { name, bytes: b64(enc.toUint8Array()) }
      }) }
    }
    case 'corpus':
      return { updates: corpus() }
    case 'apply': {
      const doc = new Y.Doc()
      for (const u of req.updates) Y.applyUpdate(doc, unb64(u))
      return {
        json: rootJson(doc, req.roots || {}),
        sv: b64(Y.encodeStateVector(doc)),
        state: b64(Y.encodeStateAsUpdate(doc)),
        pending: doc.store.pendingStructs !== null || doc.store.pendingDs !== null,
        states_since: (req.svs || []).map(sv => b64(Y.encodeStateAsUpdate(doc, unb64(sv))))
      }
    }
    case 'merge':
      return { update: b64(Y.mergeUpdates(req.updates.map(unb64))) }
    case 'state_vector_from_update':
      return { sv: b64(Y.encodeStateVectorFromUpdate(unb64(req.update))) }
    case 'doc_new': {
      const doc = newDoc(req.client)
      docs.set(req.id, { doc, updates: capture(doc) })
      return {}
    }
    case 'doc_edit': {
      const d = docs.get(req.id)
      randomEdits(d.doc, req.seed, req.count)
      return { updates: d.updates.splice(0).map(b64) }
    }
    case 'doc_apply': {
      const d = docs.get(req.id)
      Y.applyUpdate(d.doc, unb64(req.update), 'remote')
      d.updates.splice(0)
      return {}
    }
    case 'doc_state': {
      const d = docs.get(req.id)
      return { json: rootJson(d.doc, req.roots || {}), sv: b64(Y.encodeStateVector(d.doc)), state: b64(Y.encodeStateAsUpdate(d.doc)) }
    }
    case 'script': {
      // Runs a list of edits on a fresh document and returns each update.
      const doc = newDoc(req.client)
      if (req.base) for (const u of req.base) Y.applyUpdate(doc, unb64(u))
      const updates = capture(doc)
      for (const e of req.edits) {
        const target = e.root_kind === 'map' ? doc.getMap(e.root) : e.root_kind === 'array' ? doc.getArray(e.root) : doc.getText(e.root)
        if (e.op === 'insert') target.insert(e.index, e.text)
        else if (e.op === 'delete') target.delete(e.index, e.length)
        else if (e.op === 'set') target.set(e.key, e.value)
        else if (e.op === 'push') target.push(e.values)
      }
      return { updates: updates.map(b64), state: b64(Y.encodeStateAsUpdate(doc)) }
    }
    default:
      throw new Error('unknown command ' + req.cmd)
  }
}

const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity })
rl.on('line', line => {
  if (!line.trim()) return
  let reply
  try {
    reply = { ok: true, ...handle(JSON.parse(line)) }
  } catch (e) {
    reply = { ok: false, error: String(e && e.stack || e) }
  }
  process.stdout.write(JSON.stringify(reply) + '\n')
})
