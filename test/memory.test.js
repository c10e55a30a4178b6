'use strict';

// Guest memory: mapping, Buffers shared in place, protection, reading,
// writing and the region listing.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, x86Engine, assertEngineError, assertThrowsExactly } = require('./helpers/engine');
const { CollectionWatch } = require('./helpers/collection');
const { execFile } = require('node:child_process');
const path = require('node:path');
const { promisify } = require('node:util');

const execFileAsync = promisify(execFile);

const { Unicorn, ARCH, MODE, PROT, X86_REG } = unicorn;

// Library error numbers that guest memory calls come back with.
const NOMEM = 1; // UC_ERR_NOMEM: memory not present
const READ_UNMAPPED = 6; // UC_ERR_READ_UNMAPPED
const WRITE_UNMAPPED = 7; // UC_ERR_WRITE_UNMAPPED
const MAP = 11; // UC_ERR_MAP: overlaps a mapped region
const WRITE_PROT = 12; // UC_ERR_WRITE_PROT
const ARG = 15; // UC_ERR_ARG: size, alignment or perms not acceptable

const TOP_PAGE = 0xfffffffffffff000n;
const NUMBER_EXPECTED = 'A number was expected'; // Node-API's text for a non-number

// Guest code that reads the quadword at 0x10000, adds one and stores the
// sum at 0x10008.
const INCREMENT_SHARED = [
  0x48, 0xc7, 0xc6, 0x00, 0x00, 0x01, 0x00, // mov rsi, 0x10000
  0x48, 0x8b, 0x06, //                         mov rax, [rsi]
  0x48, 0xff, 0xc0, //                         inc rax
  0x48, 0x89, 0x46, 0x08, //                   mov [rsi+8], rax
];
const SHARED = 0x10000;

function bytes(n, start = 1) {
  return Buffer.from(Array.from({ length: n }, (_, i) => (start + i) & 0xff));
}

function regionsOf(engine) {
  return engine.memRegions().map(({ begin, end, perms }) => [begin, end, perms]);
}

