'use strict';

// Engine properties and control options: query, ctlRead and ctlWrite, the
// control words they let through to the library, and their guards.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, x86Engine, engineErrorMessage, assertEngineError, assertThrowsExactly } = require('./helpers/engine');
const { whileRunPending } = require('./helpers/waiting');

const { Unicorn, ARCH, MODE, QUERY, HOOK, X86_REG } = unicorn;

const ARG = 15; // UC_ERR_ARG
const INSN_INVALID = 10; // UC_ERR_INSN_INVALID
const QUERY_TIMEOUT = 4; // UC_QUERY_TIMEOUT: did the last run end by its time limit
const NUMBER_EXPECTED = 'A number was expected'; // Node-API's text for a non-number

// Control numbers and directions of the library's control words:
// word = number | argument count << 26 | direction << 30.
const CTL = {
  MODE: 0, PAGE_SIZE: 1, ARCH: 2, TIMEOUT: 3, USE_EXITS: 4, EXITS_CNT: 5, EXITS: 6,
  CPU_MODEL: 7, TB_REQUEST_CACHE: 8, TB_REMOVE_CACHE: 9, TB_FLUSH: 10,
};
const IO = { NONE: 0, WRITE: 1, READ: 2, READ_WRITE: 3 };

function ctl(number, count, direction) {
  return (number | (count << 26) | (direction << 30)) >>> 0;
}
const readWord = (number, count) => ctl(number, count, IO.READ);
const writeWord = (number, count) => ctl(number, count, IO.WRITE);

// A word as its unsigned value and as the negative number with the same low
// 32 bits.
function forms(word) {
  return [word >>> 0, (word >>> 0) - 2 ** 32];
}

const READ_MODE = readWord(CTL.MODE, 1);
const READ_PAGE_SIZE = readWord(CTL.PAGE_SIZE, 1);
const READ_ARCH = readWord(CTL.ARCH, 1);
const READ_CPU_MODEL = readWord(CTL.CPU_MODEL, 1);
const WRITE_PAGE_SIZE = writeWord(CTL.PAGE_SIZE, 1);
const WRITE_USE_EXITS = writeWord(CTL.USE_EXITS, 1);
const WRITE_CPU_MODEL = writeWord(CTL.CPU_MODEL, 1);
const WRITE_TB_FLUSH = writeWord(CTL.TB_FLUSH, 0); // never issued here: costly on first use

// Calls `fn` and returns what it threw, described: the class and message,
// or 'no error'.
function outcome(fn) {
  try {
    fn();
    return 'no error';
  } catch (err) {
    return `${err.constructor.name}: ${err.message}`;
  }
}

const ENGINES = [
  ['x86 64-bit', ARCH.X86, MODE.MODE_64],
  ['x86 32-bit', ARCH.X86, MODE.MODE_32],
  ['x86 16-bit', ARCH.X86, MODE.MODE_16],
  ['ARM', ARCH.ARM, MODE.UC_MODE_ARM],
  ['ARM64', ARCH.ARM64, MODE.UC_MODE_ARM],
];

const BASE = 0x1000;
// Three increments, then an invalid instruction at the usual end address.
const INC_THEN_UD2 = [
  0x48, 0xff, 0xc0, // inc rax
  0x48, 0xff, 0xc0, // inc rax
  0x48, 0xff, 0xc0, // inc rax
  0x0f, 0x0b, //       ud2
];
const UNTIL = BASE + 9; // the ud2

// Runs INC_THEN_UD2 from RAX = 0 up to UNTIL; returns RAX.
function runToUntil(engine) {
  engine.regWrite(X86_REG.RAX, 0);
  engine.emuStart(BASE, UNTIL);
  return engine.regRead(X86_REG.RAX);
}

