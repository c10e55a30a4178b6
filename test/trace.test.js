'use strict';

// The shared-memory code trace: hookAddSAB writes one slot per executed
// instruction into a ring in a SharedArrayBuffer, which JavaScript (or a
// Worker) consumes by advancing the ring's tail.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { unicorn, x86Engine, assertThrowsExactly, BASE, repeat, MIXED, MIXED_END, MIXED_STEPS } = require('./helpers/engine');
const { runInChild } = require('./helpers/child');
const { HEADER_BYTES, MAGIC, FORMAT_VERSION, ringBytes, RingReader } = require('./helpers/ring');
const { waitUntil, settleRun, stopRun } = require('./helpers/waiting');

const { HOOK, PROT, X86_REG } = unicorn;

const CODE = HOOK.CODE; // 4
const FETCH_UNMAPPED = 8; // UC_ERR_FETCH_UNMAPPED


const INC_RAX = [0x48, 0xff, 0xc0]; // inc rax
const ADD_RAX_1 = [0x48, 0x83, 0xc0, 0x01]; // add rax, 1


// Endless loop over two blocks.
const TWO_BLOCKS = [
  0x48, 0xff, 0xc0, //       0x1000 a: inc rax
  0xeb, 0x0b, //             0x1003    jmp b
  ...repeat([0x90], 11), //  0x1005    (nop padding)
  0x48, 0xff, 0xc3, //       0x1010 b: inc rbx
  0xeb, 0xeb, //             0x1013    jmp a
];

// A ring in a fresh SharedArrayBuffer; `extra` bytes follow the ring.
function makeRing(slotSize = 32, slotCount = 8, { extra = 0, fill } = {}) {
  const sab = new SharedArrayBuffer(ringBytes(slotSize, slotCount) + extra);
  if (fill !== undefined) new Uint8Array(sab).fill(fill);
  return { sab, ring: new RingReader(sab, slotSize, slotCount) };
}

const addressesOf = (events) => events.map((e) => e.address);
const sequencesOf = (events) => events.map((e) => e.sequence);
const range = (from, n) => Array.from({ length: n }, (_, i) => BigInt(from + i));