describe('guards and argument checks', () => {
  const calls = {
    memMap: [0x3000, 0x1000, PROT.ALL],
    memMapPtr: [0x3000, Buffer.alloc(0x1000), PROT.ALL],
    memUnmap: [0x1000, 0x1000],
    memProtect: [0x1000, 0x1000, PROT.READ],
    memRead: [0x1000, 4],
    memWrite: [0x1000, Buffer.from([1])],
    memRegions: [],
  };

  it('a closed engine answers "Engine is closed" whatever the arguments', () => {
    const engine = x86Engine();
    engine.close();
    for (const [name, args] of Object.entries(calls)) {
      assertThrowsExactly(() => engine[name](), Error, 'Engine is closed');
      assertThrowsExactly(() => engine[name](...args), Error, 'Engine is closed');
      assertThrowsExactly(() => engine[name]('bad', 'bad', 'bad'), Error, 'Engine is closed');
    }
  });

  it('too few arguments give the count text; an explicit undefined counts as an argument', () => {
    const engine = x86Engine();
    const cases = [
      ['memMap', [], 'Expected 3 arguments: address, size, perms'],
      ['memMap', [0x3000, 0x1000], 'Expected 3 arguments: address, size, perms'],
      ['memMapPtr', [0x3000, Buffer.alloc(0x1000)], 'Expected 3 arguments: address, data, perms'],
      ['memUnmap', [0x1000], 'Expected 2 arguments: address, size'],
      ['memProtect', [0x1000, 0x1000], 'Expected 3 arguments: address, size, perms'],
      ['memRead', [0x1000], 'Expected 2 arguments: address, size'],
      ['memWrite', [], 'Expected 2 arguments: address, data'],
    ];
    for (const [name, args, message] of cases) {
      assertThrowsExactly(() => engine[name](...args), TypeError, message);
    }
    for (const name of ['memMap', 'memMapPtr', 'memUnmap', 'memProtect', 'memRead', 'memWrite']) {
      assertThrowsExactly(
        () => engine[name](undefined, undefined, undefined),
        TypeError,
        'address must be a BigInt or Number',
      );
    }
    assert.deepEqual(regionsOf(engine), [[0x1000n, 0x1fffn, PROT.ALL]]);
    engine.close();
  });

  it('arguments are checked from first to last and a failed check changes nothing', () => {
    const engine = x86Engine();
    engine.memWrite(0x1000, bytes(8));
    const dataView = new DataView(new ArrayBuffer(0x1000));
    const cases = [
      ['memMap', ['0x3000', 'x', 'x'], TypeError, 'address must be a BigInt or Number'],
      ['memMap', [0x3000, '4096', 'x'], TypeError, NUMBER_EXPECTED],
      ['memMap', [0x3000, 0x1000, '7'], TypeError, NUMBER_EXPECTED],
      ['memMap', [0x3000, 0x1000, 7n], TypeError, NUMBER_EXPECTED],
      ['memMapPtr', [null, 'x', 'x'], TypeError, 'address must be a BigInt or Number'],
      ['memMapPtr', [0x3000, 'x', 'x'], TypeError, 'data must be a Buffer'],
      ['memMapPtr', [0x3000, new ArrayBuffer(0x1000), PROT.ALL], TypeError, 'data must be a Buffer'],
      ['memMapPtr', [0x3000, Array(0x1000).fill(0), PROT.ALL], TypeError, 'data must be a Buffer'],
      ['memMapPtr', [0x3000, Buffer.alloc(0x1000), 'x'], TypeError, NUMBER_EXPECTED],
      // The runtime's buffer test passes a DataView, which has no typed-array view.
      ['memMapPtr', [0x3000, dataView, PROT.ALL], Error, 'Invalid argument'],
      ['memUnmap', [{}, 'x'], TypeError, 'address must be a BigInt or Number'],
      ['memUnmap', [0x1000, 'x'], TypeError, NUMBER_EXPECTED],
      ['memProtect', ['x', 'x', 'x'], TypeError, 'address must be a BigInt or Number'],
      ['memProtect', [0x1000, null, 'x'], TypeError, NUMBER_EXPECTED],
      ['memProtect', [0x1000, 0x1000, 'x'], TypeError, NUMBER_EXPECTED],
      ['memRead', ['4096', 'x'], TypeError, 'address must be a BigInt or Number'],
      ['memRead', [0x1000, '4'], TypeError, NUMBER_EXPECTED],
      ['memRead', [0x1000, undefined], TypeError, NUMBER_EXPECTED],
      ['memWrite', [[0x1000], 'x'], TypeError, 'address must be a BigInt or Number'],
      ['memWrite', [0x1000, 'abcd'], TypeError, 'data must be a Buffer'],
      ['memWrite', [0x1000, [9, 9, 9]], TypeError, 'data must be a Buffer'],
      ['memWrite', [0x1000, new ArrayBuffer(4)], TypeError, 'data must be a Buffer'],
    ];
    for (const [name, args, Kind, message] of cases) {
      assertThrowsExactly(() => engine[name](...args), Kind, message);
    }
    assert.deepEqual(regionsOf(engine), [[0x1000n, 0x1fffn, PROT.ALL]]);
    assert.deepEqual(engine.memRead(0x1000, 8), bytes(8));
    engine.close();
  });

  it('argument faults are reported before anything the engine would refuse', () => {
    const engine = x86Engine();
    // Misaligned, overlapping or unmapped, but a bad later argument is seen first.
    assertThrowsExactly(() => engine.memMap(0x1001, 0x1000, 'x'), TypeError, NUMBER_EXPECTED);
    assertThrowsExactly(() => engine.memMapPtr(0x1000, 'x', PROT.ALL), TypeError, 'data must be a Buffer');
    assertThrowsExactly(() => engine.memUnmap(0x9000, 'x'), TypeError, NUMBER_EXPECTED);
    assertThrowsExactly(() => engine.memRead(0x9000, 'x'), TypeError, NUMBER_EXPECTED);
    assertThrowsExactly(() => engine.memWrite(0x9000, 'x'), TypeError, 'data must be a Buffer');
    engine.close();
  });

  it('extra arguments are ignored', () => {
    const engine = x86Engine();
    assert.equal(engine.memMap(0x3000, 0x1000, PROT.READ, 'extra'), undefined);
    assert.equal(engine.memWrite(0x1000, bytes(2), 'extra'), undefined);
    assert.deepEqual(engine.memRead(0x1000, 2, 99), bytes(2));
    assert.equal(engine.memProtect(0x3000, 0x1000, PROT.RW, 'extra'), undefined);
    assert.equal(engine.memRegions('extra').length, 2);
    assert.equal(engine.memUnmap(0x3000, 0x1000, 'extra'), undefined);
    assert.deepEqual(regionsOf(engine), [[0x1000n, 0x1fffn, PROT.ALL]]);
    engine.close();
  });
});

describe('engine refusals carry the library text and code', () => {
  // Each starts from one page mapped at 0x1000 with all rights.
  const cases = [
    ['map at a misaligned address', (e) => e.memMap(0x3001, 0x1000, PROT.ALL), 'Failed to map memory', ARG],
    ['map of size 0', (e) => e.memMap(0x3000, 0, PROT.ALL), 'Failed to map memory', ARG],
    ['map of half a page', (e) => e.memMap(0x3000, 0x800, PROT.ALL), 'Failed to map memory', ARG],
    ['map with unknown perms bits', (e) => e.memMap(0x3000, 0x1000, 8), 'Failed to map memory', ARG],
    ['map over a mapped page', (e) => e.memMap(0x1000, 0x1000, PROT.ALL), 'Failed to map memory', MAP],
    ['pointer map of an empty Buffer', (e) => e.memMapPtr(0x3000, Buffer.alloc(0), PROT.ALL),
      'Failed to map memory with pointer', ARG],
    ['pointer map of 100 bytes', (e) => e.memMapPtr(0x3000, Buffer.alloc(100), PROT.ALL),
      'Failed to map memory with pointer', ARG],
    ['pointer map over a mapped page', (e) => e.memMapPtr(0x1000, Buffer.alloc(0x1000), PROT.ALL),
      'Failed to map memory with pointer', MAP],
    ['unmap of unmapped memory', (e) => e.memUnmap(0x5000, 0x1000), 'Failed to unmap memory', NOMEM],
    ['unmap running past the mapped page', (e) => e.memUnmap(0x1000, 0x2000), 'Failed to unmap memory', NOMEM],
    ['unmap of half a page', (e) => e.memUnmap(0x1000, 0x800), 'Failed to unmap memory', ARG],
    ['protect unmapped memory', (e) => e.memProtect(0x5000, 0x1000, PROT.READ),
      'Failed to change memory protection', NOMEM],
    ['protect with unknown perms bits', (e) => e.memProtect(0x1000, 0x1000, 8),
      'Failed to change memory protection', ARG],
    ['read of unmapped memory', (e) => e.memRead(0x5000, 4), 'Failed to read memory', READ_UNMAPPED],
    ['read running past the mapped page', (e) => e.memRead(0x1ffe, 4), 'Failed to read memory', READ_UNMAPPED],
    ['write to unmapped memory', (e) => e.memWrite(0x5000, bytes(4)), 'Failed to write memory', WRITE_UNMAPPED],
  ];
  for (const [label, call, operation, code] of cases) {
    it(label, () => {
      const engine = x86Engine();
      assertEngineError(() => call(engine), operation, code);
      assert.deepEqual(regionsOf(engine), [[0x1000n, 0x1fffn, PROT.ALL]]);
      engine.close();
    });
  }

  it('a refused read returns no Buffer and the engine stays usable', () => {
    const engine = x86Engine();
    engine.memWrite(0x1ffc, bytes(4));
    let result = 'untouched';
    assert.throws(() => { result = engine.memRead(0x1ffc, 8); });
    assert.equal(result, 'untouched');
    assert.deepEqual(engine.memRead(0x1ffc, 4), bytes(4));
    engine.close();
  });
});