describe('query', () => {
  it('page size, architecture and mode agree with the engine, for every kind of engine', () => {
    for (const [label, arch, mode] of ENGINES) {
      const engine = new Unicorn(arch, mode);
      assert.equal(engine.query(QUERY.PAGE_SIZE), engine.pageSize, label);
      assert.equal(engine.query(QUERY.ARCH), arch, label);
      assert.equal(engine.query(QUERY.MODE, 'ignored'), mode, label);
      engine.close();
    }
  });

  it('tells whether the last run ended by its time limit', () => {
    const engine = x86Engine([0xeb, 0xfe]); // jmp $
    engine.emuStart(BASE, BASE + 2, 1000);
    assert.equal(engine.query(QUERY_TIMEOUT), 1);
    engine.memWrite(BASE, Buffer.from([0x90])); // nop
    engine.emuStart(BASE, BASE + 1);
    assert.equal(engine.query(QUERY_TIMEOUT), 0);
    engine.close();
  });

  it('a kind the engine does not know is refused with "Query failed"', () => {
    const engine = x86Engine();
    for (const kind of [99, 0, -1, 2 ** 31]) {
      assertEngineError(() => engine.query(kind), 'Query failed', ARG);
    }
    engine.close();
  });

  it('needs a Number: the count first, then the 32-bit conversion', () => {
    const engine = x86Engine();
    assertThrowsExactly(() => engine.query(), TypeError, 'Expected 1 argument: queryType');
    for (const bad of ['2', undefined, null, 2n, {}]) {
      assertThrowsExactly(() => engine.query(bad), TypeError, NUMBER_EXPECTED);
    }
    engine.close();
  });
});

describe('ctlRead', () => {
  it('reads mode, page size, architecture and CPU model', () => {
    for (const [label, arch, mode] of ENGINES) {
      const engine = new Unicorn(arch, mode);
      const expected = [
        [READ_MODE, mode],
        [READ_PAGE_SIZE, engine.pageSize],
        [READ_ARCH, arch],
      ];
      for (const [word, value] of expected) {
        for (const form of forms(word)) assert.equal(engine.ctlRead(form), value, `${label} ${form}`);
      }
      const model = engine.ctlRead(READ_CPU_MODEL);
      assert.ok(Number.isInteger(model) && model >= 0, `${label} CPU model ${model}`);
      engine.close();
    }
  });

  it('keeps the low 32 bits of a larger word and ignores extra arguments', () => {
    const engine = x86Engine();
    assert.equal(engine.ctlRead(READ_PAGE_SIZE + 2 ** 32), 4096);
    assert.equal(engine.ctlRead(READ_PAGE_SIZE, 'ignored', 7), 4096);
    engine.close();
  });

  it('needs a Number: the count first, then the 32-bit conversion', () => {
    const engine = x86Engine();
    assertThrowsExactly(() => engine.ctlRead(), TypeError, 'Expected 1 argument: ctlType');
    for (const bad of [String(READ_PAGE_SIZE), undefined, BigInt(READ_PAGE_SIZE)]) {
      assertThrowsExactly(() => engine.ctlRead(bad), TypeError, NUMBER_EXPECTED);
    }
    engine.close();
  });
});

