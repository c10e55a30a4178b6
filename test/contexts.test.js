'use strict';

// CPU contexts: saving the CPU state of an engine into UnicornContext
// objects, restoring it, freeing it, and the refusals of contextRestore.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, x86Engine, assertThrowsExactly } = require('./helpers/engine');
const { whileRunPending } = require('./helpers/waiting');
const { CollectionWatch } = require('./helpers/collection');

const { Unicorn, UnicornContext, ARCH, MODE, X86_REG } = unicorn;

const BASE = 0x1000;

// The registers compared between states: Numbers, BigInts and a Buffer.
const CPU = [X86_REG.RAX, X86_REG.RBX, X86_REG.RSP, X86_REG.RIP, X86_REG.EFLAGS, X86_REG.XMM0];

function cpu(engine) {
  return engine.regReadBatch(CPU);
}

function setCpu(engine, seed) {
  engine.regWriteBatch(CPU, [
    BigInt(seed) * 0x0101010101n,
    0xfedcba9876543210n ^ BigInt(seed),
    0x7ff000n + BigInt(seed) * 0x10n,
    BigInt(BASE + seed),
    0x202 | (seed & 1), // IF plus CF for odd seeds
    Buffer.alloc(16, seed),
  ]);
}

// Leaves RAX + 5 in RAX, a constant in RBX and 0x5a in the byte at 0x1800.
const GUEST = [
  0x48, 0xbb, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, // mov rbx, 0x1122334455667788
  0x48, 0x83, 0xc0, 0x05, //                                      add rax, 5
  0xc6, 0x04, 0x25, 0x00, 0x18, 0x00, 0x00, 0x5a, //               mov byte ptr [0x1800], 0x5a
];
const GUEST_END = BASE + GUEST.length;

// Contexts that no x86-64 engine may restore: saved by engines of another
// architecture or mode.
const FOREIGN_ENGINES = [
  ['x86 32-bit', ARCH.X86, MODE.MODE_32],
  ['x86 16-bit', ARCH.X86, MODE.MODE_16],
  ['ARM', ARCH.ARM, MODE.UC_MODE_ARM],
  ['ARM64', ARCH.ARM64, MODE.UC_MODE_ARM],
];

function contextOf(arch, mode) {
  const engine = new Unicorn(arch, mode);
  const context = engine.contextSave();
  engine.close();
  return context;
}

describe('saving and restoring', () => {
  it('restores every saved register, and the same context restores again and again', () => {
    const engine = x86Engine();
    setCpu(engine, 3);
    const saved = cpu(engine);
    const context = engine.contextSave();
    assert.ok(context instanceof UnicornContext);

    for (const seed of [8, 9]) {
      setCpu(engine, seed);
      assert.notDeepEqual(cpu(engine), saved);
      assert.equal(engine.contextRestore(context), undefined);
      assert.deepEqual(cpu(engine), saved);
    }
    engine.close();
  });

  it('brings back the registers the guest changed, but not its memory', () => {
    const engine = x86Engine(GUEST);
    engine.emuStart(BASE, GUEST_END);
    const saved = cpu(engine);
    assert.deepEqual([saved[0], saved[1], saved[3]], [5n, 0x1122334455667788n, BigInt(GUEST_END)]);
    const context = engine.contextSave();

    engine.emuStart(BASE, GUEST_END);
    assert.equal(engine.regRead(X86_REG.RAX), 10n);
    engine.memWrite(0x1800, Buffer.from([0x33]));

    engine.contextRestore(context);
    assert.deepEqual(cpu(engine), saved);
    assert.deepEqual(engine.memRead(0x1800, 1), Buffer.from([0x33]));
    engine.close();
  });

  it('contextSave ignores its arguments', () => {
    const engine = x86Engine();
    setCpu(engine, 4);
    const saved = cpu(engine);
    const context = engine.contextSave(1, 'two', { three: 3 }, null);
    assert.ok(context instanceof UnicornContext);
    setCpu(engine, 5);
    engine.contextRestore(context);
    assert.deepEqual(cpu(engine), saved);
    engine.close();
  });

  it('every save makes a new context of its own', () => {
    const engine = x86Engine();
    setCpu(engine, 1);
    const first = engine.contextSave();
    const atFirst = cpu(engine);
    setCpu(engine, 2);
    const second = engine.contextSave();
    const atSecond = cpu(engine);
    assert.notEqual(first, second);

    engine.contextRestore(first);
    assert.deepEqual(cpu(engine), atFirst);
    engine.contextRestore(second);
    assert.deepEqual(cpu(engine), atSecond);

    first.free();
    setCpu(engine, 6);
    engine.contextRestore(second);
    assert.deepEqual(cpu(engine), atSecond);
    engine.close();
  });

  it('a context of another engine of the same architecture and mode restores', () => {
    const source = x86Engine();
    const target = x86Engine();
    setCpu(source, 7);
    setCpu(target, 2);
    const context = source.contextSave();
    target.contextRestore(context);
    assert.deepEqual(cpu(target), cpu(source));
    source.close();
    target.close();
  });
});