describe('addresses and sizes', () => {
  it('an address may be a Number or a BigInt, taken modulo 2^64', () => {
    const cases = [
      ['Number', 0x3000, 0x3000n],
      ['BigInt', 0x3000n, 0x3000n],
      ['BigInt above 2^64', 2n ** 64n + 0x3000n, 0x3000n],
      ['Number with a fraction', 0x3000 + 0.75, 0x3000n],
      ['negative Number', -0x1000, TOP_PAGE],
      ['negative BigInt', -0x1000n, TOP_PAGE],
      ['NaN', NaN, 0n],
      ['Infinity', Infinity, 0n],
    ];
    for (const [label, address, begin] of cases) {
      const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
      engine.memMap(address, 0x1000, PROT.ALL);
      assert.deepEqual(regionsOf(engine), [[begin, begin + 0xfffn, PROT.ALL]], label);
      engine.close();
    }
  });

  it('every address form reaches the same guest bytes', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    engine.memMap(-0x10000, 0x1000, PROT.ALL); // 0xffffffffffff0000
    engine.memWrite(0xffffffffffff0010n, bytes(4, 0x41));
    assert.deepEqual(engine.memRead(-0x10000 + 0x10, 4), bytes(4, 0x41));
    assert.deepEqual(engine.memRead(-0xfff0n, 4), bytes(4, 0x41));
    assert.deepEqual(engine.memRead(2n ** 65n + 0xffffffffffff0010n, 4), bytes(4, 0x41));
    engine.memMap(0x1000n, 0x1000, PROT.ALL);
    engine.memWrite(0x1000, bytes(3, 7));
    assert.deepEqual(engine.memRead(0x1000n, 3), bytes(3, 7));
    engine.close();
  });

  it('a size may be a Number or a BigInt', () => {
    const cases = [
      ['Number', 0x2000, 0x4fffn],
      ['BigInt', 0x2000n, 0x4fffn],
      ['BigInt above 2^64', 2n ** 64n + 0x1000n, 0x3fffn],
      ['Number with a fraction', 0x1000 + 0.5, 0x3fffn],
    ];
    for (const [label, size, end] of cases) {
      const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
      engine.memMap(0x3000, size, PROT.ALL);
      assert.deepEqual(regionsOf(engine), [[0x3000n, end, PROT.ALL]], label);
      engine.memUnmap(0x3000n, size);
      assert.deepEqual(engine.memRegions(), [], label);
      engine.close();
    }
  });

  it('memRead takes its size as a Number or a BigInt', () => {
    const engine = x86Engine();
    engine.memWrite(0x1000, bytes(8));
    assert.deepEqual(engine.memRead(0x1000, 5n), bytes(5));
    assert.deepEqual(engine.memRead(0x1000, 5.9), bytes(5));
    assert.deepEqual(engine.memRead(0x1000, 2n ** 64n + 3n), bytes(3));
    engine.close();
  });

  it('size 0 reads an empty Buffer and an empty Buffer writes nothing', () => {
    const engine = x86Engine();
    engine.memWrite(0x1000, bytes(4));
    const empty = engine.memRead(0x1000, 0);
    assert.ok(Buffer.isBuffer(empty));
    assert.equal(empty.length, 0);
    assert.equal(engine.memWrite(0x1000, Buffer.alloc(0)), undefined);
    assert.deepEqual(engine.memRead(0x1000, 4), bytes(4));
    engine.close();
  });
});

