'use strict';

// The JavaScript reader of shared-memory trace rings (trace.js): allocating
// rings, registering the hook that fills them, and consuming their events
// synchronously, through an async iterator, and from a Worker that holds
// nothing but the buffer.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { inspect } = require('node:util');
const { Worker } = require('node:worker_threads');
const { setImmediate: nextTurn } = require('node:timers/promises');
const { unicorn, x86Engine, assertThrowsExactly, BASE, repeat, MIXED, MIXED_END, MIXED_STEPS } = require('./helpers/engine');
const { waitUntil, settleRun, stopRun } = require('./helpers/waiting');
const { GATE_PAGE, openGate } = require('./helpers/gate');
const { TraceRing, HEADER_BYTES, MAGIC, FORMAT_VERSION } = require('../trace');

const { PROT, X86_REG } = unicorn;
const TRACE_PATH = path.join(__dirname, '..', 'trace.js');

const INC_RAX = [0x48, 0xff, 0xc0]; // inc rax
const ADD_RAX_1 = [0x48, 0x83, 0xc0, 0x01]; // add rax, 1


const sequencesOf = (events) => events.map((e) => e.sequence);
const addressesOf = (events) => events.map((e) => e.address);
const range = (from, n) => Array.from({ length: n }, (_, i) => BigInt(from + i));

// The events of `steps` numbered from `first` on.
const numbered = (steps, first = 0) => steps.map((step, i) => ({ sequence: BigInt(first + i), ...step }));

// The header as the producer reads it, straight from the buffer.
function rawHeader(buffer) {
  const w = new Uint32Array(buffer, 0, HEADER_BYTES / 4);
  return { magic: w[0], formatVersion: w[1], slotSize: w[2], slotCount: w[3], head: w[4], tail: w[6], dropped: w[8] };
}

// A buffer with a header of its own making, for the reader to reject.
function bufferWithHeader({ bytes, magic = MAGIC, formatVersion = FORMAT_VERSION, slotSize = 32, slotCount = 8 }) {
  const buffer = new SharedArrayBuffer(bytes);
  new Uint32Array(buffer, 0, 4).set([magic, formatVersion, slotSize, slotCount]);
  return buffer;
}

// Collects everything an iterator yields, calling `onEvent(event, received)`
// after each event.
async function collect(iterator, onEvent = () => {}) {
  const received = [];
  for await (const event of iterator) {
    received.push(event);
    onEvent(event, received);
  }
  return received;
}

describe('allocating a ring', () => {
  const geometries = [
    [{}, 32, 4096],
    [{ slotCount: 1 }, 32, 1],
    [{ slotCount: 8, slotSize: 48 }, 48, 8],
    [{ slotSize: 64, slotCount: 2 ** 10 }, 64, 1024],
  ];
  for (const [options, slotSize, slotCount] of geometries) {
    it(`${JSON.stringify(options)} gives ${slotCount} slots of ${slotSize} bytes, with the header already written`, () => {
      const ring = new TraceRing(options);
      assert.ok(ring.buffer instanceof SharedArrayBuffer);
      assert.equal(ring.buffer.byteLength, 64 + slotCount * slotSize);
      assert.deepEqual([ring.slotSize, ring.slotCount, ring.pending, ring.dropped], [slotSize, slotCount, 0, 0]);
      assert.deepEqual(rawHeader(ring.buffer), {
        magic: 0x54524e47, formatVersion: 1, slotSize, slotCount, head: 0, tail: 0, dropped: 0,
      });
      const again = TraceRing.from(ring.buffer);
      assert.deepEqual([again.buffer, again.slotSize, again.slotCount], [ring.buffer, slotSize, slotCount]);
    });
  }

  it('the engine accepts every such ring; one slot holds no event at all', () => {
    for (const [options, , slotCount] of geometries) {
      const ring = new TraceRing(options);
      const engine = x86Engine(MIXED);
      ring.attach(engine);
      engine.emuStart(BASE, MIXED_END);
      const kept = Math.min(MIXED_STEPS.length, slotCount - 1);
      assert.deepEqual([ring.pending, ring.dropped], [kept, MIXED_STEPS.length - kept], JSON.stringify(options));
      assert.deepEqual(ring.drain(), numbered(MIXED_STEPS.slice(0, kept)));
      engine.close();
    }
  });

  it('refuses slot counts that are not powers of two and slot sizes that are not multiples of 8 from 32 on', () => {
    const COUNT = (got) => `TraceRing: slotCount must be a power of two between 1 and 2^31 (got ${got})`;
    const SIZE = (got) => `TraceRing: slotSize must be an integer >= 32 and a multiple of 8 (got ${got})`;
    const cases = [
      [{ slotCount: 0 }, RangeError, COUNT(0)],
      [{ slotCount: 3 }, RangeError, COUNT(3)],
      [{ slotCount: 6 }, RangeError, COUNT(6)],
      [{ slotCount: -4 }, RangeError, COUNT(-4)],
      [{ slotCount: 1.5 }, RangeError, COUNT(1.5)],
      [{ slotCount: 2 ** 32 }, RangeError, COUNT(2 ** 32)],
      [{ slotCount: NaN }, RangeError, COUNT(NaN)],
      [{ slotCount: '8' }, TypeError, 'TraceRing: slotCount must be a number'],
      [{ slotCount: 8n }, TypeError, 'TraceRing: slotCount must be a number'],
      [{ slotSize: 24 }, RangeError, SIZE(24)],
      [{ slotSize: 33 }, RangeError, SIZE(33)],
      [{ slotSize: 36 }, RangeError, SIZE(36)],
      [{ slotSize: 0 }, RangeError, SIZE(0)],
      [{ slotSize: 40.5 }, RangeError, SIZE(40.5)],
      [{ slotSize: '32' }, TypeError, 'TraceRing: slotSize must be a number'],
    ];
    for (const [options, Kind, message] of cases) {
      assertThrowsExactly(() => new TraceRing(options), Kind, message);
    }
  });
});