describe('ctlWrite', () => {
  it('sets the CPU model of a fresh engine, as ctlRead then reports', () => {
    const [unsigned, negative] = forms(WRITE_CPU_MODEL);
    const cases = [
      ['x86', ARCH.X86, MODE.MODE_64, 3, unsigned],
      ['ARM', ARCH.ARM, MODE.UC_MODE_ARM, 5, negative],
    ];
    for (const [label, arch, mode, model, word] of cases) {
      const engine = new Unicorn(arch, mode);
      assert.equal(engine.ctlWrite(word, model), undefined, label);
      assert.equal(engine.ctlRead(READ_CPU_MODEL), model, label);
      engine.close();
    }
  });

  it('sets the page size of a fresh ARM engine, seen by every way of asking', () => {
    const fresh = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    const before = fresh.pageSize;
    fresh.close();

    const engine = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    engine.ctlWrite(forms(WRITE_PAGE_SIZE)[1], 0x4000);
    const size = engine.pageSize;
    assert.ok(size > before, `page size ${size}, before ${before}`);
    assert.equal(engine.query(QUERY.PAGE_SIZE), size);
    assert.equal(engine.ctlRead(READ_PAGE_SIZE), size);
    engine.close();
  });

  it('an allowed word the engine refuses gives "Control write failed" with the engine\'s code', () => {
    const engine = x86Engine();
    assertEngineError(() => engine.ctlWrite(WRITE_PAGE_SIZE, 0x4000), 'Control write failed', ARG);
    assert.equal(engine.pageSize, 4096);
    assert.equal(engine.query(QUERY.PAGE_SIZE), 4096);

    // Once the engine is set up (memory mapped) its CPU model is fixed.
    const model = engine.ctlRead(READ_CPU_MODEL);
    assertEngineError(() => engine.ctlWrite(WRITE_CPU_MODEL, model + 1), 'Control write failed', ARG);
    assert.equal(engine.ctlRead(READ_CPU_MODEL), model);

    // Not a power of two.
    const arm = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    const fresh = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    assertEngineError(() => arm.ctlWrite(WRITE_PAGE_SIZE, 3000), 'Control write failed', ARG);
    assert.equal(arm.pageSize, fresh.pageSize);
    arm.close();
    fresh.close();
    engine.close();
  });

  it('with exits in use the end address no longer stops a run', () => {
    const engine = x86Engine(INC_THEN_UD2);
    engine.ctlWrite(WRITE_USE_EXITS, 1);
    assertEngineError(() => runToUntil(engine), 'Emulation failed', INSN_INVALID);
    assert.equal(engine.regRead(X86_REG.RAX), 3n);
    engine.close();
  });

  it('exits switched on and off again before any run leave the end address in charge', () => {
    const engine = x86Engine(INC_THEN_UD2);
    engine.ctlWrite(WRITE_USE_EXITS, 1);
    engine.ctlWrite(WRITE_USE_EXITS - 2 ** 32, 0);
    assert.equal(runToUntil(engine), 3n);
    engine.close();
  });

  it('switching exits off after a run with them brings the end address back', () => {
    const engine = x86Engine(INC_THEN_UD2);
    engine.ctlWrite(WRITE_USE_EXITS, 1);
    assert.throws(() => runToUntil(engine));
    engine.ctlWrite(WRITE_USE_EXITS, 0);
    assert.equal(runToUntil(engine), 3n);
    engine.close();
  });

  it('needs two Numbers: the count first, then each 32-bit conversion in order', () => {
    const engine = x86Engine(INC_THEN_UD2);
    for (const args of [[], [WRITE_USE_EXITS]]) {
      assertThrowsExactly(() => engine.ctlWrite(...args), TypeError, 'Expected 2 arguments: ctlType, value');
    }
    const bad = [
      [String(WRITE_USE_EXITS), 1],
      [undefined, 1],
      [WRITE_USE_EXITS, '1'],
      [WRITE_USE_EXITS, true],
      [writeWord(CTL.EXITS + 1, 1), 'x'],
    ];
    for (const args of bad) assertThrowsExactly(() => engine.ctlWrite(...args), TypeError, NUMBER_EXPECTED);
    assert.equal(runToUntil(engine), 3n);
    engine.close();
  });
});