describe('typed-array data is measured in bytes', () => {
  it('memWrite writes the byte length of the view, from its own offset', () => {
    const backing = new ArrayBuffer(32);
    new Uint8Array(backing).forEach((_, i, a) => { a[i] = 0x80 + i; });
    const cases = [
      Uint8Array.from([1, 2, 3]),
      Uint16Array.from([0x0102, 0x0304, 0x0506, 0x0708, 0x090a, 0x0b0c, 0x0d0e, 0x0f10]), // 16 bytes
      Int32Array.from([-1, 2, -3]),
      Float32Array.from([1.5, -2]),
      Float64Array.from([Math.PI, -0]),
      BigUint64Array.from([0x0102030405060708n, 2n ** 64n - 1n]),
      Buffer.from(backing, 5, 7),
      new Uint16Array(backing, 6, 3),
      new DataView(backing, 3, 9),
      new DataView(new SharedArrayBuffer(4)),
      new DataView(backing, 32),
    ];
    for (const data of cases) {
      const engine = x86Engine();
      engine.memWrite(0x1000, Buffer.alloc(64, 0xaa));
      engine.memWrite(0x1000, data);
      const expected = Buffer.concat([
        Buffer.from(data.buffer, data.byteOffset, data.byteLength),
        Buffer.from([0xaa, 0xaa]),
      ]);
      assert.deepEqual(engine.memRead(0x1000, data.byteLength + 2), expected, data.constructor.name);
      engine.close();
    }
  });

  it('memMapPtr of a Uint32Array of 1024 elements maps 4096 bytes', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    const words = Uint32Array.from({ length: 1024 }, (_, i) => i * 0x01010101);
    engine.memMapPtr(SHARED, words, PROT.RW);
    assert.deepEqual(regionsOf(engine), [[0x10000n, 0x10fffn, PROT.RW]]);
    assert.equal(engine.memRead(SHARED + 4 * 5, 4).readUInt32LE(0), 5 * 0x01010101);
    engine.memWrite(SHARED + 4 * 1023, Buffer.from([0x78, 0x56, 0x34, 0x12]));
    assert.equal(words[1023], 0x12345678);
    engine.close();
  });

  it('memMapPtr shares the bytes of the view, not those before it', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    const backing = new ArrayBuffer(0x2000);
    const whole = new Uint8Array(backing);
    whole[0x1000] = 0x11;
    engine.memMapPtr(SHARED, Buffer.from(backing, 0x1000, 0x1000), PROT.RW);
    assert.deepEqual(engine.memRead(SHARED, 1), Buffer.from([0x11]));
    engine.memWrite(SHARED + 1, Buffer.from([0x22]));
    assert.equal(whole[0x1001], 0x22);
    assert.equal(whole[1], 0);
    engine.close();
  });
});

