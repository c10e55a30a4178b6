'use strict';

// The engine object behind every Unicorn instance: construction, the
// accessors, close(), teardown on collection, and the rules every method
// follows for its guards, argument conversions and errors.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const {
  unicorn, x86Engine, engineErrorMessage, assertEngineError, assertThrowsExactly,
} = require('./helpers/engine');
const { collectUntil } = require('./helpers/collection');

const { Unicorn, ARCH, MODE, PROT, ERR, X86_REG } = unicorn;

const NAPI_NUMBER_EXPECTED = 'A number was expected';
const LAST_ADDRESS = 0xffffffffffffffffn;

// x86-64: three increments of RAX, 9 bytes at 0x1000.
const INC3 = [
  0x48, 0xff, 0xc0, // inc rax
  0x48, 0xff, 0xc0, // inc rax
  0x48, 0xff, 0xc0, // inc rax
];
const INC3_END = 0x1000 + INC3.length;

describe('construction', () => {
  test('argument checks, in order', () => {
    const cases = [
      [[], 'Expected 2 arguments: arch and mode'],
      [[4], 'Expected 2 arguments: arch and mode'],
      [['x'], 'Expected 2 arguments: arch and mode'], // the count is checked first
      [[4, undefined], 'arch and mode must be numbers'],
      [[undefined, 8], 'arch and mode must be numbers'],
      [[4n, 8], 'arch and mode must be numbers'],
      [[4, 8n], 'arch and mode must be numbers'],
      [['4', 8], 'arch and mode must be numbers'],
      [[4, '8'], 'arch and mode must be numbers'],
      [[null, null], 'arch and mode must be numbers'],
      [[new Number(4), 8], 'arch and mode must be numbers'],
      [[4, { valueOf: () => 8 }], 'arch and mode must be numbers'],
    ];
    for (const [args, message] of cases) {
      assertThrowsExactly(() => new Unicorn(...args), TypeError, message);
    }
  });

  test('arch and mode are taken as signed 32-bit integers; extra arguments are ignored', () => {
    const cases = [
      [[4, 8], 4, 8],
      [[4.9, 8.2], 4, 8],
      [[4 + 2 ** 32, 8], 4, 8],
      [[4, 8, 'extra', {}], 4, 8],
      [[ARCH.MIPS, MODE.UC_MODE_MIPS32 | MODE.BIG_ENDIAN], 3, 4 | 1073741824],
      [[ARCH.ARM, MODE.UC_MODE_THUMB], 1, 16],
    ];
    for (const [args, arch, mode] of cases) {
      const engine = new Unicorn(...args);
      try {
        assert.equal(engine.arch, arch);
        assert.equal(engine.mode, mode);
        assert.equal(typeof engine.handle, 'bigint');
        assert.notEqual(engine.handle, 0n);
      } finally {
        engine.close();
      }
    }
  });

  test('the library refusing an architecture or mode is an engine error', () => {
    const cases = [
      [0, 8, ERR.UC_ERR_ARCH],
      [99, 8, ERR.UC_ERR_ARCH],
      [-1, 8, ERR.UC_ERR_ARCH],
      [NaN, 8, ERR.UC_ERR_ARCH], // NaN converts to architecture 0
      [ARCH.X86, 1, ERR.UC_ERR_MODE],
    ];
    for (const [arch, mode, code] of cases) {
      assertEngineError(() => new Unicorn(arch, mode), 'Failed to create Unicorn engine', code);
    }
    assert.throws(() => new Unicorn(0, 8), {
      message: 'Failed to create Unicorn engine: Invalid/unsupported architecture (UC_ERR_ARCH) (code: 2)',
    });
  });
});