describe('control words whose arguments the module does not know are refused', () => {
  const RESERVED_LOW = 1 << 16;
  const RESERVED_HIGH = 1 << 25;

  // Words ctlRead must not pass on.
  const REFUSED_READS = [
    ['time-out read with two arguments', readWord(CTL.TIMEOUT, 2)],
    ['exits count read without an argument', readWord(CTL.EXITS_CNT, 0)],
    ['exits read with one argument', readWord(CTL.EXITS, 1)],
    ['cache request as a plain read', readWord(CTL.TB_REQUEST_CACHE, 2)],
    ['cache request with one argument', ctl(CTL.TB_REQUEST_CACHE, 1, IO.READ_WRITE)],
    ['cache removal (a write word)', writeWord(CTL.TB_REMOVE_CACHE, 2)],
    ['exits write word', writeWord(CTL.EXITS, 2)],
    ['page size write word', WRITE_PAGE_SIZE],
    ['use-exits write word', WRITE_USE_EXITS],
    ['CPU model write word', WRITE_CPU_MODEL],
    ['TB flush write word', WRITE_TB_FLUSH],
    ['mode read without an argument', readWord(CTL.MODE, 0)],
    ['page size read with two arguments', readWord(CTL.PAGE_SIZE, 2)],
    ['page size read and write', ctl(CTL.PAGE_SIZE, 1, IO.READ_WRITE)],
    ['page size without direction', ctl(CTL.PAGE_SIZE, 1, IO.NONE)],
    ['page size read with a low reserved bit', READ_PAGE_SIZE | RESERVED_LOW],
    ['page size read with a high reserved bit', READ_PAGE_SIZE | RESERVED_HIGH],
    ['unknown control number', readWord(11, 1)],
    ['zero', 0],
  ];

  // Words ctlWrite must not pass on.
  const REFUSED_WRITES = [
    ['exits write with one argument', writeWord(CTL.EXITS, 1)],
    ['exits read word', readWord(CTL.EXITS, 2)],
    ['cache removal with one address', writeWord(CTL.TB_REMOVE_CACHE, 1)],
    ['cache removal as a read and write', ctl(CTL.TB_REMOVE_CACHE, 2, IO.READ_WRITE)],
    ['cache request (two arguments)', ctl(CTL.TB_REQUEST_CACHE, 2, IO.READ_WRITE)],
    ['TB flush with one argument', writeWord(CTL.TB_FLUSH, 1)],
    ['TB flush with two arguments', writeWord(CTL.TB_FLUSH, 2)],
    ['TB flush as a read', readWord(CTL.TB_FLUSH, 0)],
    ['TB flush without direction', ctl(CTL.TB_FLUSH, 0, IO.NONE)],
    ['TB flush with a reserved bit', WRITE_TB_FLUSH | RESERVED_LOW],
    ['mode read word', READ_MODE],
    ['page size read word', READ_PAGE_SIZE],
    ['architecture read word', READ_ARCH],
    ['CPU model read word', READ_CPU_MODEL],
    ['use-exits without an argument', writeWord(CTL.USE_EXITS, 0)],
    ['use-exits with two arguments', writeWord(CTL.USE_EXITS, 2)],
    ['use-exits read and write', ctl(CTL.USE_EXITS, 1, IO.READ_WRITE)],
    ['use-exits with a low reserved bit', WRITE_USE_EXITS | RESERVED_LOW],
    ['use-exits with a high reserved bit', WRITE_USE_EXITS | RESERVED_HIGH],
    ['page size without an argument', writeWord(CTL.PAGE_SIZE, 0)],
    ['mode write', writeWord(CTL.MODE, 1)],
    ['architecture write', writeWord(CTL.ARCH, 1)],
    ['time-out write', writeWord(CTL.TIMEOUT, 1)],
    ['exits count write', writeWord(CTL.EXITS_CNT, 1)],
    ['unknown control number', writeWord(11, 1)],
    ['zero', 0],
  ];

  // The refusal is the module's own and says so: it is no library error.
  const refusal = (method, word) =>
    `Error: ${method} refuses control word 0x${(word >>> 0).toString(16).padStart(8, '0')}: this module does not know its arguments`;

  it('ctlRead: the module\'s refusal, naming the word, in both number forms', () => {
    const engine = x86Engine();
    const wrong = REFUSED_READS.flatMap(([label, word]) =>
      forms(word).map((form) => [label, form, outcome(() => engine.ctlRead(form, 0x1000))]))
      .filter(([, form, result]) => result !== refusal('ctlRead', form));
    assert.deepEqual(wrong, []);
    assert.equal(engine.ctlRead(READ_PAGE_SIZE), 4096);
    engine.close();
  });

  it('ctlWrite: the module\'s refusal, naming the word, and no effect', () => {
    const engine = x86Engine(INC_THEN_UD2);
    const wrong = REFUSED_WRITES.flatMap(([label, word]) =>
      forms(word).map((form) => [label, form, outcome(() => engine.ctlWrite(form, 1, 0x2000))]))
      .filter(([, form, result]) => result !== refusal('ctlWrite', form));
    assert.deepEqual(wrong, []);
    // Neither exits nor anything else took effect.
    assert.equal(runToUntil(engine), 3n);
    assert.equal(engine.pageSize, 4096);
    assert.equal(engine.ctlRead(READ_MODE), MODE.MODE_64);
    engine.close();
  });
});

// Twelve increments of RAX, then an invalid instruction.
const INC_12_THEN_UD2 = [...Array.from({ length: 12 }, () => [0x48, 0xff, 0xc0]).flat(), 0x0f, 0x0b];
const inc = (n) => BASE + 3 * n; // the address of increment n

const READ_EXITS = readWord(CTL.EXITS, 2);
const WRITE_EXITS = writeWord(CTL.EXITS, 2);
const READ_EXIT_COUNT = readWord(CTL.EXITS_CNT, 1);
const READ_TIMEOUT = readWord(CTL.TIMEOUT, 1);
const REMOVE_CACHE = writeWord(CTL.TB_REMOVE_CACHE, 2);
const REQUEST_CACHE = ctl(CTL.TB_REQUEST_CACHE, 2, IO.READ_WRITE);