describe('TraceRing.from', () => {
  it('reads the geometry the engine wrote into a buffer it was given, and the events in its slots', () => {
    const buffer = new SharedArrayBuffer(64 + 16 * 48);
    const engine = x86Engine(MIXED);
    engine.hookAddSAB(4, buffer, 48, 16, []);
    engine.emuStart(BASE, MIXED_END);
    const ring = TraceRing.from(buffer);
    assert.deepEqual([ring.slotSize, ring.slotCount, ring.pending], [48, 16, 6]);
    assert.deepEqual(ring.drain(), numbered(MIXED_STEPS));
    assert.equal(rawHeader(buffer).tail, 6, 'consuming moved the tail in the buffer');
    engine.close();
  });

  it('accepts a typed array over the buffer, at any offset', () => {
    const ring = new TraceRing({ slotCount: 8 });
    for (const view of [new Uint8Array(ring.buffer, 16), new BigUint64Array(ring.buffer), Buffer.from(ring.buffer, 64)]) {
      const again = TraceRing.from(view);
      assert.equal(again.buffer, ring.buffer);
      assert.equal(again.slotCount, 8);
    }
  });

  it('readers over one buffer share its consumer position', () => {
    const ring = new TraceRing({ slotCount: 8 });
    const engine = x86Engine(MIXED);
    ring.attach(engine);
    engine.emuStart(BASE, MIXED_END);
    const other = TraceRing.from(ring.buffer);
    assert.deepEqual(other.drain(2), numbered(MIXED_STEPS.slice(0, 2)));
    assert.equal(ring.pending, 4);
    assert.deepEqual(ring.drain(), numbered(MIXED_STEPS.slice(2), 2));
    assert.equal(other.pending, 0);
    engine.close();
  });

  it('refuses buffers without a usable header', () => {
    const NOT_SHARED = 'TraceRing.from: expected a SharedArrayBuffer or a typed array over one';
    const cases = [
      ['a zeroed buffer', new SharedArrayBuffer(4096), Error,
        'TraceRing.from: no trace ring header in this buffer yet (magic 0x0, expected 0x54524e47); ' +
        'create it with new TraceRing() or register a hook on it first'],
      ['a buffer shorter than a header', new SharedArrayBuffer(32), RangeError,
        'TraceRing.from: a ring needs at least 64 bytes (got 32)'],
      ['format version 2', bufferWithHeader({ bytes: 320, formatVersion: 2 }), Error,
        'TraceRing.from: unsupported ring format version 2 (expected 1)'],
      ['slotCount 6', bufferWithHeader({ bytes: 4096, slotCount: 6 }), RangeError,
        'TraceRing.from: slotCount must be a power of two between 1 and 2^31 (got 6)'],
      ['slotSize 20', bufferWithHeader({ bytes: 4096, slotSize: 20 }), RangeError,
        'TraceRing.from: slotSize must be an integer >= 32 and a multiple of 8 (got 20)'],
      ['slots beyond the buffer', bufferWithHeader({ bytes: 64 + 8 * 32, slotCount: 16 }), RangeError,
        'TraceRing.from: the header describes 576 bytes but the buffer has 320'],
      ['an ArrayBuffer', new ArrayBuffer(4096), TypeError, NOT_SHARED],
      ['a Uint8Array over an ArrayBuffer', new Uint8Array(4096), TypeError, NOT_SHARED],
      ['a plain object', { buffer: new TraceRing({ slotCount: 8 }).buffer }, TypeError, NOT_SHARED],
      ['undefined', undefined, TypeError, NOT_SHARED],
    ];
    for (const [what, buffer, Kind, message] of cases) {
      assert.throws(() => TraceRing.from(buffer), (err) => {
        assert.equal(err.constructor, Kind, what);
        assert.equal(err.message, message, what);
        return true;
      });
    }
  });
});

