'use strict';

// The JavaScript end of a shared-memory code trace. An engine's code hook
// registered with hookAddSAB writes one fixed-size slot per executed
// instruction into a ring in a SharedArrayBuffer; this module allocates such
// rings, registers the hook, and consumes the ring with Atomics from any
// thread that holds the buffer. It uses nothing but SharedArrayBuffer and
// Atomics, so a Worker can read a ring without loading the native module.
//
// The ring is a 64-byte header followed by `slotCount` slots of `slotSize`
// bytes, every integer in the host's byte order (the order typed arrays use,
// so no DataView is needed):
//
//   header  0 u32 magic 0x54524E47      slot  0 u64 sequence number
//           4 u32 format version 1            8 u64 instruction address
//           8 u32 slotSize                   16 u32 instruction size
//          12 u32 slotCount                  20..slotSize  reserved / unused
//          16 u32 head     (producer)
//          24 u32 tail     (consumer)
//          32 u32 dropped  (producer)
//
// The producer writes only free slots, publishes `head` with a release store
// and stops one slot short of `tail`, counting what it cannot write in
// `dropped`. The consumer therefore has to load `head` atomically before
// reading any slot, and must store `tail` only after it has read the slots it
// gives back.

const HEADER_BYTES = 64;
const MAGIC = 0x54524e47;
const FORMAT_VERSION = 1;
const HOOK_CODE = 4; // UC_HOOK_CODE: the only hook type hookAddSAB accepts

// Indices into a Uint32Array over the whole buffer.
const W_MAGIC = 0;
const W_VERSION = 1;
const W_SLOT_SIZE = 2;
const W_SLOT_COUNT = 3;
const W_HEAD = 4;
const W_TAIL = 6;
const W_DROPPED = 8;

// A long drain hands slots back in steps of this many, so that a producer on
// another thread can refill them before the drain is over.
const RELEASE_EVERY = 256;

function checkSlotSize(slotSize, where) {
  if (typeof slotSize !== 'number') throw new TypeError(`${where}: slotSize must be a number`);
  if (!Number.isInteger(slotSize) || slotSize < 32 || slotSize % 8 !== 0 || slotSize > 0xfffffff8) {
    throw new RangeError(`${where}: slotSize must be an integer >= 32 and a multiple of 8 (got ${slotSize})`);
  }
}

function checkSlotCount(slotCount, where) {
  if (typeof slotCount !== 'number') throw new TypeError(`${where}: slotCount must be a number`);
  // Powers of two let head and tail wrap with a mask; 2^31 is the largest
  // that fits the header's 32-bit field.
  if (!Number.isInteger(slotCount) || slotCount < 1 || slotCount > 2 ** 31 || (slotCount & (slotCount - 1)) !== 0) {
    throw new RangeError(`${where}: slotCount must be a power of two between 1 and 2^31 (got ${slotCount})`);
  }
}

function sharedBufferOf(value, where) {
  if (value instanceof SharedArrayBuffer) return value;
  if (ArrayBuffer.isView(value) && value.buffer instanceof SharedArrayBuffer) return value.buffer;
  throw new TypeError(`${where}: expected a SharedArrayBuffer or a typed array over one`);
}

function checkMax(max) {
  if (typeof max !== 'number') throw new TypeError('TraceRing: max must be a number');
  if (!(max >= 0) || (max !== Infinity && !Number.isInteger(max))) {
    throw new RangeError(`TraceRing: max must be a non-negative integer or Infinity (got ${max})`);
  }
  return max;
}

// The buffer from() hands to the one constructor call it makes; the
// constructor then reads that buffer instead of allocating one.
let adopted = null;

class TraceRing {
  #buffer;
  #slotSize;
  #slotCount;
  #words; // Uint32Array over the whole buffer: header fields and slot sizes
  #quads; // BigUint64Array over the whole buffer: sequences and addresses
  #mask;
  #quadsPerSlot;
  #stops = 0; // bumped by stop(); an iterator ends once it differs from its own copy
  #sleepers = new Set(); // wake-up functions of iterators waiting for events