describe('exits', () => {
  function withExits(exits) {
    const engine = x86Engine(INC_12_THEN_UD2);
    engine.ctlWrite(WRITE_USE_EXITS, 1);
    engine.ctlWrite(WRITE_EXITS, exits);
    return engine;
  }

  // [exits, start, where the run stops, increments done]
  const table = [
    ['one exit', [inc(3)], BASE, inc(3), 3],
    ['the first of several on the way', [inc(9), inc(3), inc(6)], BASE, inc(3), 3],
    ['the next one from between two', [inc(3), inc(6), inc(9)], inc(4), inc(6), 2],
    ['the last one', [inc(3), inc(6), inc(9)], inc(7), inc(9), 2],
    ['an exit where the run starts', [inc(3), inc(6)], inc(3), inc(3), 0],
    ['BigInts and Numbers alike', [BigInt(inc(5)), inc(11)], inc(1), inc(5), 4],
  ];
  for (const [label, exits, start, stop, done] of table) {
    it(`stops a run at ${label}`, () => {
      const engine = withExits(exits);
      engine.regWrite(X86_REG.RAX, 0);
      engine.emuStart(start, 0); // the end address no longer counts
      assert.deepEqual(engine.regReadBatch([X86_REG.RIP, X86_REG.RAX]), [BigInt(stop), BigInt(done)]);
      // The run reached an end address: one of its exits.
      assert.deepEqual(engine.stopReason, { kind: 'until', address: BigInt(stop) });
      engine.close();
    });
  }

  it('reads back as a sorted list of BigInts with their count; a write replaces them', () => {
    const engine = withExits([inc(9), inc(3), BigInt(inc(6)), inc(3)]);
    assert.deepEqual(engine.ctlRead(READ_EXITS), [inc(3), inc(6), inc(9)].map(BigInt));
    assert.equal(engine.ctlRead(READ_EXIT_COUNT), 3);
    engine.ctlWrite(WRITE_EXITS, [2n ** 64n - 1n]);
    assert.deepEqual(engine.ctlRead(READ_EXITS), [2n ** 64n - 1n]);
    engine.ctlWrite(WRITE_EXITS, []);
    assert.deepEqual([engine.ctlRead(READ_EXITS), engine.ctlRead(READ_EXIT_COUNT)], [[], 0]);
    // Without exits a run ends only by itself: here at the ud2.
    assertEngineError(() => engine.emuStart(BASE, inc(1)), 'Emulation failed', INSN_INVALID);
    engine.close();
  });

  it('new exits apply to code translated in an earlier run', () => {
    const engine = withExits([inc(6)]);
    engine.emuStart(BASE, 0);
    assert.equal(engine.regRead(X86_REG.RIP), BigInt(inc(6)));
    engine.ctlWrite(WRITE_EXITS, [inc(2), inc(6)]);
    engine.regWrite(X86_REG.RAX, 0);
    engine.emuStart(BASE, 0);
    assert.deepEqual(engine.regReadBatch([X86_REG.RIP, X86_REG.RAX]), [BigInt(inc(2)), 2n]);
    engine.close();
  });

  it('stop asynchronous runs too, and breakpoints still stop before them', { timeout: 30000 }, async () => {
    const engine = withExits([inc(8)]);
    await engine.emuStartAsync(BASE, 0);
    assert.equal(engine.regRead(X86_REG.RIP), BigInt(inc(8)));
    engine.breakpointAdd(inc(5));
    engine.regWrite(X86_REG.RAX, 0);
    await engine.emuStartAsync(BASE, 0);
    assert.deepEqual(engine.regReadBatch([X86_REG.RIP, X86_REG.RAX]), [BigInt(inc(5)), 5n]);
    engine.close();
  });

  it('exist only while in use: the library refuses their controls otherwise, and keeps them when switched off', () => {
    const engine = x86Engine(INC_12_THEN_UD2);
    assertEngineError(() => engine.ctlRead(READ_EXIT_COUNT), 'Control read failed', ARG);
    assertEngineError(() => engine.ctlRead(READ_EXITS), 'Control read failed', ARG);
    assertEngineError(() => engine.ctlWrite(WRITE_EXITS, [inc(3)]), 'Control write failed', ARG);
    engine.ctlWrite(WRITE_USE_EXITS, 1);
    engine.ctlWrite(WRITE_EXITS, [inc(4)]);
    engine.ctlWrite(WRITE_USE_EXITS, 0);
    // libunicorn 2.0.1 keeps the list while exits are off (its header says
    // it clears it); the end address is in charge again.
    engine.emuStart(BASE, inc(2));
    assert.equal(engine.regRead(X86_REG.RIP), BigInt(inc(2)));
    engine.ctlWrite(WRITE_USE_EXITS, 1);
    assert.deepEqual(engine.ctlRead(READ_EXITS), [BigInt(inc(4))]);
    engine.close();
  });

  it('an exit list of the wrong form is refused and changes nothing', () => {
    const engine = withExits([inc(3)]);
    assertThrowsExactly(() => engine.ctlWrite(WRITE_EXITS, inc(4)), TypeError, 'exits must be an array of addresses');
    assertThrowsExactly(() => engine.ctlWrite(WRITE_EXITS, { length: 1, 0: inc(4) }), TypeError, 'exits must be an array of addresses');
    assertThrowsExactly(() => engine.ctlWrite(WRITE_EXITS, [inc(4), 'x']), TypeError, 'exit must be a BigInt or Number');
    const closing = [inc(4)];
    Object.defineProperty(closing, 1, { get() { engine.close(); return inc(5); }, enumerable: true });
    assertThrowsExactly(() => engine.ctlWrite(WRITE_EXITS, closing), Error, 'Engine is closed');
    const other = withExits([inc(3)]);
    assertThrowsExactly(() => other.ctlWrite(WRITE_EXITS, [inc(4), null]), TypeError, 'exit must be a BigInt or Number');
    assert.deepEqual(other.ctlRead(READ_EXITS), [BigInt(inc(3))]);
    other.close();
  });
});