describe('draining synchronous runs', () => {
  // [slotCount, instructions per run, runs]: every run fits in the ring, and
  // together they wrap it several times.
  const schedules = [[8, 5, 6], [4, 3, 10], [64, 63, 5], [2, 1, 7]];
  for (const [slotCount, perRun, runs] of schedules) {
    it(`${runs} runs of ${perRun} into ${slotCount} slots, drained between runs, give every event in order`, () => {
      const total = perRun * runs;
      const ring = new TraceRing({ slotCount });
      const engine = x86Engine(repeat(ADD_RAX_1, total));
      ring.attach(engine);
      const received = [];
      for (let start = BASE; start < BASE + 4 * total; start += 4 * perRun) {
        engine.emuStart(start, start + 4 * perRun);
        assert.equal(ring.pending, perRun);
        received.push(...ring.drain());
        assert.equal(ring.pending, 0);
      }
      assert.equal(ring.dropped, 0);
      assert.deepEqual(received, range(0, total).map((i) => ({ sequence: i, address: BigInt(BASE) + 4n * i, size: 4 })));
      assert.equal(engine.regRead(X86_REG.RAX), BigInt(total));
      engine.close();
    });
  }

  it('drains at most max events per call, and a later call goes on where it stopped', () => {
    const ring = new TraceRing({ slotCount: 8 });
    const engine = x86Engine(repeat(INC_RAX, 12));
    ring.attach(engine);
    engine.emuStart(BASE, BASE + 7 * 3); // fills the ring: 7 events
    const steps = [
      [() => ring.drain(3), [0, 1, 2], 4],
      [() => ring.drain(0), [], 4],
      [() => ring.drain(1), [3], 3],
      [() => ring.drain(Infinity), [4, 5, 6], 0],
      [() => ring.drain(), [], 0],
    ];
    for (const [drain, sequences, left] of steps) {
      assert.deepEqual(sequencesOf(drain()), sequences.map(BigInt));
      assert.equal(ring.pending, left);
    }
    engine.emuStart(BASE + 7 * 3, BASE + 12 * 3); // wraps past the end of the slots
    assert.deepEqual(sequencesOf(ring.drain(10)), range(7, 5));
    assert.deepEqual([ring.pending, ring.dropped], [0, 0]);
    engine.close();
  });

  it('reports what a full ring dropped; sequence numbers go on past the dropped events', () => {
    const ring = new TraceRing({ slotCount: 8 });
    const engine = x86Engine(repeat(INC_RAX, 10));
    ring.attach(engine);
    engine.emuStart(BASE, BASE + 30);
    assert.deepEqual([ring.pending, ring.dropped], [7, 3]);
    assert.deepEqual(ring.drain(), range(0, 7).map((i) => ({ sequence: i, address: BigInt(BASE) + 3n * i, size: 3 })));

    engine.emuStart(BASE, BASE + 6);
    assert.deepEqual(sequencesOf(ring.drain()), [10n, 11n]);
    assert.equal(ring.dropped, 3, 'the counter stays until a hook is registered again');
    engine.close();
  });

  it('drainEach hands over sequence, address and size without an event object', () => {
    const ring = new TraceRing({ slotCount: 8, slotSize: 40 });
    const engine = x86Engine(MIXED);
    ring.attach(engine);
    engine.emuStart(BASE, MIXED_END);
    const calls = [];
    const count = ring.drainEach(function each(...args) { calls.push({ self: this, args }); });
    assert.equal(count, 6);
    assert.deepEqual(calls, MIXED_STEPS.map(({ address, size }, i) => ({ self: undefined, args: [BigInt(i), address, size] })));
    assert.equal(ring.drainEach(() => assert.fail('the ring is empty')), 0);
    engine.close();
  });

  it('an event whose callback throws is consumed; the ones after it stay in the ring', () => {
    const ring = new TraceRing({ slotCount: 8 });
    const engine = x86Engine(MIXED);
    ring.attach(engine);
    engine.emuStart(BASE, MIXED_END);
    const seen = [];
    const failure = new Error('consumer failed');
    assert.throws(() => ring.drainEach((sequence) => {
      seen.push(sequence);
      if (sequence === 2n) throw failure;
    }), (err) => err === failure);
    assert.deepEqual(seen, [0n, 1n, 2n]);
    assert.equal(ring.pending, 3);
    assert.deepEqual(ring.drain(), numbered(MIXED_STEPS.slice(3), 3));
    engine.close();
  });

  it('a long drain gives consumed slots back to the producer before it ends', () => {
    const ring = new TraceRing({ slotCount: 1024 });
    const engine = x86Engine(repeat(INC_RAX, 1023), { size: 0x2000 });
    ring.attach(engine);
    engine.emuStart(BASE, BASE + 3 * 1023);
    assert.equal(ring.pending, 1023);
    let pendingAtLast;
    ring.drainEach((sequence) => { if (sequence === 1022n) pendingAtLast = ring.pending; });
    assert.ok(pendingAtLast < 1023, `pending ${pendingAtLast} during the last callback`);
    assert.equal(ring.pending, 0);
    engine.close();
  });

  it('refuses a max that is not a count, and a drainEach without a callback', () => {
    const ring = new TraceRing({ slotCount: 8 });
    const MAX = (got) => `TraceRing: max must be a non-negative integer or Infinity (got ${got})`;
    const cases = [
      [() => ring.drain(-1), RangeError, MAX(-1)],
      [() => ring.drain(1.5), RangeError, MAX(1.5)],
      [() => ring.drain(NaN), RangeError, MAX(NaN)],
      [() => ring.drain('2'), TypeError, 'TraceRing: max must be a number'],
      [() => ring.drain(null), TypeError, 'TraceRing: max must be a number'],
      [() => ring.drainEach(() => {}, -Infinity), RangeError, MAX(-Infinity)],
      [() => ring.drainEach(), TypeError, 'TraceRing.drainEach: callback must be a function'],
      [() => ring.drainEach({}), TypeError, 'TraceRing.drainEach: callback must be a function'],
    ];
    for (const [call, Kind, message] of cases) assertThrowsExactly(call, Kind, message);
  });
});

