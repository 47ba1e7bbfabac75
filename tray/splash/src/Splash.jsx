import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand } from './bridge.js';

export const LOAD_TIMEOUT_MS = 12000;
export const OFFLINE_NOTICE =
  'Can\u2019t reach Vellumtide right now. Your local files keep syncing in the background \u2014 retry when you\u2019re back online.';

// The product mark: one filled path in a 16 by 16 box.
const MARK_PATH =
  'M2 2h3.2L8 10.4 10.8 2H14L9.6 14H6.4L2 2z';

function timeout(ms) {
  let timer;
  const promise = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('load_editor timed out')), ms);
  });
  return { promise, cancel: () => clearTimeout(timer) };
}

// Asks the app for the editor's address and replaces the page with it; when
// the editor cannot be reached in time, shows the offline notice and waits
// for the user: it never retries by itself.
export function Splash({ invoke = invokeCommand, replace = (address) => window.location.replace(address) }) {
  const [failed, setFailed] = useState(false);
  // Only the latest attempt may change the page: an answer that comes after
  // its timer, or after a retry, is ignored.
  const attempt = useRef(0);
  const started = useRef(false);

  const load = useCallback(() => {
    const id = ++attempt.current;
    setFailed(false);
    const timer = timeout(LOAD_TIMEOUT_MS);
    // A bridge that throws at once fails the attempt like one that answers
    // with an error.
    const answer = new Promise((resolve) => resolve(invoke('load_editor', {})));
    Promise.race([answer, timer.promise])
      .then((address) => {
        if (id !== attempt.current) return;
        if (typeof address !== 'string') throw new Error('load_editor answered no address');
        replace(address);
      })
      .catch(() => {
        if (id === attempt.current) setFailed(true);
      })
      .finally(timer.cancel);
  }, [invoke, replace]);

  useEffect(() => {
    // Strict mode runs a mount's effects twice in development: one attempt.
    if (started.current) return;
    started.current = true;
    load();
  }, [load]);

  return (
    <div className="splash">
      <svg
        className={failed ? 'splash-logo' : 'splash-logo splash-logo--loading'}
        role="img"
        aria-label="Vellumtide"
        viewBox="0 0 16 16"
        width="44"
        height="44"
      >
        <path fill="currentColor" d={MARK_PATH} />
      </svg>
      {failed && (
        <>
          <p className="splash-notice">{OFFLINE_NOTICE}</p>
          <button type="button" className="splash-retry" onClick={load}>
            Retry
          </button>
        </>
      )}
    </div>
  );
}
