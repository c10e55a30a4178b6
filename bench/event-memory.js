'use strict';

// Child process of the event-memory workload: one synchronous run of the
// loop in a fresh process, with a code hook (every event queued until the run
// returns) or without hooks, and the growth of resident and heap memory
// from just before emuStart to its return and to the callbacks' end.
// Usage: node --expose-gc event-memory.js hook|plain <iterations>; prints JSON.
const { HOOK } = require('..');
const { CODE, loopCode, loopInstructions, engineWith } = require('./lib/guest');

async function main() {
  const [mode, count] = process.argv.slice(2);
  const iterations = Number(count);
  const events = loopInstructions(iterations);
  const { uc, end } = engineWith(loopCode(iterations));
  let seen = 0;
  let drained;
  const allDelivered = new Promise((resolve) => { drained = resolve; });
  if (mode === 'hook') {
    uc.hookAdd(HOOK.CODE, () => { if (++seen === events) drained(); });
  } else {
    drained();
  }
  global.gc();
  const before = process.memoryUsage();
  uc.emuStart(CODE, end);
  const returned = process.memoryUsage();
  await allDelivered;
  global.gc();
  const after = process.memoryUsage();
  uc.close();
  const heap = (m) => m.heapUsed + m.external + m.arrayBuffers;
  process.stdout.write(JSON.stringify({
    events: mode === 'hook' ? events : 0,
    rssAtReturn: returned.rss - before.rss,
    heapAtReturn: heap(returned) - heap(before),
    rssAfterDrain: after.rss - before.rss,
    delivered: seen,
  }));
}

main().catch((err) => { console.error(err); process.exit(1); });