describe('registering the hook', () => {
  it('hookArguments lists what hookAddSAB takes, leaving out trailing unset arguments', () => {
    const ring = new TraceRing({ slotCount: 16, slotSize: 40 });
    const onWatched = () => {};
    const base = [4, ring.buffer, 40, 16];
    const cases = [
      [undefined, [...base, []]],
      [{}, [...base, []]],
      [{ watchAddresses: [0x1000n, 0x2000] }, [...base, [0x1000n, 0x2000]]],
      [{ onWatched }, [...base, [], onWatched]],
      [{ begin: 0x1000, end: 0x1010n }, [...base, [], undefined, 0x1000, 0x1010n]],
      [{ begin: 1 }, [...base, [], undefined, 1]],
      [{ end: 5n }, [...base, [], undefined, undefined, 5n]],
      [{ watchAddresses: [1], onWatched, begin: 2, end: 3 }, [...base, [1], onWatched, 2, 3]],
    ];
    for (const [options, expected] of cases) {
      const args = ring.hookArguments(options);
      assert.deepEqual(args, expected, inspect(options));
      assert.equal(args[1], ring.buffer);
    }
  });

  // What the ring of MIXED holds for each way of registering.
  const registrations = [
    ['attach with no options', (ring, engine) => ring.attach(engine), numbered(MIXED_STEPS)],
    ['attach bounded by begin and end', (ring, engine) => ring.attach(engine, { begin: 0x1003, end: 0x100a }),
      numbered(MIXED_STEPS.slice(2, 5))],
    ['attach with watched addresses and no callback', (ring, engine) => ring.attach(engine, { watchAddresses: [0x1003, 0x100an] }),
      [0, 1, 3, 5].map((i) => ({ sequence: BigInt(i), ...MIXED_STEPS[i] }))],
    ['hookAddSAB with hookArguments', (ring, engine) => engine.hookAddSAB(...ring.hookArguments({ begin: 0x1006, end: 0x2000 })),
      numbered(MIXED_STEPS.slice(3))],
  ];
  for (const [what, register, expected] of registrations) {
    it(`${what} fills the ring with the matching events`, () => {
      const ring = new TraceRing({ slotCount: 8 });
      const engine = x86Engine(MIXED);
      assert.equal(typeof register(ring, engine), 'number');
      engine.emuStart(BASE, MIXED_END);
      assert.deepEqual(ring.drain(), expected);
      engine.close();
    });
  }

  it('events at watched addresses go to onWatched instead of the ring', { timeout: 20000 }, async () => {
    const ring = new TraceRing({ slotCount: 8 });
    const engine = x86Engine(MIXED);
    const calls = [];
    ring.attach(engine, { watchAddresses: [0x1001n, 0x100f], onWatched: (...args) => calls.push(args) });
    engine.emuStart(BASE, MIXED_END);
    assert.deepEqual(addressesOf(ring.drain()), [0x1000n, 0x1003n, 0x1006n, 0x100an]);
    await waitUntil(() => calls.length >= 2, 'the onWatched calls');
    assert.deepEqual(calls, [[0x1001n, 2, 1n], [0x100fn, 10, 5n]]);
    engine.close();
  });

  it('the handle deletes the hook; registering again empties the ring and clears dropped', () => {
    const ring = new TraceRing({ slotCount: 4 });
    const engine = x86Engine(MIXED);
    const first = ring.attach(engine);
    engine.emuStart(BASE, MIXED_END);
    assert.deepEqual([ring.pending, ring.dropped], [3, 3]);
    engine.hookDel(first);
    engine.emuStart(BASE, MIXED_END);
    assert.deepEqual([ring.pending, ring.dropped], [3, 3], 'nothing written after hookDel');

    ring.attach(engine, { end: 0 }); // begin 1 > end 0: every address
    assert.deepEqual([ring.pending, ring.dropped], [0, 0]);
    engine.emuStart(BASE, BASE + 3); // nop, xor eax, eax
    // No hook was counting during the run in between.
    assert.deepEqual(sequencesOf(ring.drain()), [6n, 7n], 'the engine goes on counting');
    engine.close();
  });

  it('refuses an onWatched that is not a function, and anything that is not an engine', () => {
    const ring = new TraceRing({ slotCount: 8 });
    const engine = x86Engine();
    for (const onWatched of ['f', null, 1, {}]) {
      assertThrowsExactly(() => ring.attach(engine, { onWatched }), TypeError, 'TraceRing: onWatched must be a function');
      assertThrowsExactly(() => ring.hookArguments({ onWatched }), TypeError, 'TraceRing: onWatched must be a function');
    }
    for (const notEngine of [undefined, null, {}, { hookAddSAB: 1 }, 'engine']) {
      assertThrowsExactly(() => ring.attach(notEngine), TypeError, 'TraceRing.attach: expected an engine');
    }
    engine.close();
  });
});