describe('reading and writing', () => {
  it('a whole page reads back as written, also across adjacent regions', () => {
    const engine = x86Engine();
    engine.memMap(0x2000, 0x1000, PROT.READ);
    const pattern = Buffer.from(Array.from({ length: 0x2000 }, (_, i) => (i * 7 + (i >> 8)) & 0xff));
    engine.memWrite(0x1000, pattern);
    const page = engine.memRead(0x1000, 0x1000);
    assert.equal(page.length, 0x1000);
    assert.deepEqual(page, pattern.subarray(0, 0x1000));
    assert.deepEqual(engine.memRead(0x1ff0, 0x20), pattern.subarray(0xff0, 0x1010));
    engine.close();
  });

  it('MIPS: large reads through kseg0 and kseg1 read the memory the library maps there', () => {
    // Reads of 64 KiB and more are checked against the region list first,
    // which shows such memory at its physical address.
    const engine = new Unicorn(ARCH.MIPS, MODE.UC_MODE_MIPS32);
    engine.memMap(0x80000000, 0x20000, PROT.ALL);
    const pattern = Buffer.from(Array.from({ length: 0x20000 }, (_, i) => (i * 13 + (i >> 9)) & 0xff));
    engine.memWrite(0x80000000, pattern);
    for (const address of [0, 0x80000000, 0xa0000000]) {
      assert.deepEqual(engine.memRead(address, 0x20000), pattern, address.toString(16));
    }
    assert.deepEqual(engine.memRead(0xa0010000, 0x10000), pattern.subarray(0x10000));
    assertEngineError(() => engine.memRead(0x80010000, 0x20000), 'Failed to read memory', READ_UNMAPPED);
    engine.close();
  });

  it('memRead into a target fills its first bytes and returns the target itself', () => {
    const engine = x86Engine();
    engine.memWrite(0x1000, bytes(16));
    const backing = new ArrayBuffer(32);
    const targets = [
      ['a Buffer', () => Buffer.alloc(20, 0xee)],
      ['a Uint8Array', () => new Uint8Array(20).fill(0xee)],
      ['a Uint32Array of 5', () => new Uint32Array(5).fill(0xeeeeeeee)],
      ['a DataView', () => { new Uint8Array(backing).fill(0xee); return new DataView(backing, 4, 20); }],
      ['a view at an offset', () => { new Uint8Array(backing).fill(0xee); return new Uint16Array(backing, 6, 10); }],
      ['a view over shared memory', () => new Uint8Array(new SharedArrayBuffer(20)).fill(0xee)],
    ];
    for (const [label, make] of targets) {
      for (const size of [0, 7, 16n, 20]) {
        const target = make();
        const bytesOf = () => Buffer.from(target.buffer, target.byteOffset, target.byteLength);
        const around = new Uint8Array(target.buffer).slice();
        assert.equal(engine.memRead(0x1000, size, target), target, label);
        const n = Number(size);
        assert.deepEqual(bytesOf().subarray(0, n), engine.memRead(0x1000, n), `${label}, ${n} bytes`);
        assert.ok(bytesOf().subarray(n).every((b) => b === 0xee), `${label}: the rest untouched`);
        // Nothing outside the view changed either.
        const after = new Uint8Array(target.buffer);
        for (let i = 0; i < after.length; i += 1) {
          if (i < target.byteOffset || i >= target.byteOffset + n) assert.equal(after[i], around[i], `${label} byte ${i}`);
        }
      }
    }
    engine.close();
  });

  it('memRead into a target refuses a size beyond it and an unmapped range, leaving it untouched', () => {
    const engine = x86Engine();
    engine.memWrite(0x1000, bytes(16));
    const target = Buffer.alloc(8, 0xee);
    assertThrowsExactly(() => engine.memRead(0x1000, 9, target), RangeError, "size must not exceed the target's 8 bytes");
    assertThrowsExactly(() => engine.memRead(0x1000, 2 ** 40, new DataView(new ArrayBuffer(3))), RangeError,
      "size must not exceed the target's 3 bytes");
    assertEngineError(() => engine.memRead(0x1ffc, 8, target), 'Failed to read memory', READ_UNMAPPED);
    assertThrowsExactly(() => engine.memRead('x', 8, target), TypeError, 'address must be a BigInt or Number');
    assert.deepEqual(target, Buffer.alloc(8, 0xee));
    // Anything but a view in third place is ignored, as it always was.
    for (const extra of [undefined, null, 8, [0, 0], new ArrayBuffer(8), { length: 8 }]) {
      assert.deepEqual(engine.memRead(0x1000, 2, extra), bytes(2));
    }
    engine.close();
  });

  it('memRead into a target and memWrite from a view of a Buffer mapped in place copy as if through a copy', () => {
    // The target or the data overlaps the guest bytes copied: the library's
    // own copy would overlap itself (ASan: memcpy-param-overlap).
    const engine = x86Engine();
    const shared = Buffer.from(Array.from({ length: 0x1000 }, (_, i) => i & 0xff));
    const expected = Buffer.from(shared);
    engine.memMapPtr(SHARED, shared, PROT.RW);
    assert.equal(engine.memRead(SHARED, 200, shared.subarray(3)).byteOffset, shared.byteOffset + 3);
    expected.copy(expected, 3, 0, 200);
    assert.deepEqual(shared, expected);
    engine.memWrite(SHARED + 5, shared.subarray(0, 300));
    expected.copy(expected, 5, 0, 300);
    assert.deepEqual(shared, expected);
    engine.close();
  });

  it('memRead into a target throws what a device callback threw, leaving the target as it was', () => {
    const engine = x86Engine();
    let fail = true;
    engine.mmioMap(0x10000, 0x1000, () => {
      if (fail) { fail = false; throw new Error('device fault'); }
      return 0x11;
    }, null);
    const target = new Uint8Array(1).fill(9);
    assertThrowsExactly(() => engine.memRead(0x10000, 1, target), Error, 'device fault');
    assert.deepEqual(target, new Uint8Array([9]));
    // Nothing of the throw is left for the next read.
    assert.deepEqual(engine.memRead(0x10000, 1, target), new Uint8Array([0x11]));
    engine.close();
  });

  it('memRead of 1 MiB into a target reads what a new Buffer would', () => {
    const engine = x86Engine();
    engine.memMap(0x100000, 0x100000, PROT.RW);
    const pattern = Buffer.from(Array.from({ length: 0x100000 }, (_, i) => (i * 31 + (i >> 12)) & 0xff));
    engine.memWrite(0x100000, pattern);
    const target = Buffer.alloc(0x100000);
    assert.equal(engine.memRead(0x100000, 0x100000, target), target);
    assert.deepEqual(target, pattern);
    assert.deepEqual(engine.memRead(0x100000, 0x100000), pattern);
    engine.close();
  });

  it('memRead returns a copy that does not alias guest memory', () => {
    const engine = x86Engine();
    const shared = Buffer.alloc(0x1000, 0x33);
    engine.memMapPtr(SHARED, shared, PROT.RW);
    for (const address of [0x1000, SHARED]) {
      engine.memWrite(address, bytes(4));
      const copy = engine.memRead(address, 4);
      engine.memWrite(address, Buffer.alloc(4, 0xee));
      assert.deepEqual(copy, bytes(4));
      copy.fill(0);
      assert.deepEqual(engine.memRead(address, 4), Buffer.alloc(4, 0xee));
    }
    shared.fill(0x44, 0, 4);
    const copy = engine.memRead(SHARED, 4);
    shared.fill(0x55, 0, 4);
    assert.deepEqual(copy, Buffer.alloc(4, 0x44));
    engine.close();
  });

  it('small reads survive a Buffer.allocUnsafe replaced before the module was loaded', { timeout: 30000 }, async () => {
    // Small copies come from the Buffer pool through Buffer.allocUnsafe as it
    // was at load time: a replacement that closes the engine, or returns
    // something that is not a Buffer of the right size, must not be trusted.
    const root = path.join(__dirname, '..');
    const source = `
      const original = Buffer.allocUnsafe;
      let action = null;
      Buffer.allocUnsafe = function (size) { if (action) return action(size); return original.call(this, size); };
      const { Unicorn, ARCH, MODE, PROT } = require(${JSON.stringify(root)});
      const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
      engine.memMap(0x1000, 0x1000, PROT.ALL);
      engine.memWrite(0x1000, Buffer.from([1, 2, 3, 4]));
      const out = [];
      for (const replacement of [() => Buffer.alloc(2), () => new Uint8Array(4), () => 'bytes', () => { throw new Error('no'); }]) {
        action = replacement;
        out.push([...engine.memRead(0x1000, 4)].join(','));
      }
      action = () => { engine.close(); return original(4); };
      try { engine.memRead(0x1000, 4); out.push('read a closed engine'); } catch (e) { out.push(e.message); }
      console.log(JSON.stringify(out));
    `;
    const { stdout } = await execFileAsync(process.execPath, ['-e', source], { timeout: 20000 });
    assert.deepEqual(JSON.parse(stdout), ['1,2,3,4', '1,2,3,4', '1,2,3,4', '1,2,3,4', 'Engine is closed']);
  });
});