describe('accessors', () => {
  test('open engines: arch, mode, handle and the library page size', () => {
    const cases = [
      [ARCH.X86, MODE.MODE_64, 4096],
      [ARCH.X86, MODE.MODE_32, 4096],
      [ARCH.ARM, MODE.UC_MODE_ARM, 1024],
      [ARCH.ARM64, MODE.UC_MODE_ARM, 1024],
      [ARCH.MIPS, MODE.UC_MODE_MIPS32, 4096],
    ];
    const engines = cases.map(([arch, mode]) => new Unicorn(arch, mode));
    try {
      cases.forEach(([arch, mode, pageSize], i) => {
        const engine = engines[i];
        assert.equal(engine.arch, arch);
        assert.equal(engine.mode, mode);
        assert.equal(engine.pageSize, pageSize);
        assert.equal(typeof engine.handle, 'bigint');
        assert.notEqual(engine.handle, 0n);
        assert.equal(engine.handle, engine.handle);
      });
      const handles = engines.map((engine) => engine.handle);
      assert.equal(new Set(handles).size, handles.length);
    } finally {
      for (const engine of engines) engine.close();
    }
  });

  test('closed engines: arch and mode kept, handle 0n, pageSize 4096', () => {
    for (const [arch, mode] of [[ARCH.X86, MODE.MODE_64], [ARCH.ARM, MODE.UC_MODE_ARM]]) {
      const engine = new Unicorn(arch, mode);
      engine.close();
      assert.equal(engine.arch, arch);
      assert.equal(engine.mode, mode);
      assert.equal(engine.handle, 0n);
      assert.equal(engine.pageSize, 4096);
    }
  });
});

describe('close()', () => {
  test('returns undefined, ignores arguments, and does nothing the second time', () => {
    const engine = x86Engine(INC3);
    engine.emuStart(0x1000, INC3_END);
    assert.equal(engine.close('ignored', 1), undefined);
    assert.equal(engine.close(), undefined);
    assert.equal(engine.handle, 0n);
  });

  test('other engines keep working when one is closed', () => {
    const first = x86Engine(INC3);
    const second = x86Engine(INC3);
    first.close();
    second.emuStart(0x1000, INC3_END);
    assert.equal(second.regRead(X86_REG.RAX), 3n);
    second.close();
  });

  // Arguments that would be valid on an open engine, and bad ones.
  const GUARDED = {
    emuStart: { good: [0x1000, INC3_END], bad: ['x', null] },
    emuStop: { good: [], bad: ['x'] },
    memMap: { good: [0x2000, 0x1000, PROT.ALL], bad: ['x', 'y', 'z'] },
    memMapPtr: { good: [0x2000, Buffer.alloc(0x1000), PROT.ALL], bad: ['x', 'not a buffer', 'z'] },
    memUnmap: { good: [0x1000, 0x1000], bad: ['x', 'y'] },
    memProtect: { good: [0x1000, 0x1000, PROT.READ], bad: ['x', 'y', 'z'] },
    memRead: { good: [0x1000, 4], bad: ['x', 'y'] },
    memWrite: { good: [0x1000, Buffer.from([0x90])], bad: ['x', 'not a buffer'] },
    memRegions: { good: [], bad: ['x'] },
    regRead: { good: [X86_REG.RAX], bad: ['x'] },
    regWrite: { good: [X86_REG.RAX, 1n], bad: ['x', 'y'] },
    regReadBatch: { good: [[X86_REG.RAX]], bad: [42] },
    regWriteBatch: { good: [[X86_REG.RAX], [1n]], bad: [1, 2] },
  };
  const present = Object.keys(GUARDED).filter((name) => typeof Unicorn.prototype[name] === 'function');

  test('every guarded method on a closed engine throws "Engine is closed", whatever the arguments', () => {
    const engine = x86Engine(INC3);
    engine.close();
    for (const name of present) {
      const { good, bad } = GUARDED[name];
      for (const args of [[], good, bad, bad.slice(0, 1)]) {
        assertThrowsExactly(() => engine[name](...args), Error, 'Engine is closed');
      }
    }
    assert.equal(engine.handle, 0n);
  });

  test('a mapped Buffer is held while the engine is open and let go once it is closed', { timeout: 30000 }, async () => {
    const engine = x86Engine([
      0x8b, 0x04, 0x25, 0x00, 0x20, 0x00, 0x00, // mov eax, dword ptr [0x2000]
    ]);
    const ref = (() => {
      const data = Buffer.alloc(0x1000);
      data.writeUInt32LE(0x11223344, 0);
      engine.memMapPtr(0x2000, data, PROT.ALL);
      return new WeakRef(data);
    })();

    // Only the engine holds the Buffer now; it survives collections.
    assert.equal(await collectUntil(() => ref.deref() === undefined, 5), false);
    engine.emuStart(0x1000, 0x1007);
    assert.equal(engine.regRead(X86_REG.EAX), 0x11223344);

    engine.close();
    assert.equal(await collectUntil(() => ref.deref() === undefined), true);
  });
});