describe('iterating events', () => {
  // A ring of 8 slots holding the first `n` instructions of an `inc rax`
  // sequence, and its engine.
  function filledRing(n) {
    const ring = new TraceRing({ slotCount: 8 });
    const engine = x86Engine(repeat(INC_RAX, 16));
    ring.attach(engine);
    engine.emuStart(BASE, BASE + 3 * n);
    return { ring, engine };
  }
  const incEvents = (first, n) => range(first, n).map((i) => ({ sequence: i, address: BigInt(BASE) + 3n * i, size: 3 }));

  const endings = [
    ['stop() after events()', (ring) => { const it = ring.events(); ring.stop(); return it; }],
    ['a signal aborted before events()', (ring) => ring.events({ signal: AbortSignal.abort() })],
    ['a signal aborted after events()', (ring) => {
      const controller = new AbortController();
      const it = ring.events({ signal: controller.signal, intervalMs: 0 });
      controller.abort();
      return it;
    }],
  ];
  for (const [what, start] of endings) {
    it(`ended by ${what} before reading, it yields what was published, then ends`, { timeout: 10000 }, async () => {
      const { ring, engine } = filledRing(7);
      assert.deepEqual(await collect(start(ring)), incEvents(0, 7));
      assert.equal(ring.pending, 0);
      engine.close();
    });
  }

  for (const [what, end] of [
    ['stop()', (ring) => ring.stop()],
    ['an abort', (ring, controller) => controller.abort()],
  ]) {
    it(`${what} wakes an iterator waiting on an empty ring`, { timeout: 10000 }, async () => {
      const ring = new TraceRing({ slotCount: 8 });
      const controller = new AbortController();
      // A poll interval beyond the test's time limit: only the wake-up
      // can end the wait in time.
      const iterator = ring.events({ signal: controller.signal, intervalMs: 30_000 });
      const next = iterator.next();
      await nextTurn();
      end(ring, controller);
      assert.deepEqual(await next, { done: true, value: undefined });
    });
  }

  it('stop() ends only the iterators that existed when it was called', { timeout: 10000 }, async () => {
    const { ring, engine } = filledRing(3);
    const before = ring.events({ intervalMs: 0 });
    ring.stop();
    const after = ring.events({ intervalMs: 0 });
    assert.deepEqual(await collect(before), incEvents(0, 3));
    engine.emuStart(BASE + 9, BASE + 15);
    assert.deepEqual(await after.next(), { done: false, value: incEvents(3, 1)[0] });
    assert.deepEqual(await after.next(), { done: false, value: incEvents(4, 1)[0] });
    await after.return();
    engine.close();
  });

  it('leaving the loop early leaves the events not yet yielded in the ring', { timeout: 10000 }, async () => {
    const { ring, engine } = filledRing(7);
    const received = [];
    for await (const event of ring) {
      received.push(event);
      if (received.length === 3) break;
    }
    assert.deepEqual(received, incEvents(0, 3));
    assert.equal(ring.pending, 4);
    assert.deepEqual(ring.drain(), incEvents(3, 4));
    engine.close();
  });

  it('refuses options it cannot honour', () => {
    const ring = new TraceRing({ slotCount: 8 });
    const INTERVAL = (got) => `TraceRing.events: intervalMs must be a finite number >= 0 (got ${got})`;
    const SIGNAL = 'TraceRing.events: signal must be an AbortSignal';
    const cases = [
      [{ intervalMs: -1 }, RangeError, INTERVAL(-1)],
      [{ intervalMs: NaN }, RangeError, INTERVAL(NaN)],
      [{ intervalMs: Infinity }, RangeError, INTERVAL(Infinity)],
      [{ intervalMs: '5' }, TypeError, 'TraceRing.events: intervalMs must be a number'],
      [{ signal: null }, TypeError, SIGNAL],
      [{ signal: {} }, TypeError, SIGNAL],
      [{ signal: new AbortController() }, TypeError, SIGNAL],
    ];
    for (const [options, Kind, message] of cases) assertThrowsExactly(() => ring.events(options), Kind, message);
  });

  // The guest traces 8 `inc rax` and a jump, waits (untraced) until the gate
  // byte opens, then traces 8 `inc rbx`. The test opens the gate only once
  // the iterator has yielded the jump, so the run can only end if events
  // arrive while it is going on.
  const TWO_PHASES = [
    ...repeat(INC_RAX, 8), //                   0x1000  8 x inc rax
    0xe9, 0xe3, 0x00, 0x00, 0x00, //            0x1018  jmp wait
    ...repeat([0x90], 3), //                    0x101d  (nop padding)
    ...repeat([0x48, 0xff, 0xc3], 8), //        0x1020  again: 8 x inc rbx
    ...repeat([0x90], 0xc8), //                 0x1038  (nop padding; the run ends at 0x1038)
    0x80, 0x3c, 0x25, 0x00, 0x30, 0x00, 0x00, 0x00, // 0x1100 wait: cmp byte ptr [0x3000], 0
    0x74, 0xf6, //                              0x1108  je wait
    0xe9, 0x11, 0xff, 0xff, 0xff, //            0x110a  jmp again
  ];
  const TWO_PHASES_END = 0x1038;
  const JUMP = 0x1018n;
  const TWO_PHASES_EVENTS = [
    ...Array.from({ length: 8 }, (_, i) => ({ address: BigInt(0x1000 + 3 * i), size: 3 })),
    { address: JUMP, size: 5 },
    ...Array.from({ length: 8 }, (_, i) => ({ address: BigInt(0x1020 + 3 * i), size: 3 })),
  ];

  for (const intervalMs of [0, 5]) {
    for (const [how, makeEnd] of [
      ['stop()', (ring) => ({ options: {}, end: () => ring.stop() })],
      ['an abort', () => {
        const controller = new AbortController();
        return { options: { signal: controller.signal }, end: () => controller.abort() };
      }],
    ]) {
      it(`yields the events of an asynchronous run as they come, polling every ${intervalMs} ms, until ${how}`, { timeout: 30000 }, async () => {
        const ring = new TraceRing({ slotCount: 32 });
        const engine = x86Engine(TWO_PHASES);
        const gate = new Uint8Array(new SharedArrayBuffer(0x1000));
        engine.memMapPtr(GATE_PAGE, Buffer.from(gate.buffer), PROT.RW);
        ring.attach(engine, { begin: 0x1000, end: 0x10ff });
        const { options, end } = makeEnd(ring);

        const consumer = collect(ring.events({ ...options, intervalMs }), (event) => {
          if (event.address === JUMP) openGate(gate);
        });
        const run = engine.emuStartAsync(BASE, TWO_PHASES_END, 20_000_000);
        const { stoppedByBackstop } = await settleRun(engine, run, { afterMs: 20000 });
        assert.equal(stoppedByBackstop, false, 'the gate was never opened');
        end();
        assert.deepEqual(await consumer, numbered(TWO_PHASES_EVENTS));
        assert.deepEqual([ring.pending, ring.dropped], [0, 0]);
        assert.deepEqual(engine.regReadBatch([X86_REG.RAX, X86_REG.RBX]), [8n, 8n]);
        engine.close();
      });
    }
  }

  // An endless traced loop: even sequence numbers are `inc rax`, odd ones
  // the jump back.
  const LOOP = [
    0x48, 0xff, 0xc0, // 0x1000 inc rax
    0xeb, 0xfb, //       0x1003 jmp 0x1000
  ];
  for (const how of ['stop()', 'an abort']) {
    it(`${how} from inside the loop ends an iteration over a running guest after at most a ring's worth`, { timeout: 30000 }, async () => {
      const ring = new TraceRing({ slotCount: 64 });
      const engine = x86Engine(LOOP);
      ring.attach(engine);
      const controller = new AbortController();
      const run = engine.emuStartAsync(BASE, BASE + 0x100, 20_000_000);
      let endedAt;
      let received;
      try {
        received = await collect(ring.events({ signal: controller.signal, intervalMs: 0 }), (event, all) => {
          if (all.length === 2000) {
            endedAt = all.length;
            if (how === 'stop()') ring.stop();
            else controller.abort();
          }
        });
      } finally {
        await stopRun(engine, run);
      }
      assert.equal(endedAt, 2000);
      assert.ok(received.length - endedAt <= ring.slotCount - 1, `${received.length - endedAt} events after the end`);
      assert.equal(received[0].sequence, 0n);
      let gaps = 0n;
      received.forEach(({ sequence, address, size }, i) => {
        const odd = sequence % 2n === 1n;
        assert.deepEqual([address, size], odd ? [0x1003n, 2] : [0x1000n, 3], `event ${i}`);
        if (i > 0) {
          assert.ok(sequence > received[i - 1].sequence, `event ${i} out of order`);
          gaps += sequence - received[i - 1].sequence - 1n;
        }
      });
      assert.ok(gaps <= BigInt(ring.dropped), `${gaps} missing numbers, ${ring.dropped} dropped`);
      engine.close();
    });
  }
});

