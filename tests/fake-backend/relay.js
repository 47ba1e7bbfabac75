'use strict';
// The WebSocket relay that pairs a served folder with a remote agent run, on
// the fake backend's own port at /relay/<runId>. Each side's first text
// frame is its hello: {"type":"hello","role":"serve","runId","secret"} from
// the client holding a grant (functions/folderServe.js), {"type":"hello",
// "role":"agent","runId"} from the agent (the backend's own worker, taken at
// its word here). Once both are there each gets {"type":"paired"}; after
// that every frame goes to the other side as it came (text or binary, bytes
// untouched, UTF-8 or not), and a close of one side closes the other.
// A test may instead script the agent (POST /_control/relay/agent): the next
// serving client pairs with it at once.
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
      if (role === 'serve' && !slot.agent && area.nextAgent) {
        const script = area.nextAgent;
        area.nextAgent = null;
        waiting.delete(runId);
        ws.pairWith(scriptedAgent(ws, runId, script, area));
        area.pairings += 1;
        ws.send(JSON.stringify({ type: 'paired' }));
        return;
      }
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

// The relay's own agent: what the serving side sends it is kept as parsed
// JSON; its requests go out once the manifest (the first frame) has come.
function scriptedAgent(serve, runId, script, area) {
  const transcript = { received: [], done: script.expect === 0 };
  area.agents.set(runId, transcript);
  return {
    OPEN: 1,
    readyState: 1,
    send(data) {
      let frame;
      try {
        frame = JSON.parse(data.toString('utf8'));
      } catch {
        frame = { unparsed: data.toString('base64') };
      }
      transcript.received.push(frame);
      if (transcript.received.length === 1) {
        for (const request of script.requests) serve.send(JSON.stringify(request));
      }
      if (transcript.received.length > script.expect) transcript.done = true;
    },
    close() {
      this.readyState = 3;
    },
  };
}

module.exports = { attachRelay };
