// The splash page's behaviour: one attempt at a time, raced against its
// 12,000 ms timer, the offline notice on failure, and no call without a
// click. The bridge is a stub the tests settle; the timers are mocked.
import assert from 'node:assert/strict';
import { after, afterEach, beforeEach, mock, test } from 'node:test';
import { JSDOM } from 'jsdom';

const bundle = process.env.SPLASH_TEST_BUNDLE;
if (!bundle) throw new Error('SPLASH_TEST_BUNDLE names the test build of the splash page');

const dom = new JSDOM('<!doctype html><html><body></body></html>');
for (const name of ['window', 'document', 'HTMLElement', 'Node', 'Event', 'MouseEvent']) {
  globalThis[name] = dom.window[name];
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;
// A bundled React's act() queues its work through a MessageChannel whose
// ports nobody closes, which would keep the test process alive after its
// tests: these close after their one message.
const NodeMessageChannel = globalThis.MessageChannel;
globalThis.MessageChannel = class {
  constructor() {
    const { port1, port2 } = new NodeMessageChannel();
    this.port2 = port2;
    this.port1 = {
      set onmessage(callback) {
        port1.onmessage = (event) => {
          port1.close();
          callback(event);
        };
      },
    };
  }
};
const { Splash, LOAD_TIMEOUT_MS, OFFLINE_NOTICE, act, createElement, StrictMode, createRoot } = await import(
  bundle
);

// A bridge whose answers the test gives, one per call.
function stubBridge() {
  const calls = [];
  const invoke = (command, args) => {
    let resolve, reject;
    const answer = new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
    calls.push({ command, args, resolve, reject });
    return answer;
  };
  return { calls, invoke };
}

let root, container;

// The window's own timers would keep the test process alive.
after(() => dom.window.close());

beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout'] });
  container = document.createElement('div');
  document.body.append(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  mock.timers.reset();
});

async function render(bridge, replace) {
  root = createRoot(container);
  await act(async () => {
    root.render(createElement(StrictMode, null, createElement(Splash, { invoke: bridge.invoke, replace })));
  });
}

async function elapse(ms) {
  await act(async () => mock.timers.tick(ms));
}

async function settle(fn) {
  await act(async () => fn());
}

const logo = () => container.querySelector('[role="img"]');
const notice = () => container.querySelector('p');
const retry = () => container.querySelector('button');

function assertLoading() {
  assert.ok(logo().classList.contains('splash-logo--loading'), 'the mark pulses');
  assert.equal(notice(), null);
  assert.equal(retry(), null);
}

function assertFailed() {
  assert.ok(!logo().classList.contains('splash-logo--loading'), 'the mark is still');
  assert.equal(notice().textContent, OFFLINE_NOTICE);
  assert.equal(retry().textContent, 'Retry');
  assert.equal(retry().type, 'button');
}

test('the first render starts one attempt in the loading state', async () => {
  const bridge = stubBridge();
  await render(bridge, () => {});
  assert.equal(bridge.calls.length, 1, 'one call, although strict mode runs the effects twice');
  assert.equal(bridge.calls[0].command, 'load_editor');
  assert.deepEqual(bridge.calls[0].args, {});
  assert.equal(logo().getAttribute('aria-label'), 'Vellumtide');
  assertLoading();
});

test('the notice is the exact text, with typographic apostrophes and an em dash', () => {
  assert.equal(
    OFFLINE_NOTICE,
    'Can\u2019t reach Vellumtide right now. Your local files keep syncing in the background \u2014 ' +
      'retry when you\u2019re back online.',
  );
  assert.equal(LOAD_TIMEOUT_MS, 12000);
});

test('an address answered just before the timer replaces the location', async () => {
  const bridge = stubBridge();
  const replaced = [];
  await render(bridge, (address) => replaced.push(address));
  await elapse(11900);
  await settle(() => bridge.calls[0].resolve('https://app.example.test/p/1'));
  assert.deepEqual(replaced, ['https://app.example.test/p/1']);
  await elapse(LOAD_TIMEOUT_MS);
  assert.equal(notice(), null, 'the cancelled timer shows nothing later');
});

test('an error answer and a time-out lead to the same failed state', async () => {
  for (const fail of ['error', 'timer']) {
    const bridge = stubBridge();
    const replaced = [];
    await render(bridge, (address) => replaced.push(address));
    if (fail === 'error') await settle(() => bridge.calls[0].reject('offline'));
    else await elapse(LOAD_TIMEOUT_MS);
    assertFailed();
    assert.deepEqual(replaced, []);
    await act(async () => root.unmount());
  }
  root = createRoot(container);
});

test('an answer after the timer is ignored', async () => {
  const bridge = stubBridge();
  const replaced = [];
  await render(bridge, (address) => replaced.push(address));
  await elapse(LOAD_TIMEOUT_MS);
  await settle(() => bridge.calls[0].resolve('https://app.example.test/'));
  assert.deepEqual(replaced, []);
  assertFailed();
});

test('a bridge that throws at once leads to the failed state', async () => {
  const invoke = () => {
    throw new Error('no bridge');
  };
  await render({ invoke }, () => {});
  assertFailed();
});

test('a window that refuses the address leads to the failed state', async () => {
  const bridge = stubBridge();
  await render(bridge, () => {
    throw new Error('refused');
  });
  await settle(() => bridge.calls[0].resolve('https://app.example.test/'));
  assertFailed();
});

test('retry starts exactly one new attempt with a fresh timer, and nothing else calls', async () => {
  const bridge = stubBridge();
  const replaced = [];
  await render(bridge, (address) => replaced.push(address));
  await settle(() => bridge.calls[0].reject('offline'));
  // However long the page stays failed, it never calls by itself.
  await elapse(10 * 60 * 1000);
  assert.equal(bridge.calls.length, 1);

  await act(async () => retry().dispatchEvent(new MouseEvent('click', { bubbles: true })));
  assert.equal(bridge.calls.length, 2);
  assertLoading();
  await elapse(LOAD_TIMEOUT_MS - 1);
  assertLoading();
  await elapse(1);
  assertFailed();

  // The timed-out attempt's late answer changes nothing either.
  await settle(() => bridge.calls[1].resolve('https://app.example.test/late'));
  assert.deepEqual(replaced, []);
  await act(async () => retry().dispatchEvent(new MouseEvent('click', { bubbles: true })));
  await settle(() => bridge.calls[2].resolve('https://app.example.test/'));
  assert.deepEqual(replaced, ['https://app.example.test/']);
  assert.equal(bridge.calls.length, 3);
});