  // Allocates a ring and writes its header, so that TraceRing.from() works
  // on the buffer at once, before any hook has been registered on it.
  constructor({ slotCount = 4096, slotSize = 32 } = {}) {
    let buffer = adopted;
    adopted = null;
    const fresh = buffer === null;
    if (fresh) {
      checkSlotCount(slotCount, 'TraceRing');
      checkSlotSize(slotSize, 'TraceRing');
      buffer = new SharedArrayBuffer(HEADER_BYTES + slotCount * slotSize);
    }
    this.#buffer = buffer;
    this.#slotSize = slotSize;
    this.#slotCount = slotCount;
    // Views over the ring only: bytes after it in a larger buffer are not
    // the ring's (slot sizes are multiples of 8, so every field is aligned).
    const bytes = HEADER_BYTES + slotCount * slotSize;
    this.#words = new Uint32Array(buffer, 0, bytes / 4);
    this.#quads = new BigUint64Array(buffer, 0, bytes / 8);
    this.#mask = slotCount - 1;
    this.#quadsPerSlot = slotSize / 8;
    if (fresh) {
      const w = this.#words;
      w[W_VERSION] = FORMAT_VERSION;
      w[W_SLOT_SIZE] = slotSize;
      w[W_SLOT_COUNT] = slotCount;
      // Last, so that a reader on another thread that sees the magic also
      // sees the geometry.
      Atomics.store(w, W_MAGIC, MAGIC);
    }
  }

  // A reader over a ring whose header is already written (by the
  // constructor, possibly on another thread, or by hookAddSAB), typically in
  // a Worker that was sent `ring.buffer`. The geometry is read from the
  // header and checked against the buffer, so that a damaged header cannot
  // make the reader index outside it.
  static from(buffer) {
    const sab = sharedBufferOf(buffer, 'TraceRing.from');
    if (sab.byteLength < HEADER_BYTES) {
      throw new RangeError(`TraceRing.from: a ring needs at least ${HEADER_BYTES} bytes (got ${sab.byteLength})`);
    }
    const header = new Uint32Array(sab, 0, HEADER_BYTES / 4);
    const magic = Atomics.load(header, W_MAGIC);
    if (magic !== MAGIC) {
      throw new Error(
        `TraceRing.from: no trace ring header in this buffer yet (magic 0x${magic.toString(16)}, expected 0x${MAGIC.toString(16)}); ` +
        'create it with new TraceRing() or register a hook on it first',
      );
    }
    const version = header[W_VERSION];
    if (version !== FORMAT_VERSION) {
      throw new Error(`TraceRing.from: unsupported ring format version ${version} (expected ${FORMAT_VERSION})`);
    }
    const slotSize = header[W_SLOT_SIZE];
    const slotCount = header[W_SLOT_COUNT];
    checkSlotSize(slotSize, 'TraceRing.from');
    checkSlotCount(slotCount, 'TraceRing.from');
    const required = HEADER_BYTES + slotCount * slotSize;
    if (sab.byteLength < required) {
      throw new RangeError(`TraceRing.from: the header describes ${required} bytes but the buffer has ${sab.byteLength}`);
    }
    adopted = sab;
    return new TraceRing({ slotCount, slotSize });
  }

