// Times the render check as the program runs it: one Node child per run,
// all states rendered against one loaded bundle. For the demo project's
// states and for 200 generated ones: the child's wall time, its own
// rendering time (the report's durationMs) per state, and its peak resident
// memory. Best of three runs each; prints one JSON line.
//
//   node bench/render_check_bench.mjs [built render-check.mjs]
//   (default: build/scripts/dist/render-check.mjs)
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const script = resolve(process.argv[2] ?? join(root, 'build', 'scripts', 'dist', 'render-check.mjs'));
const work = mkdtempSync(join(tmpdir(), 'vt-rc-bench-'));

// The child reports its own peak RSS on fd 3 as it exits.
const preload = join(work, 'peak.cjs');
writeFileSync(
  preload,
  "process.on('exit', () => require('fs').writeSync(3, String(process.resourceUsage().maxRSS)));\n",
);
const bundle = join(work, 'dist', 'bundle.js');
mkdirSync(dirname(bundle), { recursive: true });
writeFileSync(
  bundle,
  `import { jsx, jsxs } from 'react/jsx-runtime';
import { createContext, useContext, useState } from 'react';
const Theme = createContext('light');
export const Card = ({ title, children }) => jsxs('section', { className: 'card ' + useContext(Theme), children: [jsx('h2', { children: title }), children] });
export const Stack = ({ gap, children }) => jsx('div', { style: { gap }, children });
export const Row = ({ label }) => { const [open] = useState(false); return jsx('div', { 'aria-expanded': open, children: label }); };
export const Button = (props) => jsx('button', props);
export const Footer = () => jsx('footer', { children: 'footer' });
export const frameComponent = ({ children }) => jsx(Theme.Provider, { value: 'dark', children });
`,
);

function demoStates() {
  const states = [];
  const demo = join(root, 'scripts', 'demo');
  for (const project of readdirSync(demo).sort())
    for (const file of readdirSync(join(demo, project)).sort())
      states.push({ stateId: `${project}/${file}`, name: file, code: readFileSync(join(demo, project, file), 'utf8') });
  return states;
}

function generatedStates(count) {
  return Array.from({ length: count }, (_, i) => ({
    stateId: `s${i}`,
    name: `State ${i}`,
    code:
      `<Card title="State ${i}">\n  <Stack gap={4}>\n` +
      `    {[1, 2, 3].map((n) => <Row key={n} label={"Row " + n} />)}\n` +
      `    <Button onClick={() => {}}>Open ${i}</Button>\n  </Stack>\n</Card>\n<Footer />`,
  }));
}

function runOnce(states) {
  const input = JSON.stringify({ framework: 'react', bundleJsPath: bundle, states });
  const start = process.hrtime.bigint();
  const child = spawnSync(process.execPath, ['-r', preload, script, '--stdin-json'], {
    input,
    stdio: ['pipe', 'pipe', 'pipe', 'pipe'],
    maxBuffer: 1 << 30,
  });
  const wallMs = Number(process.hrtime.bigint() - start) / 1e6;
  if (child.status !== 0) throw new Error(`render-check exited ${child.status}: ${child.stderr}${child.stdout}`);
  const report = JSON.parse(child.stdout.toString('utf8'));
  return { wallMs, renderMs: report.durationMs, peakKb: Number(child.output[3].toString()) };
}

function measure(states, rounds = 3) {
  let best = null;
  for (let r = 0; r < rounds; r++) {
    const run = runOnce(states);
    if (!best || run.wallMs < best.wallMs) best = run;
  }
  const n = states.length;
  const perState = (ms) => (n === 0 ? null : +(ms / n).toFixed(3));
  return {
    states: n,
    wall_ms: +best.wallMs.toFixed(1),
    render_ms_per_state: perState(best.renderMs),
    wall_ms_per_state: perState(best.wallMs),
    peak_rss_mb: +(best.peakKb / 1024).toFixed(1),
  };
}

try {
  const result = {
    script_bytes: readFileSync(script).length,
    no_states: measure([]),
    demo: measure(demoStates()),
    generated_200: measure(generatedStates(200)),
  };
  process.stdout.write(`${JSON.stringify(result)}\n`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
