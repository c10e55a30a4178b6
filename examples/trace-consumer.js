'use strict';

// Drains the trace ring of trace-worker.js. The producer owns `head`, this
// consumer owns `tail`; both are read and written with Atomics, and a slot is
// read only after an Atomics.load of `head` has shown it published.
const { workerData, parentPort } = require('worker_threads');

const { ring, control } = workerData;
const stop = new Int32Array(control); // set to 1 by the main thread when the run is over

const header = new Uint32Array(ring, 0, 16);
const HEAD = 4; // byte 16
const TAIL = 6; // byte 24
const DROPPED = 8; // byte 32
const slotSize = header[2];
const slotCount = header[3];
const words = new Uint32Array(ring, 64); // slots as 32-bit words
const slotWords = slotSize / 4;

let events = 0;
let firstSequence = null;
let lastSequence = null;
const byAddress = new Map();

function drain() {
  const head = Atomics.load(header, HEAD);
  let tail = Atomics.load(header, TAIL);
  while (tail !== head) {
    // sequence at word 0-1, address at word 2-3 (low word first on this host)
    const slot = tail * slotWords;
    const sequence = words[slot] + words[slot + 1] * 2 ** 32;
    const address = words[slot + 2] + words[slot + 3] * 2 ** 32;
    if (firstSequence === null) firstSequence = sequence;
    lastSequence = sequence;
    byAddress.set(address, (byAddress.get(address) || 0) + 1);
    events += 1;
    tail = (tail + 1) % slotCount;
  }
  Atomics.store(header, TAIL, tail);
}

// Keeps up with the producer by draining in a tight loop while the run goes
// on, then once more for what was published last.
parentPort.postMessage('ready');
while (Atomics.load(stop, 0) === 0) drain();
drain();
parentPort.postMessage({
  events, firstSequence: String(firstSequence), lastSequence: String(lastSequence),
  byAddress: Object.fromEntries([...byAddress].map(([a, n]) => [`0x${a.toString(16)}`, n])),
  dropped: Atomics.load(header, DROPPED),
});