describe('a Worker reading the ring during an asynchronous run', () => {
  // The guest runs batches of 22 traced instructions; after each it waits,
  // untraced, until the gate byte at 0x3000 equals its batch count in DL.
  // The Worker adds 1 to the gate byte when it has read a batch's last event,
  // so the guest can never get more than a batch ahead of the reader and the
  // 32-slot ring never fills.
  const BATCHES = 2000;
  const PACED = [
    0xb9, 0xd0, 0x07, 0x00, 0x00, //       0x1000 mov ecx, 2000
    0x31, 0xd2, //                         0x1005 xor edx, edx
    0xe9, 0xf4, 0x00, 0x00, 0x00, //       0x1007 jmp payload
    0x38, 0x14, 0x25, 0x00, 0x30, 0x00, 0x00, // 0x100c wait: cmp byte ptr [0x3000], dl
    0x75, 0xf7, //                         0x1013 jne wait
    0xff, 0xc9, //                         0x1015 dec ecx
    0x0f, 0x85, 0xe3, 0x00, 0x00, 0x00, // 0x1017 jnz payload
    ...repeat([0x90], 0x100 - 0x1d), //    0x101d done (nop padding)
    ...repeat([0x48, 0xff, 0xc3], 20), //  0x1100 payload: 20 x inc rbx
    0xfe, 0xc2, //                         0x113c inc dl
    0xe9, 0xc9, 0xfe, 0xff, 0xff, //       0x113e jmp wait
  ];
  const PACED_END = 0x101d;
  const BATCH = [
    ...Array.from({ length: 20 }, (_, k) => [0x1100 + 3 * k, 3]),
    [0x113c, 2],
    [0x113e, 5],
  ];

  const READER = `
    'use strict';
    const { parentPort, workerData } = require('node:worker_threads');
    const { tracePath, buffer, gate, batch } = workerData;
    const { TraceRing } = require(tracePath);
    const ring = TraceRing.from(buffer);
    const gateBytes = new Uint8Array(gate);
    const lastOfBatch = BigInt(batch[batch.length - 1][0]);
    parentPort.once('message', () => ring.stop()); // the run is over
    (async () => {
      let count = 0;
      const faults = [];
      parentPort.postMessage({ slotSize: ring.slotSize, slotCount: ring.slotCount });
      for await (const { sequence, address, size } of ring.events({ intervalMs: 0 })) {
        const [expectedAddress, expectedSize] = batch[count % batch.length];
        if (sequence !== BigInt(count) || address !== BigInt(expectedAddress) || size !== expectedSize) {
          if (faults.length < 5) faults.push({ count, sequence: String(sequence), address: String(address), size });
        }
        count += 1;
        if (address === lastOfBatch) Atomics.add(gateBytes, 0, 1); // the guest may run its next batch
      }
      parentPort.postMessage({
        count, faults, dropped: ring.dropped, pending: ring.pending, modules: Object.keys(require.cache),
      });
    })().catch((err) => parentPort.postMessage({ error: String(err && err.stack) }));
  `;

  it('TraceRing.from in the Worker receives every event in sequence order with nothing dropped', { timeout: 90000 }, async () => {
    const ring = new TraceRing({ slotCount: 32 });
    const engine = x86Engine(PACED);
    const gate = new SharedArrayBuffer(0x1000);
    engine.memMapPtr(GATE_PAGE, Buffer.from(gate), PROT.RW);
    ring.attach(engine, { begin: 0x1100, end: 0x11ff });

    const worker = new Worker(READER, {
      eval: true,
      workerData: { tracePath: TRACE_PATH, buffer: ring.buffer, gate, batch: BATCH },
    });
    const failed = new Promise((resolve, reject) => {
      worker.once('error', reject);
      worker.once('exit', (code) => reject(new Error(`the reader exited (${code}) without a reply`)));
    });
    const nextMessage = () => Promise.race([new Promise((resolve) => worker.once('message', resolve)), failed]);
    try {
      assert.deepEqual(await nextMessage(), { slotSize: 32, slotCount: 32 });
      const run = engine.emuStartAsync(BASE, PACED_END, 60_000_000);
      const { stoppedByBackstop } = await settleRun(engine, run, { afterMs: 60000 });
      assert.equal(stoppedByBackstop, false, 'the guest waited at its gate for good');
      const report = nextMessage();
      worker.postMessage('run over');
      const { count, faults, dropped, pending, modules, error } = await report;

      assert.equal(error, undefined);
      assert.deepEqual(faults, []);
      assert.equal(count, BATCHES * BATCH.length);
      assert.ok(count / ring.slotCount > 1000, 'the ring wrapped many times');
      assert.deepEqual([dropped, pending, ring.dropped, ring.pending], [0, 0, 0, 0]);
      assert.deepEqual(modules, [TRACE_PATH], 'the reader loaded nothing but trace.js');
      assert.deepEqual(engine.regReadBatch([X86_REG.RBX, X86_REG.ECX, X86_REG.RIP]), [
        BigInt(20 * BATCHES), 0, BigInt(PACED_END),
      ]);
    } finally {
      await worker.terminate();
      engine.close();
    }
  });
});