describe('the time limit of the last run', () => {
  it('reads as a 64-bit BigInt, in the library\'s nanoseconds', () => {
    const engine = x86Engine(INC_12_THEN_UD2);
    assert.equal(engine.ctlRead(READ_TIMEOUT), 0n);
    engine.emuStart(BASE, inc(1), 5_000_000); // 5 s, in microseconds
    assert.equal(engine.ctlRead(READ_TIMEOUT), 5_000_000_000n);
    engine.emuStart(BASE, inc(1), 2n ** 40n);
    assert.equal(engine.ctlRead(READ_TIMEOUT), 2n ** 40n * 1000n);
    engine.close();
  });
});

describe('translation cache controls', () => {
  // Two increments and a jump that ends the block, then a block of one more.
  const BLOCK = [
    0x48, 0xff, 0xc0, // 0x1000  inc rax
    0x48, 0xff, 0xc0, // 0x1003  inc rax
    0xeb, 0x00, //       0x1006  jmp 0x1008
    0x48, 0xff, 0xc0, // 0x1008  inc rax
    0xeb, 0x00, //       0x100b  jmp 0x100d
  ];
  const BLOCK_END = BASE + BLOCK.length;

  it('a requested block is described by its address, instruction count and size; the CPU is left alone', () => {
    const engine = x86Engine(BLOCK);
    engine.regWriteBatch([X86_REG.RIP, X86_REG.RAX], [0x5000n, 7n]);
    assert.deepEqual(engine.ctlRead(REQUEST_CACHE, BASE), { pc: 0x1000n, icount: 3, size: 8 });
    assert.deepEqual(engine.ctlRead(REQUEST_CACHE, 0x1003n), { pc: 0x1003n, icount: 2, size: 5 });
    assert.deepEqual(engine.ctlRead(forms(REQUEST_CACHE)[1], 0x1008), { pc: 0x1008n, icount: 2, size: 5 });
    assert.deepEqual(engine.regReadBatch([X86_REG.RIP, X86_REG.RAX]), [0x5000n, 7n]);
    // The requested blocks run as any others.
    engine.emuStart(BASE, BLOCK_END);
    assert.equal(engine.regRead(X86_REG.RAX), 10n);
    engine.close();

    const arm64 = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
    arm64.memMap(BASE, 0x1000, 7);
    arm64.memWrite(BASE, Buffer.from([
      0x00, 0x04, 0x00, 0x91, // 0x1000  add x0, x0, #1
      0x00, 0x04, 0x00, 0x91, // 0x1004  add x0, x0, #1
      0x01, 0x00, 0x00, 0x14, // 0x1008  b 0x100c
    ]));
    assert.deepEqual(arm64.ctlRead(REQUEST_CACHE, BASE), { pc: 0x1000n, icount: 3, size: 12 });
    arm64.close();
  });

  it('a removal takes a range; the library refuses an empty one', () => {
    const engine = x86Engine(BLOCK);
    engine.emuStart(BASE, BLOCK_END);
    assert.equal(engine.ctlWrite(REMOVE_CACHE, BASE, 0x2000), undefined);
    assert.equal(engine.ctlWrite(forms(REMOVE_CACHE)[1], 0x1000n, 0x1001n), undefined);
    assertEngineError(() => engine.ctlWrite(REMOVE_CACHE, 0x2000, 0x1000), 'Control write failed', ARG);
    assertEngineError(() => engine.ctlWrite(REMOVE_CACHE, 0x1000, 0x1000), 'Control write failed', ARG);
    engine.regWrite(X86_REG.RAX, 0);
    engine.emuStart(BASE, BLOCK_END);
    assert.equal(engine.regRead(X86_REG.RAX), 3n);
    engine.close();
  });

  it('arguments of the wrong form are TypeErrors', () => {
    const engine = x86Engine(BLOCK);
    assertThrowsExactly(() => engine.ctlWrite(REMOVE_CACHE, BASE), TypeError, 'Expected 3 arguments: ctlType, begin, end');
    assertThrowsExactly(() => engine.ctlWrite(REMOVE_CACHE, 'x', 0x2000), TypeError, 'begin must be a BigInt or Number');
    assertThrowsExactly(() => engine.ctlWrite(REMOVE_CACHE, BASE, {}), TypeError, 'end must be a BigInt or Number');
    assertThrowsExactly(() => engine.ctlRead(REQUEST_CACHE), TypeError, 'Expected 2 arguments: ctlType, address');
    assertThrowsExactly(() => engine.ctlRead(REQUEST_CACHE, '0x1000'), TypeError, 'address must be a BigInt or Number');
    engine.close();
  });

  it('no block is requested while a run is under way, even one paused in a callback', () => {
    const engine = x86Engine([0xcd, 0x80]); // int 0x80
    let inCallback;
    engine.hookAdd(HOOK.INTR, () => {
      inCallback = outcome(() => engine.ctlRead(REQUEST_CACHE, BASE));
      engine.emuStop();
    });
    engine.emuStart(BASE, BASE + 2);
    assert.equal(inCallback, 'Error: Cannot request a cached block while emulation is running');
    engine.close();
  });
});