describe('ring header and slots', () => {
  it('registration writes the header over whatever was there and leaves the slots alone', () => {
    for (const [slotSize, slotCount] of [[32, 8], [48, 4], [64, 1], [32, 1024]]) {
      const { sab, ring } = makeRing(slotSize, slotCount, { extra: 16, fill: 0xcc });
      const engine = x86Engine(MIXED);
      const handle = engine.hookAddSAB(CODE, sab, slotSize, slotCount, []);
      assert.equal(typeof handle, 'number');
      assert.deepEqual(ring.header(), {
        magic: MAGIC, formatVersion: FORMAT_VERSION, slotSize, slotCount, head: 0, tail: 0, dropped: 0,
      });
      const bytes = new Uint8Array(sab);
      assert.deepEqual(bytes.subarray(16, HEADER_BYTES), new Uint8Array(HEADER_BYTES - 16), 'bytes 16..63');
      assert.ok(bytes.subarray(HEADER_BYTES).every((b) => b === 0xcc), 'slots and the bytes after the ring');
      engine.close();
    }
  });

  it('a slot holds sequence, address, size and zeroed reserved fields; its bytes from 32 on are untouched', () => {
    const slotSize = 48;
    const { sab, ring } = makeRing(slotSize, 8, { fill: 0xaa });
    const engine = x86Engine(MIXED);
    engine.hookAddSAB(CODE, sab, slotSize, 8, []);
    engine.emuStart(BASE, MIXED_END);

    assert.deepEqual(ring.header(), {
      magic: MAGIC, formatVersion: FORMAT_VERSION, slotSize, slotCount: 8, head: 6, tail: 0, dropped: 0,
    });
    MIXED_STEPS.forEach((step, i) => {
      assert.deepEqual(ring.slot(i), { sequence: BigInt(i), ...step, reserved32: 0, reserved64: 0n }, `slot ${i}`);
      assert.ok(ring.slotBytes(i).subarray(32).every((b) => b === 0xaa), `slot ${i} bytes 32..47`);
    });
    for (const i of [6, 7]) assert.ok(ring.slotBytes(i).every((b) => b === 0xaa), `unused slot ${i}`);
    assert.equal(engine.regRead(X86_REG.RAX), 0x1122334455667788n);
    engine.close();
  });

  it('with nobody consuming, 10 instructions in 8 slots publish 7 and drop 3, and the dropped ones use up numbers', () => {
    const { sab, ring } = makeRing(32, 8);
    const engine = x86Engine(repeat(INC_RAX, 10));
    engine.hookAddSAB(CODE, sab, 32, 8, []);
    engine.emuStart(BASE, BASE + 30);

    assert.equal(engine.regRead(X86_REG.RAX), 10n, 'every instruction ran');
    assert.deepEqual([ring.head, ring.tail, ring.dropped], [7, 0, 3]);
    const events = ring.drain();
    assert.deepEqual(sequencesOf(events), range(0, 7));
    assert.deepEqual(addressesOf(events), range(0, 7).map((i) => BigInt(BASE) + 3n * i));
    assert.ok(events.every((e) => e.size === 3));

    // The next run's events follow the three dropped numbers.
    engine.emuStart(BASE, BASE + 6);
    assert.deepEqual(sequencesOf(ring.drain()), [10n, 11n]);
    assert.deepEqual([ring.head, ring.tail, ring.dropped], [1, 1, 3]);
    engine.close();
  });

  it('a consumer draining between synchronous runs gets every event in order as the indices wrap', () => {
    const { ring, sab } = makeRing(32, 8);
    const engine = x86Engine(repeat(ADD_RAX_1, 30));
    engine.hookAddSAB(CODE, sab, 32, 8, []);
    const received = [];
    for (let start = BASE; start < BASE + 30 * 4; start += 5 * 4) {
      engine.emuStart(start, start + 5 * 4); // five instructions
      received.push(...ring.drain());
      assert.equal(ring.tail, ring.head);
    }
    assert.equal(ring.dropped, 0);
    assert.deepEqual(sequencesOf(received), range(0, 30));
    assert.deepEqual(addressesOf(received), range(0, 30).map((i) => BigInt(BASE) + 4n * i));
    assert.equal(engine.regRead(X86_REG.RAX), 30n);
    engine.close();
  });

  it('registering again on a used ring resets its indices and counter but not its slots', () => {
    const { sab, ring } = makeRing(32, 4);
    const engine = x86Engine(MIXED);
    const first = engine.hookAddSAB(CODE, sab, 32, 4, []);
    engine.emuStart(BASE, MIXED_END);
    ring.tail = 2;
    assert.deepEqual([ring.head, ring.tail, ring.dropped], [3, 2, 3]);
    const slotsBefore = new Uint8Array(sab).slice(HEADER_BYTES);
    engine.hookDel(first);

    engine.hookAddSAB(CODE, sab, 32, 4, []);
    assert.deepEqual([ring.head, ring.tail, ring.dropped], [0, 0, 0]);
    assert.deepEqual(new Uint8Array(sab).slice(HEADER_BYTES), slotsBefore);
    engine.close();
  });
});

