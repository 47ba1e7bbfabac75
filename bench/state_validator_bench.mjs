// Times the state validator's check: one state, and a project of 200
// generated states checked in one Node process (process start-up, which a
// real run pays per state, is left out). Prints one JSON line.
//
//   node bench/state_validator_bench.mjs
import { checkState } from '../scripts/state-validator/src/check.mjs';

function state(i) {
  return (
    `<Card title="State ${i}">\n` +
    `  <Stack gap={4}>\n` +
    `    {items.map((item) => <Row key={item.id} label={item.name} />)}\n` +
    `    <Buton onClick={() => setOpen(!open)}>Open {i}</Buton>\n` +
    `    <p>{Math.max(1, ${i})} {document.cookie}</p>\n` +
    `  </Stack>\n` +
    `</Card>\n<Footer />`
  );
}

const scope = ['Card', 'Stack', 'Row', 'Button', 'Footer as Foot'];
const envelope = (code) => ({ code, framework: 'react', scope, scopeNamespaces: ['Icons'] });

function bestOf(rounds, work) {
  let best = Infinity;
  for (let r = 0; r < rounds; r++) {
    const start = process.hrtime.bigint();
    work();
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
  }
  return best;
}

checkState(envelope(state(0)));  // warm the parser
const one = bestOf(20, () => checkState(envelope(state(1))));
const states = Array.from({ length: 200 }, (_, i) => envelope(state(i)));
const project = bestOf(5, () => states.forEach((e) => checkState(e)));
process.stdout.write(`${JSON.stringify({ one_state_ms: +one.toFixed(3), project_200_states_ms: +project.toFixed(3) })}\n`);