  get buffer() { return this.#buffer; }
  get slotSize() { return this.#slotSize; }
  get slotCount() { return this.#slotCount; }

  // Events published and not yet consumed.
  get pending() {
    const w = this.#words;
    return (Atomics.load(w, W_HEAD) - Atomics.load(w, W_TAIL)) & this.#mask;
  }

  // Events the producer lost because the ring was full, since the last
  // registration of a hook on this buffer.
  get dropped() {
    return Atomics.load(this.#words, W_DROPPED);
  }

  // The arguments of engine.hookAddSAB for this ring, for callers that
  // register the hook themselves. Trailing unset arguments are left out.
  hookArguments({ watchAddresses = [], onWatched, begin, end } = {}) {
    if (onWatched !== undefined && typeof onWatched !== 'function') {
      // hookAddSAB would silently ignore it.
      throw new TypeError('TraceRing: onWatched must be a function');
    }
    const args = [HOOK_CODE, this.#buffer, this.#slotSize, this.#slotCount, watchAddresses, onWatched, begin, end];
    while (args.length > 5 && args[args.length - 1] === undefined) args.pop();
    return args;
  }

  // Registers the code hook that fills this ring and returns its handle
  // (delete it with engine.hookDel). Registering rewrites the header and
  // empties the ring: events still in it from an earlier hook are lost.
  attach(engine, options) {
    if (engine === null || typeof engine !== 'object' || typeof engine.hookAddSAB !== 'function') {
      throw new TypeError('TraceRing.attach: expected an engine');
    }
    return engine.hookAddSAB(...this.hookArguments(options));
  }

  // Consumes up to `max` published events, calling callback(sequence,
  // address, size) for each in ring order, and returns how many it consumed.
  // No event object is made. Events published during the call wait for the
  // next one. An event whose callback throws counts as consumed.
  drainEach(callback, max = Infinity) {
    if (typeof callback !== 'function') throw new TypeError('TraceRing.drainEach: callback must be a function');
    checkMax(max);
    const words = this.#words;
    const quads = this.#quads;
    const mask = this.#mask;
    const quadsPerSlot = this.#quadsPerSlot;
    // Acquire: every slot before head is completely written.
    const head = Atomics.load(words, W_HEAD) & mask;
    let tail = Atomics.load(words, W_TAIL) & mask;
    let count = 0;
    try {
      while (tail !== head && count < max) {
        const q = HEADER_BYTES / 8 + tail * quadsPerSlot;
        const sequence = quads[q];
        const address = quads[q + 1];
        const size = words[2 * q + 4];
        tail = (tail + 1) & mask;
        count += 1;
        // The slot has been copied out; give it back early in long drains.
        if (count % RELEASE_EVERY === 0) Atomics.store(words, W_TAIL, tail);
        callback(sequence, address, size);
      }
    } finally {
      Atomics.store(words, W_TAIL, tail);
    }
    return count;
  }

  // Consumes up to `max` published events and returns them in ring order.
  drain(max = Infinity) {
    const events = [];
    this.drainEach((sequence, address, size) => { events.push({ sequence, address, size }); }, max);
    return events;
  }

  // An async iterator over the events as they are published. It consumes
  // everything published, then polls the ring every `intervalMs`
  // milliseconds (0: every turn of the event loop) while it is empty. After
  // stop() or an abort of `signal` it yields what had been published when
  // it noticed (at the next event it was asked for: at most slotCount - 1
  // events), then ends without an error. Each event is consumed as it is
  // yielded, so leaving the loop early leaves the rest in the ring. While it waits for events, its timer keeps
  // the event loop alive.
  events({ signal, intervalMs = 1 } = {}) {
    if (signal !== undefined &&
        (signal === null || typeof signal.aborted !== 'boolean' || typeof signal.addEventListener !== 'function')) {
      throw new TypeError('TraceRing.events: signal must be an AbortSignal');
    }
    if (typeof intervalMs !== 'number') throw new TypeError('TraceRing.events: intervalMs must be a number');
    if (!(intervalMs >= 0) || intervalMs === Infinity) {
      throw new RangeError(`TraceRing.events: intervalMs must be a finite number >= 0 (got ${intervalMs})`);
    }
    // The stop count is taken now, not at the first next(), so that stop()
    // also ends an iterator that has not started yet.
    return this.#poll(this.#stops, signal, intervalMs);
  }

  [Symbol.asyncIterator]() {
    return this.events();
  }

  // Ends the iterators created by events() before this call (see there);
  // iterators created later are not affected.
  stop() {
    this.#stops += 1;
    for (const wake of [...this.#sleepers]) wake();
  }

  async *#poll(stops, signal, intervalMs) {
    const words = this.#words;
    const quads = this.#quads;
    const mask = this.#mask;
    const quadsPerSlot = this.#quadsPerSlot;
    const stopped = () => this.#stops !== stops || (signal !== undefined && signal.aborted);
    for (let last = false; ;) {
      // Decided before head is loaded, so that the last pass covers
      // everything published before the stop was noticed.
      last = last || stopped();
      const head = Atomics.load(words, W_HEAD) & mask;
      let found = false;
      for (;;) {
        // Loaded again after every yield, in case the loop body drained too.
        const tail = Atomics.load(words, W_TAIL) & mask;
        if (tail === head) break;
        // A stop asked for in the loop body ends this pass; the last one
        // starts from a fresh head.
        if (!last && found && stopped()) break;
        const q = HEADER_BYTES / 8 + tail * quadsPerSlot;
        const event = { sequence: quads[q], address: quads[q + 1], size: words[2 * q + 4] };
        Atomics.store(words, W_TAIL, (tail + 1) & mask);
        found = true;
        yield event;
      }
      if (last) return;
      if (!found) await this.#sleep(signal, intervalMs);
    }
  }

  #sleep(signal, intervalMs) {
    return new Promise((resolve) => {
      const wake = () => {
        this.#sleepers.delete(wake);
        if (signal !== undefined) signal.removeEventListener('abort', wake);
        if (intervalMs === 0) clearImmediate(timer);
        else clearTimeout(timer);
        resolve();
      };
      const timer = intervalMs === 0 ? setImmediate(wake) : setTimeout(wake, intervalMs);
      this.#sleepers.add(wake);
      if (signal !== undefined) signal.addEventListener('abort', wake, { once: true });
    });
  }
}

module.exports = { TraceRing, HEADER_BYTES, MAGIC, FORMAT_VERSION };