describe('which events reach the ring', () => {
  for (const withCallback of [true, false]) {
    const how = withCallback ? 'with a callback they go to it' : 'without a callback they go nowhere';
    it(`watched addresses never reach the ring; ${how}; either way they use up sequence numbers`, { timeout: 20000 }, async () => {
      const { sab, ring } = makeRing(32, 8);
      const engine = x86Engine(MIXED);
      const calls = [];
      const callback = function watched(...args) { calls.push({ self: this, args }); };
      // One Number and one BigInt address; an address never executed.
      const watch = [0x1003, 0x100an, 0x5000];
      const handle = withCallback
        ? engine.hookAddSAB(CODE, sab, 32, 8, watch, callback)
        : engine.hookAddSAB(CODE, sab, 32, 8, watch, 'not a function');
      engine.emuStart(BASE, MIXED_END);
      assert.equal(calls.length, 0, 'no callback runs inside emuStart');

      const events = ring.drain();
      assert.deepEqual(addressesOf(events), [0x1000n, 0x1001n, 0x1006n, 0x100fn]);
      assert.deepEqual(sequencesOf(events), [0n, 1n, 3n, 5n]);
      assert.equal(ring.dropped, 0);

      if (withCallback) {
        await waitUntil(() => calls.length >= 2, 'the watched-address callbacks');
        assert.deepEqual(calls, [
          { self: undefined, args: [0x1003n, 3, 2n] },
          { self: undefined, args: [0x100an, 5, 4n] },
        ]);
      } else {
        // The next events get 6 and 7: six numbers were used up.
        const seen = [];
        engine.hookAdd(CODE, (address, size, sequence) => seen.push(sequence), 0x1000, 0x1000);
        engine.emuStart(BASE, BASE + 1); // nop
        await waitUntil(() => seen.length >= 1, 'the code hook callback');
        assert.deepEqual([...seen, ...sequencesOf(ring.drain())].sort(), [6n, 7n]);
      }
      engine.hookDel(handle);
      engine.close();
      assert.equal(calls.length, withCallback ? 2 : 0);
    });
  }

  it('code hooks and several rings of one engine take one number each per instruction, across runs', { timeout: 20000 }, async () => {
    const engine = x86Engine(MIXED);
    const a = makeRing(32, 8);
    const b = makeRing(32, 16);
    const hooked = [];
    engine.hookAdd(CODE, (address, size, sequence) => hooked.push({ address, size, sequence }));
    engine.hookAddSAB(CODE, a.sab, 32, 8, []);
    engine.hookAddSAB(CODE, b.sab, 32, 16, []);

    const perInstruction = new Map();
    const note = (events) => {
      for (const e of events) {
        const key = e.address;
        if (!perInstruction.has(key)) perInstruction.set(key, []);
        perInstruction.get(key).push(e.sequence);
      }
    };
    engine.emuStart(BASE, MIXED_END);
    await waitUntil(() => hooked.length >= 6, 'the code hook callbacks');
    note(hooked.splice(0));
    note(a.ring.drain());
    note(b.ring.drain());

    assert.deepEqual([...perInstruction.keys()], MIXED_STEPS.map((s) => s.address));
    MIXED_STEPS.forEach(({ address }, i) => {
      const numbers = perInstruction.get(address).sort((x, y) => (x < y ? -1 : 1));
      assert.deepEqual(numbers, range(3 * i, 3), `instruction at 0x${address.toString(16)}`);
    });

    // The counter is never reset: the next run goes on from 18.
    engine.emuStart(BASE, BASE + 1);
    await waitUntil(() => hooked.length >= 1, 'the code hook callback');
    const next = [...sequencesOf(hooked), ...sequencesOf(a.ring.drain()), ...sequencesOf(b.ring.drain())];
    assert.deepEqual(next.sort(), [18n, 19n, 20n]);
    engine.close();
  });

  const ranges = [
    ['Numbers', [0x1003, 0x100a], [0x1003n, 0x1006n, 0x100an]],
    ['BigInts', [0x1003n, 0x100an], [0x1003n, 0x1006n, 0x100an]],
    ['a single address', [0x1006, 0x1006], [0x1006n]],
    ['begin above end (every address)', [1, 0], MIXED_STEPS.map((s) => s.address)],
    ['values that are neither (ignored)', ['0x1003', null], MIXED_STEPS.map((s) => s.address)],
    ['undefined (ignored)', [undefined, undefined], MIXED_STEPS.map((s) => s.address)],
  ];
  for (const [what, [begin, end], expected] of ranges) {
    it(`begin and end given as ${what} bound the traced addresses`, () => {
      const { sab, ring } = makeRing(32, 8);
      const engine = x86Engine(MIXED);
      engine.hookAddSAB(CODE, sab, 32, 8, [], undefined, begin, end);
      engine.emuStart(BASE, MIXED_END);
      const events = ring.drain();
      assert.deepEqual(addressesOf(events), expected);
      // Instructions outside the range take no number.
      assert.deepEqual(sequencesOf(events), range(0, expected.length));
      engine.close();
    });
  }

  it('hookDel stops the writing and leaves the header with its last values', () => {
    for (const asBigInt of [false, true]) {
      const { sab, ring } = makeRing(32, 4);
      const engine = x86Engine(MIXED);
      const handle = engine.hookAddSAB(CODE, sab, 32, 4, []);
      engine.emuStart(BASE, MIXED_END);
      ring.tail = 1; // the consumer has read one slot
      const before = new Uint8Array(sab).slice();
      assert.deepEqual([ring.head, ring.tail, ring.dropped], [3, 1, 3]);

      assert.equal(engine.hookDel(asBigInt ? BigInt(handle) : handle), undefined);
      engine.emuStart(BASE, MIXED_END);
      assert.deepEqual(new Uint8Array(sab), before, asBigInt ? 'BigInt handle' : 'Number handle');
      engine.close();
    }
  });

  it('a header with garbage in its indices never makes the producer write outside the slots', { timeout: 60000 }, async () => {
    // head values far outside the ring, and slotCount itself (which would
    // address the first byte after the ring); tail at 3 leaves room.
    const result = await runInChild(`
      const { RingReader, ringBytes } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'ring.js'))});
      const GUARD = 512;
      const out = [];
      for (const [head, tail] of [[0xffffffff, 3], [8, 3], [9, 3], [0x80000000, 3], [0x7fffffff, 3], [0, 0xffffffff]]) {
        const sab = new SharedArrayBuffer(ringBytes(32, 8) + GUARD);
        const bytes = new Uint8Array(sab);
        bytes.fill(0x5a, ringBytes(32, 8));
        const ring = new RingReader(sab, 32, 8);
        const engine = fixtures.x86Engine(Array.from({ length: 10 }, () => [0x48, 0xff, 0xc0]).flat()); // 10 x inc rax
        engine.hookAddSAB(unicorn.HOOK.CODE, sab, 32, 8, []);
        ring.words[4] = head;
        ring.words[6] = tail;
        engine.emuStart(0x1000, 0x1000 + 30);
        out.push({
          head: ring.head,
          dropped: ring.dropped,
          guardIntact: bytes.subarray(ringBytes(32, 8)).every((b) => b === 0x5a),
          sequences: [0, 1, 2, 3, 4, 5, 6, 7].map((i) => String(ring.slot(i).sequence)),
        });
        engine.close();
      }
      console.log(JSON.stringify(out));
    `, { timeoutMs: 30000 });
    assert.equal(result.signal, null, 'the child was killed');
    assert.equal(result.status, 0, result.stderr);
    const rows = JSON.parse(result.stdout);
    for (const row of rows) assert.equal(row.guardIntact, true, JSON.stringify(row));
    // Masked to 7, 0, 1, 0, 7: the producer fills up to slot 1 (one short of
    // tail 3), so head ends at 2 and the rest of the 10 events are dropped.
    const written = [3, 2, 1, 2, 3];
    written.forEach((n, i) => {
      assert.deepEqual([rows[i].head, rows[i].dropped], [2, 10 - n], `row ${i}`);
    });
    assert.deepEqual([7, 0, 1].map((i) => rows[0].sequences[i]), ['0', '1', '2']);
    assert.ok(rows[5].head < 8);
  });
});

