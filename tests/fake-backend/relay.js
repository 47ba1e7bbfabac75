'use strict';
// The WebSocket relay that pairs a served folder with a remote agent run, on
// the fake backend's own port at /relay/<runId>. Each side's first text
// frame is its hello: {"type":"hello","role":"serve","runId","secret"} from
// the client holding a grant (functions/folderServe.js), {"type":"hello",
// "role":"agent","runId"} from the agent (the backend's own worker, taken at
// its word here). Once both are there each gets {"type":"paired"}; after
// that every frame goes to the other side as it came (text or binary, bytes
// untouched, UTF-8 or not), and a close of one side closes the other.
const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');
const { areaOf } = require('./functions/folderServe');

// Above the largest frame a test sends.
const MAX_FRAME_BYTES = 128 * 1024 * 1024;

function sameSecret(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

function attachRelay(server, state) {
  const wss = new WebSocketServer({
    noServer: true,
    maxPayload: MAX_FRAME_BYTES,
    skipUTF8Validation: true,
    perMessageDeflate: false,
  });
  const waiting = new Map(); // runId -> {serve?, agent?}

  server.on('upgrade', (req, socket, head) => {
    const match = /^\/relay\/([^/?]+)/.exec(req.url);
    if (!match || state.local) {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n');
      return;
    }
    const runId = decodeURIComponent(match[1]);
    wss.handleUpgrade(req, socket, head, (ws) => onConnection(ws, runId));
  });

  function refuse(ws, reason) {
    ws.send(JSON.stringify({ type: 'error', reason }));
    ws.close();
  }

  function onConnection(ws, runId) {
    const area = areaOf(state);
    area.open += 1;
    let peer = null;
    let role = null;
    ws.on('close', () => {
      area.open -= 1;
      const slot = waiting.get(runId);
      if (slot && role && slot[role] === ws) delete slot[role];
      if (peer && peer.readyState === peer.OPEN) peer.close();
    });
    ws.on('error', () => ws.terminate());
    ws.on('message', (data, isBinary) => {
      if (peer) {
        if (peer.readyState === peer.OPEN) peer.send(data, { binary: isBinary });
        return;
      }
      if (role) return; // waiting for the other side: frames before pairing are dropped
      let hello;
      try {
        hello = JSON.parse(data.toString('utf8'));
      } catch {
        return refuse(ws, 'the first frame must be a JSON hello');
      }
      if (hello?.type !== 'hello' || hello.runId !== runId || !['serve', 'agent'].includes(hello.role)) {
        return refuse(ws, 'bad hello');
      }
      if (hello.role === 'serve') {
        if (area.refuse) return refuse(ws, area.refuse);
        const grant = area.grants.get(runId);
        if (!grant || !sameSecret(grant.secret, hello.secret)) return refuse(ws, 'invalid secret');
        if (grant.expiresAt < Date.now()) return refuse(ws, 'grant expired');
      }
      role = hello.role;
      const slot = waiting.get(runId) ?? {};
      waiting.set(runId, slot);
      if (slot[role]) return refuse(ws, `a ${role} is already connected for this run`);
      slot[role] = ws;
      if (slot.serve && slot.agent) {
        const { serve, agent } = slot;
        waiting.delete(runId);
        serve.pairWith(agent);
        agent.pairWith(serve);
        area.pairings += 1;
        for (const side of [serve, agent]) side.send(JSON.stringify({ type: 'paired' }));
      }
    });
    ws.pairWith = (other) => {
      peer = other;
    };
  }
}

module.exports = { attachRelay };