describe('region listing and protection', () => {
  it('lists nothing before any map, then one object per region with an inclusive end', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    assert.deepEqual(engine.memRegions(), []);
    engine.memMap(0x1000, 0x1000, PROT.ALL);
    const regions = engine.memRegions();
    assert.ok(Array.isArray(regions));
    assert.deepEqual(regions, [{ begin: 0x1000n, end: 0x1fffn, perms: 7 }]);
    assert.deepEqual(Object.keys(regions[0]), ['begin', 'end', 'perms']);
    engine.close();
  });

  it('lists regions of every kind in address order, the top page ending at 2^64 - 1', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    engine.memMap(-0x1000, 0x1000, PROT.READ);
    engine.memMapPtr(SHARED, Buffer.alloc(0x2000), PROT.RW);
    engine.memMap(0x3000, 0x3000, PROT.RX);
    engine.memMap(0, 0x1000, PROT.NONE);
    assert.deepEqual(regionsOf(engine), [
      [0n, 0xfffn, PROT.NONE],
      [0x3000n, 0x5fffn, PROT.RX],
      [0x10000n, 0x11fffn, PROT.RW],
      [TOP_PAGE, 0xffffffffffffffffn, PROT.READ],
    ]);
    engine.close();
  });

  it('protecting or unmapping the middle of a region splits it', () => {
    const engine = x86Engine([], { base: 0x1000, size: 0x3000 });
    engine.memProtect(0x2000, 0x1000, PROT.READ);
    assert.deepEqual(regionsOf(engine), [
      [0x1000n, 0x1fffn, PROT.ALL],
      [0x2000n, 0x2fffn, PROT.READ],
      [0x3000n, 0x3fffn, PROT.ALL],
    ]);
    engine.memUnmap(0x2000n, 0x1000n);
    assert.deepEqual(regionsOf(engine), [
      [0x1000n, 0x1fffn, PROT.ALL],
      [0x3000n, 0x3fffn, PROT.ALL],
    ]);
    assertEngineError(() => engine.memRead(0x2000, 1), 'Failed to read memory', READ_UNMAPPED);
    engine.close();
  });

  it('protection applies to the guest: a store into a read-only page fails until it is writable again', () => {
    const engine = x86Engine([
      0xc6, 0x06, 0x01, // mov byte [rsi], 1
    ]);
    engine.memMap(0x2000, 0x1000, PROT.ALL);
    engine.regWrite(X86_REG.RSI, 0x2000n);
    engine.memProtect(0x2000, 0x1000, PROT.READ);
    assertEngineError(() => engine.emuStart(0x1000, 0x1003), 'Emulation failed', WRITE_PROT);
    assert.deepEqual(engine.memRead(0x2000, 1), Buffer.from([0]));
    engine.memProtect(0x2000n, 0x1000n, PROT.RW);
    engine.emuStart(0x1000, 0x1003);
    assert.deepEqual(engine.memRead(0x2000, 1), Buffer.from([1]));
    engine.close();
  });
});