describe('collection without close()', () => {
  test('dropped engines are collected, with their mapped Buffers, without crashing', { timeout: 60000 }, async () => {
    const registry = new FinalizationRegistry(() => { collected += 1; });
    let collected = 0;
    const count = 8;
    const bufferRefs = [];
    (() => {
      for (let i = 0; i < count; i += 1) {
        const engine = x86Engine(INC3);
        engine.emuStart(0x1000, INC3_END);
        const data = Buffer.alloc(0x1000);
        engine.memMapPtr(0x10000, data, PROT.ALL);
        bufferRefs.push(new WeakRef(data));
        registry.register(engine, i);
      }
    })();

    assert.equal(await collectUntil(() => collected === count), true);
    // Their teardown let go of the Buffers backing pointer-mapped memory.
    assert.equal(await collectUntil(() => bufferRefs.every((r) => r.deref() === undefined)), true);

    // The module still works afterwards.
    const engine = x86Engine(INC3);
    engine.emuStart(0x1000, INC3_END);
    assert.equal(engine.regRead(X86_REG.RAX), 3n);
    engine.close();
  });

  test('objects of failed constructions are discarded without crashing', { timeout: 30000 }, async () => {
    for (let i = 0; i < 16; i += 1) {
      assert.throws(() => new Unicorn(0, 8), Error);
      assert.throws(() => new Unicorn(4, '8'), TypeError);
    }
    await collectUntil(() => false, 3);
    const engine = x86Engine(INC3);
    engine.emuStart(0x1000, INC3_END);
    assert.equal(engine.regRead(X86_REG.RAX), 3n);
    engine.close();
  });

  test('a closed engine is collected like any other', { timeout: 30000 }, async () => {
    let ref;
    (() => {
      const engine = x86Engine(INC3);
      engine.close();
      ref = new WeakRef(engine);
    })();
    assert.equal(await collectUntil(() => ref.deref() === undefined), true);
  });
});

