'use strict';

// Waiting for things that happen on other threads: a condition polled from
// the event loop, and asynchronous runs kept pending while a test looks at
// the engine, or that may fail to end by themselves.
const { setTimeout: sleep } = require('node:timers/promises');

const SPIN = [0xeb, 0xfe]; // jmp $   (x86, any mode)

// Upper bound for a spinning run, in microseconds, should the stop never act.
const SAFETY_TIMEOUT_US = 30_000_000;

// Polls `condition()` on the event loop until it holds; throws after
// `timeoutMs` naming `what`.
async function waitUntil(condition, what, { timeoutMs = 15000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(1);
  }
}

// Waits for the promise of an asynchronous run of `engine`. If it has not
// settled after `afterMs`, ends the run with emuStop so the test can finish,
// and reports that in `stoppedByBackstop`.
async function settleRun(engine, promise, { afterMs = 15000 } = {}) {
  let stoppedByBackstop = false;
  const timer = setTimeout(() => {
    stoppedByBackstop = true;
    engine.emuStop();
  }, afterMs);
  try {
    await promise;
  } finally {
    clearTimeout(timer);
  }
  return { stoppedByBackstop };
}

// Ends an asynchronous run with one emuStop and waits for its promise.
function stopRun(engine, promise) {
  engine.emuStop();
  return promise;
}

// Writes SPIN at `address` of the x86 `engine` (mapped, writable, executable),
// starts an asynchronous run there, calls `body()` while the run is pending,
// then stops the run and waits for it to end. Returns what `body` returned.
async function whileRunPending(engine, address, body) {
  engine.memWrite(address, Buffer.from(SPIN));
  const run = engine.emuStartAsync(address, address + SPIN.length, SAFETY_TIMEOUT_US);
  try {
    return body();
  } finally {
    await stopRun(engine, run);
  }
}

// Tracks whether a promise has settled yet.
function track(promise) {
  const state = { settled: false, promise };
  promise.then(() => { state.settled = true; }, () => { state.settled = true; });
  return state;
}

module.exports = { SPIN, waitUntil, settleRun, stopRun, track, whileRunPending };