describe('memory shared in place with memMapPtr', () => {
  it('guest stores appear in the Buffer and Buffer changes reach the guest', () => {
    const engine = x86Engine(INCREMENT_SHARED);
    const shared = Buffer.alloc(0x1000);
    shared.writeBigUInt64LE(0x1122334455667788n, 0);
    assert.equal(engine.memMapPtr(SHARED, shared, PROT.RW), undefined);

    engine.emuStart(0x1000, 0x1000 + INCREMENT_SHARED.length);
    assert.equal(shared.readBigUInt64LE(8), 0x1122334455667789n);

    shared.writeBigUInt64LE(0x0102030405060708n, 0);
    engine.emuStart(0x1000, 0x1000 + INCREMENT_SHARED.length);
    assert.equal(engine.regRead(X86_REG.RAX), 0x0102030405060709n);
    assert.equal(shared.readBigUInt64LE(8), 0x0102030405060709n);
    assert.deepEqual(engine.memRead(SHARED, 16), shared.subarray(0, 16));
    engine.close();
  });

  it('a refused second memMapPtr at the same address leaves the first Buffer in use', () => {
    const engine = x86Engine(INCREMENT_SHARED);
    const first = Buffer.alloc(0x1000);
    const second = Buffer.alloc(0x1000);
    first.writeBigUInt64LE(41n, 0);
    second.writeBigUInt64LE(1000n, 0);
    engine.memMapPtr(SHARED, first, PROT.RW);
    assertEngineError(() => engine.memMapPtr(SHARED, second, PROT.RW), 'Failed to map memory with pointer', MAP);
    engine.emuStart(0x1000, 0x1000 + INCREMENT_SHARED.length);
    assert.equal(first.readBigUInt64LE(8), 42n);
    assert.equal(second.readBigUInt64LE(8), 0n);
    assert.deepEqual(regionsOf(engine), [[0x1000n, 0x1fffn, PROT.ALL], [0x10000n, 0x10fffn, PROT.RW]]);
    engine.close();
  });

  it('after a full unmap the Buffer is no longer guest memory', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    const shared = Buffer.alloc(0x1000, 0x11);
    engine.memMapPtr(SHARED, shared, PROT.RW);
    engine.memUnmap(SHARED, 0x1000);
    assertEngineError(() => engine.memRead(SHARED, 1), 'Failed to read memory', READ_UNMAPPED);
    engine.memMap(SHARED, 0x1000, PROT.RW);
    engine.memWrite(SHARED, Buffer.alloc(16, 0x99));
    assert.deepEqual(shared.subarray(0, 16), Buffer.alloc(16, 0x11));
    assert.deepEqual(engine.memRead(SHARED, 16), Buffer.alloc(16, 0x99));
    engine.close();
  });

  it('after a partial unmap the rest of the region stays shared', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    const shared = Buffer.alloc(0x3000);
    engine.memMapPtr(SHARED, shared, PROT.RW);
    engine.memUnmap(SHARED, 0x1000);
    assert.deepEqual(regionsOf(engine), [[0x11000n, 0x12fffn, PROT.RW]]);
    engine.memWrite(0x11000, bytes(3));
    assert.deepEqual(shared.subarray(0x1000, 0x1003), bytes(3));
    shared[0x2fff] = 0x5a;
    assert.deepEqual(engine.memRead(0x12fff, 1), Buffer.from([0x5a]));
    engine.close();
  });
});

