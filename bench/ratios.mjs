// Prints, for each case in both JSON-lines files (ours, then yjs's), how many
// times faster we are: yjs's time over ours, per timed field.
//   node ratios.mjs OURS.jsonl YJS.jsonl
import { readFileSync } from 'node:fs'

const read = file => readFileSync(file, 'utf8').split('\n').filter(l => l.startsWith('{')).map(l => JSON.parse(l))
const [ours, theirs] = process.argv.slice(2).map(read)
for (const a of ours) {
  const b = theirs.find(t => (t.case ?? '') === (a.case ?? ''))
  if (!b) continue
  const out = { case: a.case ?? 'trace' }
  for (const key of Object.keys(a)) {
    if (!/^(.*_)?(ms|us)$/.test(key) || !(a[key] > 0) || !(b[key] > 0)) continue
    out[`${key.replace(/_?(ms|us)$/, '') || 'time'}_x`] = Math.round((b[key] / a[key]) * 10) / 10
  }
  if (a.doc_rss_mb > 0 && b.doc_rss_mb > 0) out.doc_rss_share = Math.round((a.doc_rss_mb / b.doc_rss_mb) * 100) / 100
  console.log(JSON.stringify(out))
}