describe('hookAddSAB arguments', () => {
  it('a closed engine answers "Engine is closed" before anything else', () => {
    const engine = x86Engine();
    engine.close();
    const { sab } = makeRing();
    for (const args of [[], [CODE, sab, 32, 8, []], [8, {}, 1, 1]]) {
      assertThrowsExactly(() => engine.hookAddSAB(...args), Error, 'Engine is closed');
    }
  });

  it('checks the arguments in order and leaves the buffer untouched until the header is written', () => {
    const dirty = (bytes) => {
      const sab = new SharedArrayBuffer(bytes);
      new Uint8Array(sab).fill(0xcc);
      return sab;
    };
    const ok = () => dirty(ringBytes(32, 8));
    const short = () => dirty(ringBytes(32, 8) - 1);
    const EXPECTED =
      'hookAddSAB: expected (type, sabRef, slotSize, slotCount, watchAddresses[, legacyCallback, begin, end])';
    const SAB_REF = 'hookAddSAB: sabRef must be a SharedArrayBuffer or a TypedArray over one';
    const SLOT_SIZE = 'hookAddSAB: slotSize must be >= 32 and multiple of 8';
    const SLOT_COUNT = 'hookAddSAB: slotCount must be a power of two';
    const NOT_ARRAY = 'hookAddSAB: watchAddresses must be an array';
    const NUMBER_EXPECTED = 'A number was expected';
    const cases = [
      [[], TypeError, EXPECTED],
      [[CODE, ok(), 32, 8], TypeError, EXPECTED],
      [[undefined, undefined, undefined, undefined], TypeError, EXPECTED],
      [[8, {}, 33, 6, 'x'], TypeError, 'hookAddSAB v4.0.0 only supports UC_HOOK_CODE'],
      [[12, ok(), 32, 8, []], TypeError, 'hookAddSAB v4.0.0 only supports UC_HOOK_CODE'],
      [[0, ok(), 32, 8, []], TypeError, 'hookAddSAB v4.0.0 only supports UC_HOOK_CODE'],
      [['4', ok(), 32, 8, []], TypeError, NUMBER_EXPECTED],
      [[4n, ok(), 32, 8, []], TypeError, NUMBER_EXPECTED],
      [[CODE, {}, 33, 6, 'x'], TypeError, SAB_REF],
      [[CODE, ok(), '32', 8, []], TypeError, NUMBER_EXPECTED],
      [[CODE, ok(), 33, 'x', []], TypeError, NUMBER_EXPECTED], // both converted before either is checked
      [[CODE, ok(), 33, 6, 'x'], RangeError, SLOT_SIZE],
      [[CODE, ok(), 24, 8, []], RangeError, SLOT_SIZE],
      [[CODE, ok(), 0, 8, []], RangeError, SLOT_SIZE],
      [[CODE, ok(), 36, 8, []], RangeError, SLOT_SIZE],
      [[CODE, ok(), 32, 0, 'x'], RangeError, SLOT_COUNT],
      [[CODE, ok(), 32, 6, 'x'], RangeError, SLOT_COUNT],
      [[CODE, ok(), 32, 3, []], RangeError, SLOT_COUNT],
      [[CODE, short(), 32, 8, 'x'], RangeError, `hookAddSAB: SAB too small (${ringBytes(32, 8) - 1} < ${ringBytes(32, 8)})`],
      [[CODE, dirty(4096), 32, 128, []], RangeError, 'hookAddSAB: SAB too small (4096 < 4160)'],
      [[CODE, ok(), 32, 8, 'x'], TypeError, NOT_ARRAY],
      [[CODE, ok(), 32, 8, { length: 0 }], TypeError, NOT_ARRAY],
      [[CODE, ok(), 32, 8, new Set([0x1000])], TypeError, NOT_ARRAY],
      [[CODE, ok(), 32, 8, undefined], TypeError, NOT_ARRAY],
    ];
    const engine = x86Engine(MIXED);
    for (const [args, Kind, message] of cases) {
      assertThrowsExactly(() => engine.hookAddSAB(...args), Kind, message);
      const sab = args[1];
      if (sab instanceof SharedArrayBuffer) {
        assert.ok(new Uint8Array(sab).every((b) => b === 0xcc), `buffer untouched after "${message}"`);
      }
    }
    // Nothing was registered by the failed calls.
    engine.emuStart(BASE, MIXED_END);
    engine.close();
  });

  it('a watchAddresses entry that fails leaves the whole buffer untouched and registers nothing', () => {
    const throwing = [0x1000];
    Object.defineProperty(throwing, 1, { get() { throw new RangeError('from a getter'); }, enumerable: true });
    const cases = [
      ...['0x1000', null, {}, [0x1000], undefined].map((bad) => [
        [0x1000, 0x1001n, bad], TypeError, 'hookAddSAB: watchAddresses entries must be bigint or number',
      ]),
      [throwing, RangeError, 'from a getter'],
    ];
    for (const [watch, Kind, message] of cases) {
      const { sab } = makeRing(32, 8, { fill: 0xcc });
      const engine = x86Engine(MIXED);
      assertThrowsExactly(() => engine.hookAddSAB(CODE, sab, 32, 8, watch), Kind, message);
      assert.ok(new Uint8Array(sab).every((b) => b === 0xcc), `buffer written before "${message}"`);
      // No hook was registered: a run leaves the buffer as it was.
      engine.emuStart(BASE, MIXED_END);
      assert.ok(new Uint8Array(sab).every((b) => b === 0xcc));
      engine.close();
    }
  });

  it('accepts a SharedArrayBuffer and any typed array over one, using the whole buffer from byte 0', () => {
    const bytes = ringBytes(32, 8);
    const views = [
      ['the SharedArrayBuffer', (sab) => sab],
      ['a Uint8Array over all of it', (sab) => new Uint8Array(sab)],
      ['an Int32Array', (sab) => new Int32Array(sab)],
      ['a Float64Array', (sab) => new Float64Array(sab)],
      ['a BigUint64Array', (sab) => new BigUint64Array(sab)],
      ['a Buffer over it', (sab) => Buffer.from(sab)],
      ['a Uint8Array at byte offset 16', (sab) => new Uint8Array(sab, 16)],
      ['an 8-byte Uint16Array at byte offset 16', (sab) => new Uint16Array(sab, 16, 4)],
      ['a one-byte Uint8Array at the last byte', (sab) => new Uint8Array(sab, bytes - 1, 1)],
    ];
    for (const [what, view] of views) {
      const { sab, ring } = makeRing(32, 8, { fill: 0xcc });
      const engine = x86Engine(MIXED);
      const handle = engine.hookAddSAB(CODE, view(sab), 32, 8, []);
      assert.deepEqual(ring.header(), {
        magic: MAGIC, formatVersion: FORMAT_VERSION, slotSize: 32, slotCount: 8, head: 0, tail: 0, dropped: 0,
      }, what);
      engine.emuStart(BASE, MIXED_END);
      assert.deepEqual(addressesOf(ring.drain()), MIXED_STEPS.map((s) => s.address), what);
      engine.hookDel(handle);
      engine.close();
    }
  });

  it('measures the buffer under a typed array, not the view', () => {
    const sab = new SharedArrayBuffer(ringBytes(32, 8) - 1);
    const engine = x86Engine();
    assertThrowsExactly(
      () => engine.hookAddSAB(CODE, new Uint8Array(sab, 16, 8), 32, 8, []),
      RangeError,
      `hookAddSAB: SAB too small (${ringBytes(32, 8) - 1} < ${ringBytes(32, 8)})`,
    );
    engine.close();
  });

  it('refuses plain ArrayBuffers, views over them, DataViews and everything else', () => {
    const bytes = ringBytes(32, 8);
    const refused = [
      ['an ArrayBuffer', () => new ArrayBuffer(bytes)],
      ['a Uint8Array over an ArrayBuffer', () => new Uint8Array(bytes)],
      ['an Int32Array over an ArrayBuffer', () => new Int32Array(bytes / 4)],
      ['a Buffer', () => Buffer.alloc(bytes)],
      ['a pooled Buffer', () => Buffer.allocUnsafe(bytes)],
      ['a DataView over an ArrayBuffer', () => new DataView(new ArrayBuffer(bytes))],
      ['a DataView over a SharedArrayBuffer', () => new DataView(new SharedArrayBuffer(bytes))],
      ['a plain object', () => ({})],
      ['an object that looks like a buffer', () => ({ byteLength: bytes, buffer: new SharedArrayBuffer(bytes) })],
      ['an object with the SharedArrayBuffer prototype', () => Object.create(SharedArrayBuffer.prototype)],
      ['an array', () => new Array(bytes).fill(0)],
      ['a number', () => 42],
      ['a string', () => 'x'.repeat(bytes)],
      ['null', () => null],
      ['undefined', () => undefined],
    ];
    const engine = x86Engine(MIXED);
    for (const [what, make] of refused) {
      const value = make();
      const memory = ArrayBuffer.isView(value) ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength)
        : value instanceof ArrayBuffer ? new Uint8Array(value) : null;
      if (memory) memory.fill(0xcc);
      assertThrowsExactly(
        () => engine.hookAddSAB(CODE, value, 32, 8, []),
        TypeError,
        'hookAddSAB: sabRef must be a SharedArrayBuffer or a TypedArray over one',
      );
      if (memory) assert.ok(memory.every((b) => b === 0xcc), `${what} untouched`);
    }
    engine.emuStart(BASE, MIXED_END);
    engine.close();
  });

  it('is refused while an asynchronous run is pending, before its arguments are looked at', { timeout: 30000 }, async () => {
    const engine = x86Engine(TWO_BLOCKS);
    const { sab } = makeRing(32, 8, { fill: 0xcc });
    const run = engine.emuStartAsync(BASE, BASE + 0x100, 20_000_000);
    try {
      for (const args of [[CODE, sab, 32, 8, []], [], [8, {}, 33, 6, 'x']]) {
        assertThrowsExactly(() => engine.hookAddSAB(...args), Error, 'Cannot add hooks while emulation is running');
      }
      assert.ok(new Uint8Array(sab).every((b) => b === 0xcc), 'buffer untouched');
    } finally {
      await stopRun(engine, run);
    }
    engine.close();
  });
});