describe('address conversion', () => {
  // Pages at 0, 0x1000 and the last page of the 64-bit space; each case
  // writes a marker through the converted address and reads it back at the
  // address it must name.
  const withPages = (fn) => {
    const engine = x86Engine();
    engine.memMap(0, 0x1000, PROT.ALL);
    engine.memMap(0xfffffffffffff000n, 0x1000, PROT.ALL);
    try {
      fn(engine);
    } finally {
      engine.close();
    }
  };

  const CASES = [
    ['Number', 0x1010, 0x1010n],
    ['BigInt', 0x1011n, 0x1011n],
    ['BigInt 2^64 + 0x1012', 2n ** 64n + 0x1012n, 0x1012n],
    ['BigInt 2^65 + 0x1013', 2n ** 65n + 0x1013n, 0x1013n],
    ['BigInt -(2^64) + 0x1014', -(2n ** 64n) + 0x1014n, 0x1014n],
    ['Number -1', -1, LAST_ADDRESS],
    ['BigInt -1', -1n, LAST_ADDRESS],
    ['Number -2', -2, LAST_ADDRESS - 1n],
    ['fraction 4096.9 + 0x15', 0x1015 + 0.9, 0x1015n],
    ['NaN', NaN, 0n],
    ['Infinity', Infinity, 0n],
    ['-Infinity', -Infinity, 0n],
    ['-0', -0, 0n],
  ];

  test('memWrite and memRead take BigInts modulo 2^64 and Numbers as signed 64-bit', () => {
    withPages((engine) => {
      CASES.forEach(([label, input, address], i) => {
        const marker = Buffer.from([0x40 + i]);
        engine.memWrite(input, marker);
        assert.deepEqual(engine.memRead(address, 1), marker, `memWrite at ${label}`);
        engine.memWrite(address, Buffer.from([0xc0 + i]));
        assert.deepEqual(engine.memRead(input, 1), Buffer.from([0xc0 + i]), `memRead at ${label}`);
      });
    });
  });

  test('memMap, memProtect and memUnmap convert the same way', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    try {
      engine.memMap(2n ** 64n + 0x3000n, 0x1000, PROT.ALL);
      engine.memMap(-0x1000, 0x1000, PROT.READ);
      engine.memMap(0x5000 + 0.5, 0x1000, PROT.ALL);
      assert.deepEqual(engine.memRegions(), [
        { begin: 0x3000n, end: 0x3fffn, perms: PROT.ALL },
        { begin: 0x5000n, end: 0x5fffn, perms: PROT.ALL },
        { begin: 0xfffffffffffff000n, end: LAST_ADDRESS, perms: PROT.READ },
      ]);
      engine.memProtect(-(2n ** 64n) + 0x3000n, 0x1000, PROT.READ);
      engine.memUnmap(-4096n, 0x1000);
      engine.memUnmap(0x5000n + 2n ** 64n, 0x1000);
      assert.deepEqual(engine.memRegions(), [{ begin: 0x3000n, end: 0x3fffn, perms: PROT.READ }]);
    } finally {
      engine.close();
    }
  });

  test('emuStart converts begin and until the same way', () => {
    const forms = [
      [0x1000, INC3_END],
      [0x1000n, BigInt(INC3_END)],
      [2n ** 64n + 0x1000n, 2n ** 64n + BigInt(INC3_END)],
      [0x1000 + 0.99, INC3_END + 0.5],
    ];
    for (const [begin, until] of forms) {
      const engine = x86Engine(INC3);
      try {
        engine.emuStart(begin, until);
        assert.equal(engine.regRead(X86_REG.RAX), 3n);
        assert.equal(engine.regRead(X86_REG.RIP), BigInt(INC3_END));
      } finally {
        engine.close();
      }
    }
  });

  test('anything but a BigInt or Number is rejected with the argument name', () => {
    const BAD = ['4096', '0x1000', '', null, undefined, true, {}, [4096], new Number(4096),
      { valueOf: () => 4096 }, Symbol('address')];
    const engine = x86Engine(INC3);
    try {
      const calls = [
        ['address', (a) => engine.memMap(a, 0x1000, PROT.ALL)],
        ['address', (a) => engine.memMapPtr(a, Buffer.alloc(0x1000), PROT.ALL)],
        ['address', (a) => engine.memUnmap(a, 0x1000)],
        ['address', (a) => engine.memProtect(a, 0x1000, PROT.READ)],
        ['address', (a) => engine.memRead(a, 1)],
        ['address', (a) => engine.memWrite(a, Buffer.from([0xcc]))],
        ['begin', (a) => engine.emuStart(a, INC3_END)],
        ['begin', (a) => engine.emuStart(a, 'also bad')], // begin is checked first
        ['until', (a) => engine.emuStart(0x1000, a)],
      ];
      for (const [name, call] of calls) {
        for (const bad of BAD) {
          assertThrowsExactly(() => call(bad), TypeError, `${name} must be a BigInt or Number`);
        }
      }
      // Nothing was done by any refused call.
      assert.deepEqual(engine.memRegions(), [{ begin: 0x1000n, end: 0x1fffn, perms: PROT.ALL }]);
      assert.deepEqual(engine.memRead(0x1000, INC3.length), Buffer.from(INC3));
      assert.equal(engine.regRead(X86_REG.RAX), 0n);
    } finally {
      engine.close();
    }
  });
});

