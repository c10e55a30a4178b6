'use strict';

// Worker side of the trace-ring workload: drains the ring while the main
// thread is inside emuStart, until every event of the run is either consumed
// or counted as dropped. control[0] is 0 while the run goes on and then the
// number of events the run produced.
const { parentPort, workerData } = require('worker_threads');
const { TraceRing } = require('../trace');

const ring = TraceRing.from(workerData.buffer);
const control = new Int32Array(workerData.control);
const noop = () => {};
let consumed = 0;
parentPort.postMessage('ready');
for (;;) {
  const got = ring.drainEach(noop);
  consumed += got;
  const total = Atomics.load(control, 0);
  if (total !== 0 && consumed + ring.dropped >= total) break;
  if (got === 0) Atomics.wait(control, 0, total === 0 ? 0 : total, 0.05);
}
parentPort.postMessage({ consumed, dropped: ring.dropped });