describe('size and free', () => {
  it('a saved context has the positive size of the engine\'s contexts', () => {
    const engine = x86Engine();
    const first = engine.contextSave();
    const second = engine.contextSave();
    assert.equal(typeof first.size, 'number');
    assert.ok(Number.isInteger(first.size) && first.size > 0, `size ${first.size}`);
    assert.equal(second.size, first.size);
    engine.close();
  });

  it('free() empties the context and can be called again', () => {
    const engine = x86Engine();
    const context = engine.contextSave();
    assert.equal(context.free(), undefined);
    assert.equal(context.size, 0);
    assert.equal(context.free('ignored'), undefined);
    assert.equal(context.size, 0);
    engine.close();
  });

  it('a context made with new UnicornContext() is empty', () => {
    const context = new UnicornContext('ignored', 42);
    assert.equal(context.size, 0);
    assert.equal(context.free(), undefined);
    assert.equal(context.size, 0);
  });

  it('contexts made with new UnicornContext() in between saves stay empty, and each save fills its own', () => {
    const engine = x86Engine();
    setCpu(engine, 3);
    const before = new UnicornContext();
    const saved = engine.contextSave();
    const after = new UnicornContext();
    const atSave = cpu(engine);
    for (const empty of [before, after]) {
      assert.equal(empty.size, 0);
      assertThrowsExactly(() => engine.contextRestore(empty), Error, 'Invalid context');
    }
    assert.equal(saved.size > 0, true);
    setCpu(engine, 4);
    engine.contextRestore(saved);
    assert.deepEqual(cpu(engine), atSave);
    engine.close();
  });

  it('outlives the engine that saved it: same size, still restores elsewhere, still frees', () => {
    const engine = x86Engine();
    setCpu(engine, 5);
    const saved = cpu(engine);
    const context = engine.contextSave();
    const size = context.size;
    engine.close();

    assert.equal(context.size, size);
    const other = x86Engine();
    other.contextRestore(context);
    assert.deepEqual(cpu(other), saved);
    assert.equal(context.size, size);
    context.free();
    assert.equal(context.size, 0);
    other.close();
  });

  it('does not keep the saving engine alive, and answers after it was collected', { timeout: 30000 }, async () => {
    const watch = new CollectionWatch();
    const context = (() => {
      const engine = watch.watch(x86Engine(), 'engine');
      setCpu(engine, 9);
      return engine.contextSave();
    })();
    const size = context.size;
    assert.equal(await watch.collect('engine'), true, 'the engine was not collected');
    assert.equal(context.size, size);

    const other = x86Engine();
    other.contextRestore(context);
    assert.equal(other.regRead(X86_REG.RIP), BigInt(BASE + 9));
    other.close();
  });
});