describe('lenient 64-bit conversion of sizes', () => {
  test('BigInts modulo 2^64 and Numbers with the fraction dropped', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    try {
      engine.memMap(0x1000, 0x1000n, PROT.ALL);
      engine.memMap(0x2000, 2n ** 64n + 0x1000n, PROT.ALL);
      engine.memMap(0x3000, 0x1000 + 0.75, PROT.ALL);
      assert.deepEqual(engine.memRegions(), [
        { begin: 0x1000n, end: 0x1fffn, perms: PROT.ALL },
        { begin: 0x2000n, end: 0x2fffn, perms: PROT.ALL },
        { begin: 0x3000n, end: 0x3fffn, perms: PROT.ALL },
      ]);
      assert.equal(engine.memRead(0x1000, 4n).length, 4);
      assert.equal(engine.memRead(0x1000, 2n ** 64n + 4n).length, 4);
      assert.equal(engine.memRead(0x1000, 4.9).length, 4);
      assert.equal(engine.memRead(0x1000, 0).length, 0);
      engine.memProtect(0x2000, 2n ** 64n + 0x1000n, PROT.READ);
      engine.memUnmap(0x3000, 0x1000 + 0.5);
      assert.deepEqual(engine.memRegions(), [
        { begin: 0x1000n, end: 0x1fffn, perms: PROT.ALL },
        { begin: 0x2000n, end: 0x2fffn, perms: PROT.READ },
      ]);
    } finally {
      engine.close();
    }
  });

  test('a size that is not a number is a failed conversion, a TypeError with the runtime text', () => {
    const engine = x86Engine();
    try {
      const calls = [
        (s) => engine.memMap(0x2000, s, PROT.ALL),
        (s) => engine.memUnmap(0x1000, s),
        (s) => engine.memProtect(0x1000, s, PROT.READ),
        (s) => engine.memRead(0x1000, s),
      ];
      for (const call of calls) {
        for (const bad of ['4096', null, undefined, {}, true, new Number(4096)]) {
          assertThrowsExactly(() => call(bad), TypeError, NAPI_NUMBER_EXPECTED);
        }
      }
      assert.deepEqual(engine.memRegions(), [{ begin: 0x1000n, end: 0x1fffn, perms: PROT.ALL }]);
    } finally {
      engine.close();
    }
  });
});

describe('unsigned and signed 32-bit conversions', () => {
  test('perms: low 32 bits with the fraction dropped; not a number is a failed conversion', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    try {
      engine.memMap(0x1000, 0x1000, PROT.ALL + 2 ** 32);
      engine.memMap(0x2000, 0x1000, PROT.RX + 0.9);
      assert.deepEqual(engine.memRegions().map((r) => r.perms), [PROT.ALL, PROT.RX]);
      for (const bad of ['7', 7n, null, undefined]) {
        assertThrowsExactly(() => engine.memMap(0x3000, 0x1000, bad), TypeError, NAPI_NUMBER_EXPECTED);
      }
      assert.equal(engine.memRegions().length, 2);
    } finally {
      engine.close();
    }
  });

  test('register identifiers: low 32 bits with the fraction dropped; not a number is a failed conversion', () => {
    const engine = x86Engine();
    try {
      engine.regWrite(X86_REG.RAX, 0x1234n);
      assert.equal(engine.regRead(X86_REG.RAX + 0.9), 0x1234n);
      assert.equal(engine.regRead(X86_REG.RAX + 2 ** 32), 0x1234n);
      for (const bad of ['35', 35n, null, undefined]) {
        assertThrowsExactly(() => engine.regRead(bad), TypeError, NAPI_NUMBER_EXPECTED);
      }
    } finally {
      engine.close();
    }
  });
});

