/*
 * Supplies the JavaScript that joins a page to the shell and builds the snippets that feed it
 * later. A call leaves the wrapper as a `vellumtide:call` DOM event, is posted by the bridge to
 * the native handler, and comes back as `vellumtide:answer`, matched by its numeric id. Shell
 * events travel the other way, through `__vtBridge.event` and `vellumtide:event`. The event
 * details are JSON text, so the two script worlds exchange strings and share no objects.
 */
#include "tray/shell/bridge_scripts.hpp"

#include "core/base/json.hpp"

namespace vellumtide::tray::shell {
namespace {

// Call ids and listener ids come from one counter: a first `listen` takes 1 and its own `invoke`
// takes 2. `listen` stores the handler before asking the shell, so an early event is not missed,
// and removes it if the shell refuses. Events go to a copy of the handlers, so one may unlisten
// while running, and a throwing handler is rethrown from a timer so the rest still run. Bytes are
// encoded in slices of 0x8000 because `apply` has an argument limit: 70000 bytes go as 32768,
// 32768 and 4464.
constexpr std::string_view kPageWrapperScript = R"js((() => {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__VELLUMTIDE__')) return;
  const doc = document;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;

  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const bytesOf = (args) => {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return null;
  };

  doc.addEventListener('vellumtide:answer', (event) => {
    let answer;
    try { answer = JSON.parse(event.detail); } catch { return; }
    const call = pending.get(answer && answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok === true) call.resolve(answer.value);
    else call.reject(answer.error);
  });
  doc.addEventListener('vellumtide:event', (event) => {
    let message;
    try { message = JSON.parse(event.detail); } catch { return; }
    const handlers = listeners.get(message && message.event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try { handler({ event: message.event, id, payload: message.payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  });

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      const bytes = bytesOf(args);
      const call = bytes ? { id, cmd: String(cmd), bytes: toBase64(bytes) } : { id, cmd: String(cmd), args };
      let detail;
      try { detail = JSON.stringify(call); } catch (e) { pending.delete(id); reject(String(e)); return; }
      doc.dispatchEvent(new CustomEvent('vellumtide:call', { detail }));
    });
  }
  async function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (handlers) {
      handlers.delete(id);
      if (handlers.size === 0) listeners.delete(event);
    }
    await invoke('plugin:event|unlisten', { event, eventId: id });
  }
  async function listen(event, handler) {
    const id = next++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (e) {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
      throw e;
    }
    return () => unlisten(event, id);
  }
  function emit(event, payload = null) {
    return invoke('plugin:event|emit', { event, payload });
  }
  Object.defineProperty(window, '__VELLUMTIDE__', {
    value: Object.freeze({ invoke, listen, unlisten, emit }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)js";

// While the token is null, calls wait in `queue`; `token()` stores the value first, then empties
// the queue in order, so each queued call is posted once with it. The posted message omits the
// call id, because the reply comes back through the promise of that same post.
constexpr std::string_view kBridgeWorldScript = R"js((() => {
  'use strict';
  if (window.top !== window || globalThis.__vtBridge) return;
  const doc = document;
  const channel = window.webkit.messageHandlers.vellumtide;
  const queue = [];
  let token = globalThis.__vtToken ?? null;

  const answer = (id, envelope) =>
    doc.dispatchEvent(new CustomEvent('vellumtide:answer', {
      detail: JSON.stringify({ id, ok: envelope.ok === true, value: envelope.value, error: envelope.error }),
    }));
  const post = (call) => {
    const message = { token, cmd: call.cmd };
    if (typeof call.bytes === 'string') message.bytes = call.bytes;
    else message.args = call.args === undefined ? {} : call.args;
    channel.postMessage(JSON.stringify(message)).then((reply) => {
      // No reply (undefined): the shell dropped the call; it stays pending.
      if (typeof reply !== 'string') return;
      let envelope;
      try { envelope = JSON.parse(reply); } catch { return; }
      answer(call.id, envelope);
    }, () => {});
  };

  doc.addEventListener('vellumtide:call', (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try { call = JSON.parse(event.detail); } catch { return; }
    if (!call || typeof call.id !== 'number' || typeof call.cmd !== 'string') return;
    if (token === null) queue.push(call);
    else post(call);
  });

  globalThis.__vtBridge = {
    token(value) {
      token = value;
      for (const call of queue.splice(0)) post(call);
    },
    event(name, payloadJson) {
      let payload = null;
      try { payload = JSON.parse(payloadJson); } catch { return; }
      doc.dispatchEvent(new CustomEvent('vellumtide:event', { detail: JSON.stringify({ event: name, payload }) }));
    },
  };
})();
)js";

// ASCII-only output keeps line separators and other special characters escaped inside the script,
// and invalid UTF-8 becomes U+FFFD instead of throwing. For example, `a"b` becomes `"a\"b"`,
// quotes included.
std::string quoted(std::string_view text) {
  return json::Json(std::string(text)).dump(-1, ' ', true, json::Json::error_handler_t::replace);
}

}  // namespace

std::string_view page_wrapper_script() { return kPageWrapperScript; }
std::string_view bridge_world_script() { return kBridgeWorldScript; }

std::string set_token_script(std::string_view token) {
  // The load's token may arrive before the bridge's script ran: it then
  // finds it in the world's global.
  const std::string t = quoted(token);
  // A bridge that is already running read the global only once, at its start, so it must also be
  // told directly.
  return "globalThis.__vtToken = " + t + "; if (globalThis.__vtBridge) globalThis.__vtBridge.token(" + t + ");";
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  // The payload is JSON that gets quoted again, so `{"a":1}` arrives as a string and the bridge
  // parses it. Without a bridge the event is dropped, not queued.
  return "if (globalThis.__vtBridge) globalThis.__vtBridge.event(" + quoted(name) + ", " + quoted(payload_json) +
         ");";
}

}  // namespace vellumtide::tray::shell