describe('contextRestore refusals', () => {
  it('without an object: TypeError "Expected 1 argument: UnicornContext"', () => {
    const engine = x86Engine();
    for (const args of [[], [42], [undefined], [null], ['context'], [10n]]) {
      assertThrowsExactly(() => engine.contextRestore(...args), TypeError, 'Expected 1 argument: UnicornContext');
    }
    engine.close();
  });

  it('an object that wraps nothing fails to unwrap (an Error)', () => {
    const engine = x86Engine();
    const lookalikes = [{}, () => {}, Object.create(UnicornContext.prototype), Buffer.alloc(8)];
    for (const value of lookalikes) {
      assertThrowsExactly(() => engine.contextRestore(value), Error);
    }
    engine.close();
  });

  it('"Invalid context" for empty contexts and objects of the other class, leaving the registers', () => {
    const engine = x86Engine();
    setCpu(engine, 3);
    const before = cpu(engine);
    const freed = engine.contextSave();
    freed.free();
    const otherEngine = x86Engine();
    const cases = [
      ['a freed context', freed],
      ['new UnicornContext()', new UnicornContext()],
      ['another Unicorn instance', otherEngine],
      ['the engine itself', engine],
    ];
    for (const [label, value] of cases) {
      assertThrowsExactly(() => engine.contextRestore(value), Error, 'Invalid context');
      assert.deepEqual(cpu(engine), before, label);
    }
    otherEngine.close();
    engine.close();
  });

  it('"Invalid context" for a context saved by an engine of another architecture or mode', () => {
    const engine = x86Engine();
    setCpu(engine, 6);
    const before = cpu(engine);
    for (const [label, arch, mode] of FOREIGN_ENGINES) {
      const context = contextOf(arch, mode);
      assert.ok(context.size > 0, label);
      assertThrowsExactly(() => engine.contextRestore(context), Error, 'Invalid context');
      assert.deepEqual(cpu(engine), before, label);
      context.free();
    }
    engine.close();
  });

  it('the refusal is by kind of engine in both directions', () => {
    const wide = x86Engine();
    const narrow = new Unicorn(ARCH.X86, MODE.MODE_32);
    assertThrowsExactly(() => narrow.contextRestore(wide.contextSave()), Error, 'Invalid context');
    assertThrowsExactly(() => wide.contextRestore(narrow.contextSave()), Error, 'Invalid context');
    narrow.regWrite(X86_REG.EAX, 0x1234);
    const own = narrow.contextSave();
    narrow.regWrite(X86_REG.EAX, 0);
    narrow.contextRestore(own);
    assert.equal(narrow.regRead(X86_REG.EAX), 0x1234);
    wide.close();
    narrow.close();
  });
});

describe('guards', () => {
  it('a closed engine answers "Engine is closed" before looking at arguments', () => {
    const engine = x86Engine();
    const context = engine.contextSave();
    engine.close();
    assertThrowsExactly(() => engine.contextSave(), Error, 'Engine is closed');
    for (const args of [[], [42], [{}], [context]]) {
      assertThrowsExactly(() => engine.contextRestore(...args), Error, 'Engine is closed');
    }
    assert.ok(context.size > 0);
  });

  it('a pending asynchronous run refuses both methods before their arguments', { timeout: 30000 }, async () => {
    const engine = x86Engine();
    setCpu(engine, 2);
    const saved = cpu(engine);
    const context = engine.contextSave();
    const freed = engine.contextSave();
    freed.free();

    await whileRunPending(engine, BASE, () => {
      assertThrowsExactly(() => engine.contextSave(), Error, 'Cannot save context while emulation is running');
      for (const args of [[], [42], [{}], [freed], [context]]) {
        assertThrowsExactly(
          () => engine.contextRestore(...args),
          Error,
          'Cannot restore context while emulation is running',
        );
      }
    });

    // The run moved RIP onto the spin loop; the context is still whole.
    engine.contextRestore(context);
    assert.deepEqual(cpu(engine), saved);
    assert.ok(engine.contextSave() instanceof UnicornContext);
    engine.close();
  });
});