describe('guards', () => {
  it('a closed engine answers "Engine is closed" before looking at arguments', () => {
    const engine = x86Engine();
    engine.close();
    const calls = [
      () => engine.query(),
      () => engine.query(QUERY.PAGE_SIZE),
      () => engine.query('x'),
      () => engine.ctlRead(),
      () => engine.ctlRead(READ_PAGE_SIZE),
      () => engine.ctlRead(readWord(CTL.TIMEOUT, 1)),
      () => engine.ctlWrite(),
      () => engine.ctlWrite(WRITE_USE_EXITS),
      () => engine.ctlWrite(WRITE_USE_EXITS, 1),
    ];
    for (const call of calls) assertThrowsExactly(call, Error, 'Engine is closed');
  });

  it('a pending asynchronous run refuses all three; ctlWrite even with missing arguments', { timeout: 30000 }, async () => {
    const engine = x86Engine();
    await whileRunPending(engine, BASE, () => {
      for (const args of [[], [WRITE_USE_EXITS], ['x', 'y'], [WRITE_USE_EXITS, 1], [readWord(CTL.TIMEOUT, 1), 1]]) {
        assertThrowsExactly(
          () => engine.ctlWrite(...args),
          Error,
          'Cannot write control options while emulation is running',
        );
      }
      for (const kind of [QUERY.PAGE_SIZE, QUERY.ARCH, QUERY.MODE]) {
        assertThrowsExactly(() => engine.query(kind), Error, 'Cannot query engine while emulation is running');
      }
      for (const word of [READ_PAGE_SIZE, READ_MODE, READ_CPU_MODEL]) {
        assertThrowsExactly(
          () => engine.ctlRead(word),
          Error,
          'Cannot read control options while emulation is running',
        );
      }
    });
    assert.equal(engine.query(QUERY.PAGE_SIZE), 4096);
    assert.equal(engine.ctlRead(READ_MODE), MODE.MODE_64);
    assert.equal(engine.ctlWrite(WRITE_USE_EXITS, 0), undefined);
    engine.close();
  });
});