describe('emuStart optional arguments', () => {
  const runWith = (...extra) => {
    const engine = x86Engine(INC3);
    try {
      assert.equal(engine.emuStart(0x1000, INC3_END, ...extra), undefined);
      return engine.regRead(X86_REG.RAX);
    } finally {
      engine.close();
    }
  };

  test('timeout: Numbers and BigInts are taken; anything else means no time limit, without error', () => {
    for (const timeout of [undefined, null, '100', {}, [], true, 0, 0n, 10_000_000, 10_000_000n, 2n ** 64n]) {
      assert.equal(runWith(timeout), 3n, `timeout ${String(timeout)}`);
    }
  });

  test('count: Numbers as unsigned 32-bit; BigInts and other types count as absent', () => {
    const cases = [
      [undefined, 3n], [null, 3n], ['1', 3n], [1n, 3n], [{}, 3n], [0, 3n],
      [1, 1n], [2, 2n], [1.9, 1n], [2 ** 32 + 1, 1n], [-1, 3n], [3, 3n],
    ];
    for (const [count, executed] of cases) {
      assert.equal(runWith(undefined, count), executed, `count ${String(count)}`);
      assert.equal(runWith(0, count), executed, `timeout 0, count ${String(count)}`);
    }
  });

  test('argument count: fewer than two is refused, extra arguments are ignored', () => {
    const engine = x86Engine(INC3);
    try {
      for (const args of [[], [0x1000]]) {
        assertThrowsExactly(() => engine.emuStart(...args), TypeError,
          'Expected at least 2 arguments: begin and until');
      }
      engine.emuStart(0x1000, INC3_END, 0, 0, 'extra');
      assert.equal(engine.regRead(X86_REG.RAX), 3n);
    } finally {
      engine.close();
    }
  });
});

describe('errors', () => {
  test('library failures: operation text, library text, code', () => {
    const engine = x86Engine(INC3);
    try {
      const cases = [
        [() => engine.memRead(0x9000, 4), 'Failed to read memory', ERR.UC_ERR_READ_UNMAPPED],
        [() => engine.memWrite(0x9000, Buffer.from([1])), 'Failed to write memory', ERR.UC_ERR_WRITE_UNMAPPED],
        [() => engine.memMap(0x1000, 0x1000, PROT.ALL), 'Failed to map memory', ERR.UC_ERR_MAP],
        [() => engine.memMap(0x2001, 0x1000, PROT.ALL), 'Failed to map memory', ERR.UC_ERR_ARG],
        [() => engine.emuStart(0x9000, 0x9001), 'Emulation failed', ERR.UC_ERR_FETCH_UNMAPPED],
      ];
      for (const [call, operation, code] of cases) assertEngineError(call, operation, code);
      assert.throws(() => engine.memRead(0x9000, 4), {
        message: 'Failed to read memory: Invalid memory read (UC_ERR_READ_UNMAPPED) (code: 6)',
      });
      assert.equal(engineErrorMessage('Emulation failed', 8),
        'Emulation failed: Invalid memory fetch (UC_ERR_FETCH_UNMAPPED) (code: 8)');
      // The engine stays usable after every failure.
      engine.emuStart(0x1000, INC3_END);
      assert.equal(engine.regRead(X86_REG.RAX), 3n);
    } finally {
      engine.close();
    }
  });

  test('no thrown error carries a code or any other extra property', () => {
    const engine = x86Engine();
    const closed = x86Engine();
    closed.close();
    try {
      const faults = [
        () => new Unicorn(4),
        () => new Unicorn('4', 8),
        () => new Unicorn(0, 8),
        () => engine.memMap(0x1000),
        () => engine.memMap('x', 0x1000, 7),
        () => engine.memRead(0x1000, 'x'),
        () => engine.memRead(0x9000, 1),
        () => engine.emuStart(0x9000, 0x9001),
        () => closed.memRegions(),
        () => unicorn.strerror(),
        () => unicorn.archSupported('4'),
      ];
      for (const fault of faults) {
        assert.throws(fault, (err) => {
          assert.ok(err instanceof Error);
          assert.deepEqual(Object.getOwnPropertyNames(err).sort(), ['message', 'stack']);
          assert.equal('code' in err, false);
          return true;
        });
      }
    } finally {
      engine.close();
    }
  });
});