describe('trace rings and run endings', () => {
  // 0x1000: four `add rax, 1` (48 83 c0 01); 0x1010: jmp $ (eb fe);
  // 0x1020: mov eax, 0x50000 (b8 00 00 05 00); jmp rax (ff e0), into unmapped memory.
  const PROGRAM = [
    ...repeat(ADD_RAX_1, 4), //           0x1000
    0xeb, 0xfe, //                        0x1010 jmp $
    ...repeat([0x90], 14), //             0x1012 (nop padding)
    0xb8, 0x00, 0x00, 0x05, 0x00, //      0x1020 mov eax, 0x50000
    0xff, 0xe0, //                        0x1025 jmp rax
  ];
  const STRAIGHT = [0x1000n, 0x1004n, 0x1008n, 0x100cn];

  // Each case runs the same way twice: once before the ring exists, and
  // once after it was added. `expect` checks what the second run traced.
  const cases = [
    {
      ending: 'reaching until',
      run: async (engine) => engine.emuStart(0x1000, 0x1010),
      expect: (addresses) => assert.deepEqual(addresses, STRAIGHT),
    },
    {
      ending: 'its time limit (jmp $)',
      run: async (engine) => engine.emuStart(0x1010, 0x2000, 10_000),
      expect: (addresses, ring) => {
        assert.equal(addresses.length, 7);
        assert.ok(addresses.every((a) => a === 0x1010n));
        assert.ok(ring.dropped > 0);
      },
    },
    {
      ending: 'its instruction count',
      run: async (engine) => engine.emuStart(0x1000, 0x2000, 0, 6),
      expect: (addresses) => assert.deepEqual(addresses, [...STRAIGHT, 0x1010n, 0x1010n]),
    },
    {
      ending: 'a native breakpoint',
      before: (engine) => engine.breakpointAdd(0x1008),
      run: async (engine) => engine.emuStart(0x1000, 0x2000),
      expect: (addresses) => assert.deepEqual(addresses, [0x1000n, 0x1004n]),
    },
    {
      ending: 'a fetch fault',
      run: async (engine) => {
        assert.throws(() => engine.emuStart(0x1020, 0x2000), { message: new RegExp(`\\(code: ${FETCH_UNMAPPED}\\)$`) });
      },
      expect: (addresses) => assert.deepEqual(addresses, [0x1020n, 0x1025n]),
    },
    {
      ending: 'emuStop during an asynchronous run',
      run: async (engine, ring) => {
        const run = engine.emuStartAsync(0x1010, 0x2000, 20_000_000);
        if (ring) await waitUntil(() => ring.head > 0, 'the first slot');
        await stopRun(engine, run);
      },
      expect: (addresses) => {
        assert.ok(addresses.length > 0);
        assert.ok(addresses.every((a) => a === 0x1010n));
      },
    },
  ];
  for (const { ending, before, run, expect } of cases) {
    it(`a ring added after a run that ended by ${ending} traces the next run`, { timeout: 30000 }, async () => {
      const engine = x86Engine(PROGRAM);
      if (before) before(engine);
      await run(engine);
      const { sab, ring } = makeRing(32, 8);
      engine.hookAddSAB(CODE, sab, 32, 8, []);
      await run(engine, ring);
      expect(addressesOf(ring.drain()), ring);
      engine.close();
    });
  }
});