describe('Buffers held for memMapPtr regions', () => {
  const LIMIT = { timeout: 30000 };

  // Maps a new Buffer of `size` bytes filled with `fill` and watches its
  // memory; the caller keeps no reference to it.
  function mapWatched(engine, watch, label, address, size, fill = 0x5c) {
    const data = Buffer.alloc(size, fill);
    watch.watch(data.buffer, label);
    engine.memMapPtr(address, data, PROT.RW);
  }

  it('a mapped Buffer with no other reference stays alive and keeps its bytes', LIMIT, async () => {
    const watch = new CollectionWatch();
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    mapWatched(engine, watch, 'shared', SHARED, 0x2000, 0x5c);
    assert.equal(await watch.survives('shared'), true);
    assert.deepEqual(engine.memRead(SHARED, 0x2000), Buffer.alloc(0x2000, 0x5c));
    engine.close();
  });

  it('a full unmap of the region releases its Buffer', LIMIT, async () => {
    const watch = new CollectionWatch();
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    mapWatched(engine, watch, 'shared', SHARED, 0x2000);
    engine.memUnmap(SHARED, 0x2000);
    assert.equal(await watch.collect('shared'), true);
    engine.close();
  });

  // A three-page region at 0x10000: each case unmaps part of it first, then
  // the rest.
  const partial = [
    ['the first page (same start, smaller size)', [[0x10000, 0x1000]], [[0x11000, 0x2000]]],
    ['the last page', [[0x12000, 0x1000]], [[0x10000, 0x2000]]],
    ['the middle page', [[0x11000, 0x1000]], [[0x12000, 0x1000], [0x10000, 0x1000]]],
    ['page by page from the start', [[0x10000, 0x1000], [0x11000, 0x1000]], [[0x12000, 0x1000]]],
  ];
  for (const [label, first, rest] of partial) {
    it(`unmapping ${label} keeps the Buffer until nothing of the region is mapped`, LIMIT, async () => {
      const watch = new CollectionWatch();
      const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
      mapWatched(engine, watch, 'shared', SHARED, 0x3000, 0x5c);
      for (const [address, size] of first) engine.memUnmap(address, size);
      assert.equal(await watch.survives('shared'), true, 'released while part of the region is mapped');
      for (const { begin, end } of engine.memRegions()) {
        const length = Number(end - begin) + 1;
        assert.deepEqual(engine.memRead(begin, length), Buffer.alloc(length, 0x5c));
      }
      for (const [address, size] of rest) engine.memUnmap(address, size);
      assert.deepEqual(engine.memRegions(), []);
      assert.equal(await watch.collect('shared'), true, 'kept after the whole region was unmapped');
      engine.close();
    });
  }

  it('an unmap that starts before the region and covers it releases the Buffer', LIMIT, async () => {
    const watch = new CollectionWatch();
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    engine.memMap(0xf000, 0x1000, PROT.ALL);
    mapWatched(engine, watch, 'shared', SHARED, 0x1000);
    engine.memUnmap(0xf000, 0x2000);
    assert.deepEqual(engine.memRegions(), []);
    assert.equal(await watch.collect('shared'), true);
    engine.close();
  });

  it('a refused unmap keeps the Buffer', LIMIT, async () => {
    const watch = new CollectionWatch();
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    mapWatched(engine, watch, 'shared', SHARED, 0x1000, 0x5c);
    assertEngineError(() => engine.memUnmap(SHARED, 0x2000), 'Failed to unmap memory', NOMEM);
    assertEngineError(() => engine.memUnmap(SHARED, 0x800), 'Failed to unmap memory', ARG);
    assert.equal(await watch.survives('shared'), true);
    assert.deepEqual(engine.memRead(SHARED, 0x1000), Buffer.alloc(0x1000, 0x5c));
    engine.close();
  });

  it('unmapping other memory keeps the Buffer', LIMIT, async () => {
    const watch = new CollectionWatch();
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    engine.memMap(0x20000, 0x1000, PROT.ALL);
    mapWatched(engine, watch, 'shared', SHARED, 0x1000, 0x5c);
    engine.memUnmap(0x20000, 0x1000);
    assert.equal(await watch.survives('shared'), true);
    assert.deepEqual(engine.memRead(SHARED, 0x1000), Buffer.alloc(0x1000, 0x5c));
    engine.close();
  });

  it('a refused second memMapPtr keeps the first Buffer and holds nothing of the second', LIMIT, async () => {
    const watch = new CollectionWatch();
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    mapWatched(engine, watch, 'first', SHARED, 0x1000, 0x5c);
    assert.throws(() => mapWatched(engine, watch, 'second', SHARED, 0x1000, 0x77), /Failed to map memory with pointer/);
    assert.equal(await watch.collect('second'), true);
    assert.equal(watch.collected.has('first'), false);
    assert.deepEqual(engine.memRead(SHARED, 0x1000), Buffer.alloc(0x1000, 0x5c));
    engine.close();
  });

  it('mapping a new Buffer where an old one was unmapped holds the new one only', LIMIT, async () => {
    const watch = new CollectionWatch();
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    mapWatched(engine, watch, 'old', SHARED, 0x1000, 0x11);
    engine.memUnmap(SHARED, 0x1000);
    mapWatched(engine, watch, 'new', SHARED, 0x1000, 0x22);
    assert.equal(await watch.collect('old'), true);
    assert.equal(watch.collected.has('new'), false);
    assert.deepEqual(engine.memRead(SHARED, 0x1000), Buffer.alloc(0x1000, 0x22));
    engine.close();
  });

  // libunicorn maps MIPS kseg0 (0x80000000-0x9fffffff) and kseg1
  // (0xa0000000-0xbfffffff) at the physical addresses below, and lists the
  // region there: 0x80000000 and 0xa0000000 are both physical 0.
  const MIPS_KINDS = [
    ['MIPS32 little-endian', MODE.UC_MODE_MIPS32 | MODE.UC_MODE_LITTLE_ENDIAN],
    ['MIPS32 big-endian', MODE.UC_MODE_MIPS32 | MODE.UC_MODE_BIG_ENDIAN],
    ['MIPS64', MODE.UC_MODE_MIPS64 | MODE.UC_MODE_LITTLE_ENDIAN],
  ];
  for (const [kind, mode] of MIPS_KINDS) {
    for (const segment of [0x80000000, 0xa0000000]) {
      it(`${kind}: a Buffer mapped at 0x${segment.toString(16)} stays held until its region is unmapped`, LIMIT, async () => {
        const watch = new CollectionWatch();
        const engine = new Unicorn(ARCH.MIPS, mode);
        mapWatched(engine, watch, 'kseg', segment, 0x1000, 0xab);
        assert.deepEqual(regionsOf(engine), [[0n, 0xfffn, PROT.RW]]);
        // Unmaps of nothing, and of other memory, keep it.
        engine.memUnmap(0x10000, 0);
        engine.memMap(0x20000, 0x1000, PROT.ALL);
        engine.memUnmap(0x20000, 0x1000);
        assert.equal(await watch.survives('kseg'), true, 'released while the library still maps it');
        assert.deepEqual(engine.memRead(0, 8), Buffer.alloc(8, 0xab));
        assert.deepEqual(engine.memRead(segment, 8), Buffer.alloc(8, 0xab));
        // The other segment's address of the same page unmaps it.
        engine.memUnmap((segment ^ 0x20000000) >>> 0, 0x1000);
        assert.deepEqual(engine.memRegions(), []);
        assert.equal(await watch.collect('kseg'), true, 'kept after its region was unmapped');
        engine.close();
      });
    }
  }

  it('close() releases every Buffer, and a second close() does nothing', LIMIT, async () => {
    const watch = new CollectionWatch();
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    mapWatched(engine, watch, 'a', SHARED, 0x1000);
    mapWatched(engine, watch, 'b', 0x20000, 0x2000);
    engine.memUnmap(0x21000, 0x1000); // 'b' partly mapped at close
    assert.equal(await watch.survives('a'), true);
    assert.equal(watch.collected.has('b'), false);
    assert.equal(engine.close(), undefined);
    assert.equal(await watch.collect('a'), true);
    assert.equal(await watch.collect('b'), true);
    assert.equal(engine.close(), undefined);
    assertThrowsExactly(() => engine.memRegions(), Error, 'Engine is closed');
  });
});