describe('a Worker consuming the ring during an asynchronous run', () => {
  // The guest paces itself on the ring it is traced into: the ring's buffer
  // is also mapped into guest memory at 0x10000 (R8), and before each batch
  // of 22 traced instructions the guest waits, untraced, until the consumer
  // has emptied the ring. With 32 slots nothing may be dropped.
  const ITERATIONS = 20000;
  const PACED = [
    0xb9, 0x20, 0x4e, 0x00, 0x00, //       0x1000 mov ecx, 20000
    0x41, 0x8b, 0x40, 0x10, //             0x1005 wait: mov eax, [r8 + 16]   ; head
    0x41, 0x3b, 0x40, 0x18, //             0x1009 cmp eax, [r8 + 24]         ; tail
    0x75, 0xf6, //                         0x100d jne wait
    0xe9, 0xec, 0x00, 0x00, 0x00, //       0x100f jmp payload
    ...repeat([0x90], 0x100 - 0x14), //    0x1014 (nop padding)
    ...repeat([0x48, 0xff, 0xc3], 20), //  0x1100 payload: 20 x inc rbx
    0xff, 0xc9, //                         0x113c dec ecx
    0x0f, 0x85, 0xc1, 0xfe, 0xff, 0xff, // 0x113e jnz wait
  ]; //                                    0x1144 done
  const PACED_END = BASE + PACED.length;
  const BATCH = [
    ...Array.from({ length: 20 }, (_, k) => [0x1100 + 3 * k, 3]),
    [0x113c, 2],
    [0x113e, 6],
  ];

  const CONSUMER = `
    'use strict';
    const { parentPort, workerData } = require('node:worker_threads');
    const { RingReader } = require(workerData.ringHelper);
    const { sab, control, slotCount, batch } = workerData;
    const ring = new RingReader(sab, 32, slotCount);
    const flags = new Int32Array(control);
    let tail = ring.tail;
    let count = 0;
    let addressSum = 0n;
    const faults = [];
    const deadline = Date.now() + 50000;
    Atomics.store(flags, 0, 1); // ready
    for (let spins = 0; ; spins += 1) {
      const head = Atomics.load(ring.words, 4);
      if (head === tail) {
        if (Atomics.load(flags, 1) === 1 && Atomics.load(ring.words, 4) === tail) break; // run over
        if ((spins & 0xfffff) === 0 && Date.now() > deadline) { faults.push('deadline passed'); break; }
        continue;
      }
      while (tail !== head) {
        const slot = ring.slot(tail);
        const [address, size] = batch[count % batch.length];
        if (slot.sequence !== BigInt(count) || slot.address !== BigInt(address) || slot.size !== size ||
            slot.reserved32 !== 0 || slot.reserved64 !== 0n) {
          if (faults.length < 5) faults.push({ count, tail, slot: { ...slot, sequence: String(slot.sequence), address: String(slot.address), reserved64: String(slot.reserved64) } });
        }
        addressSum += slot.address;
        count += 1;
        tail = (tail + 1) % slotCount;
      }
      Atomics.store(ring.words, 6, tail);
    }
    parentPort.postMessage({ count, addressSum, faults });
  `;

  it('receives every event whole and in sequence order, with nothing dropped, as the ring wraps many times', { timeout: 90000 }, async () => {
    const slotCount = 32;
    const sab = new SharedArrayBuffer(4096); // one guest page; the ring uses 64 + 32 * 32 bytes
    const ring = new RingReader(sab, 32, slotCount);
    const control = new SharedArrayBuffer(8);
    const flags = new Int32Array(control);

    const engine = x86Engine(PACED);
    engine.memMapPtr(0x10000, Buffer.from(sab), PROT.RW);
    engine.regWrite(X86_REG.R8, 0x10000n);
    engine.hookAddSAB(CODE, sab, 32, slotCount, [], undefined, 0x1100, 0x11ff);

    const worker = new Worker(CONSUMER, {
      eval: true,
      workerData: { sab, control, slotCount, batch: BATCH, ringHelper: path.join(__dirname, 'helpers', 'ring.js') },
    });
    const reply = new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
      worker.once('exit', (code) => reject(new Error(`consumer exited (${code}) without a reply`)));
    });
    try {
      await waitUntil(() => Atomics.load(flags, 0) === 1, 'the consumer to start');
      const run = engine.emuStartAsync(BASE, PACED_END, 60_000_000);
      const { stoppedByBackstop } = await settleRun(engine, run, { afterMs: 60000 });
      assert.equal(stoppedByBackstop, false, 'the run did not end by itself');
      Atomics.store(flags, 1, 1);
      const { count, addressSum, faults } = await reply;

      const events = ITERATIONS * BATCH.length;
      assert.deepEqual(faults, []);
      assert.equal(count, events);
      assert.ok(events / slotCount > 1000, 'the ring wrapped many times');
      const batchSum = BATCH.reduce((sum, [address]) => sum + BigInt(address), 0n);
      assert.equal(addressSum, batchSum * BigInt(ITERATIONS));
      assert.equal(ring.dropped, 0);
      assert.equal(ring.head, ring.tail);
      assert.equal(ring.head, events % slotCount);
      assert.deepEqual(engine.regReadBatch([X86_REG.RBX, X86_REG.ECX, X86_REG.RIP]), [
        BigInt(20 * ITERATIONS), 0, BigInt(PACED_END),
      ]);
    } finally {
      await worker.terminate();
      engine.close();
    }
  });
});
