'use strict';

// CPU contexts: saving the CPU state of an engine into UnicornContext
// objects, restoring it, freeing it, and the refusals of contextRestore.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, x86Engine, assertThrowsExactly } = require('./helpers/engine');
const { whileRunPending } = require('./helpers/waiting');
const { CollectionWatch } = require('./helpers/collection');

const { Unicorn, UnicornContext, ARCH, MODE, X86_REG, ARM_REG, ARM64_REG, MIPS_REG } = unicorn;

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

  it('a freed context stays empty while later saves reuse its memory, of engines of every kind', () => {
    // Freed contexts' allocations serve later saves of the same kind of
    // engine: the freed object must not see them.
    for (const [arch, mode] of [[ARCH.X86, MODE.MODE_64], [ARCH.ARM, MODE.UC_MODE_ARM], [ARCH.PPC, MODE.MODE_32 | MODE.BIG_ENDIAN]]) {
      const engine = new Unicorn(arch, mode);
      const freed = Array.from({ length: 10 }, () => engine.contextSave());
      for (const context of freed) context.free();
      const later = Array.from({ length: 12 }, () => engine.contextSave());
      for (const context of freed) {
        assert.equal(context.size, 0);
        assertThrowsExactly(() => engine.contextRestore(context), Error, 'Invalid context');
        assert.equal(context.free(), undefined);
      }
      for (const context of later) assert.ok(context.size > 0);
      engine.close();
    }
    const engine = x86Engine();
    setCpu(engine, 1);
    const first = engine.contextSave();
    first.free();
    const second = engine.contextSave();
    setCpu(engine, 2);
    const third = engine.contextSave();
    setCpu(engine, 3);
    engine.contextRestore(second);
    assert.equal(engine.regRead(X86_REG.RIP), BigInt(BASE + 1));
    engine.contextRestore(third);
    assert.equal(engine.regRead(X86_REG.RIP), BigInt(BASE + 2));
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

describe('a SPARC context', () => {
  it('restores only into the engine that saved it: it points into that engine\'s register windows', () => {
    // Restored elsewhere, the other engine would keep using the saving
    // engine's register window, after its close too (a use after free).
    const sparc = () => new Unicorn(ARCH.SPARC, MODE.MODE_32 | MODE.BIG_ENDIAN);
    const O0 = 78; // UC_SPARC_REG_O0, a windowed register
    const a = sparc();
    const b = sparc();
    a.regWrite(O0, 0x1234);
    const context = a.contextSave();
    assertThrowsExactly(() => b.contextRestore(context), Error, 'Invalid context');
    b.close();
    a.regWrite(O0, 7);
    a.contextRestore(context);
    assert.equal(a.regRead(O0), 0x1234);
    a.close();
  });
});

// One register of every kind of engine, with a value to write to it. The
// selector is the trailing argument of MSR and CP_REG accesses.
const BE = MODE.BIG_ENDIAN;
const CONTEXT_REGISTERS = [
  ['x86 64-bit RAX', ARCH.X86, MODE.MODE_64, X86_REG.RAX, 0x1122334455667788n],
  ['x86 64-bit XMM0', ARCH.X86, MODE.MODE_64, X86_REG.XMM0, Buffer.alloc(16, 0xab)],
  ['x86 64-bit GDTR', ARCH.X86, MODE.MODE_64, X86_REG.GDTR, { selector: 0, base: 0xffff800000001000n, limit: 0x7f, flags: 0 }],
  ['x86 64-bit MSR LSTAR', ARCH.X86, MODE.MODE_64, X86_REG.MSR, 0xffffffff81a00000n, 0xc0000082],
  ['x86 32-bit EAX', ARCH.X86, MODE.MODE_32, X86_REG.EAX, 0x89abcdef],
  ['x86 32-bit TR', ARCH.X86, MODE.MODE_32, X86_REG.TR, { selector: 0x28, base: 0x5000n, limit: 0x67, flags: 0x8b00 }],
  ['x86 16-bit AX', ARCH.X86, MODE.MODE_16, X86_REG.AX, 0xbeef],
  ['x86 16-bit DS (real mode)', ARCH.X86, MODE.MODE_16, X86_REG.DS, 0x1234],
  ['ARM R0', ARCH.ARM, MODE.UC_MODE_ARM, ARM_REG.R0, 0xdeadbeef],
  ['ARM PC', ARCH.ARM, MODE.UC_MODE_ARM, ARM_REG.PC, 0x4000],
  ['ARM CP_REG TPIDRURW', ARCH.ARM, MODE.UC_MODE_ARM, 139, 0xcafef00dn, { cp: 15, crn: 13, crm: 0, opc1: 0, opc2: 2 }],
  ['Thumb R7', ARCH.ARM, MODE.UC_MODE_THUMB, ARM_REG.R0 + 7, 0x77],
  ['ARM64 X0', ARCH.ARM64, MODE.UC_MODE_ARM, ARM64_REG.X0, 0x8000000000000001n],
  ['ARM64 Q1', ARCH.ARM64, MODE.UC_MODE_ARM, ARM64_REG.Q1, Buffer.alloc(16, 0x5a)],
  ['ARM64 CP_REG TPIDR_EL0', ARCH.ARM64, MODE.UC_MODE_ARM, 290, 0x1234567890n, { op0: 3, op1: 3, crn: 13, crm: 0, op2: 2 }],
  ['MIPS32 big-endian V0', ARCH.MIPS, MODE.MODE_32 | BE, MIPS_REG.V0, 0x12345678],
  ['MIPS32 little-endian RA', ARCH.MIPS, MODE.MODE_32, MIPS_REG.RA, 0x400100],
  ['MIPS64 V0', ARCH.MIPS, MODE.MODE_64 | BE, MIPS_REG.V0, 0x123456789abcdef0n],
  ['PPC32 r3', ARCH.PPC, MODE.MODE_32 | BE, 5, 0x1000],
  ['PPC32 f0', ARCH.PPC, MODE.MODE_32 | BE, 42, 0x400921fb54442d18n],
  ['PPC64 r3', ARCH.PPC, MODE.MODE_64 | BE, 5, 0x1000000000n],
  ['SPARC32 %o0 (windowed)', ARCH.SPARC, MODE.MODE_32 | BE, 78, 0x1234],
  ['SPARC64 %y', ARCH.SPARC, MODE.MODE_64 | BE, 86, 0x12345678n],
  ['M68K D0', ARCH.M68K, BE, 9, 0x11223344n],
  ['RISC-V 32 a0', 8, 4, 11, 0x1234],
  ['RISC-V 64 a0', 8, 8, 11, 0x123456789n],
  ['S390X r1', 9, BE, 2, 0x1122334455667788n],
  ['TriCore d0', 10, 0, 2, 0x12345678n],
];

describe('registers of a saved context', () => {
  for (const [label, arch, mode, id, value, selector] of CONTEXT_REGISTERS) {
    it(label, () => {
      const engine = new Unicorn(arch, mode);
      const args = (extra) => (selector === undefined ? extra : [...extra, selector]);
      const before = engine.regRead(id, ...args([]));
      const context = engine.contextSave();
      assert.deepEqual([context.arch, context.mode], [arch, mode]);
      assert.deepEqual(context.regRead(id, ...args([])), before);

      assert.equal(context.regWrite(id, value, ...args([])), undefined);
      const expected = engine.regRead(id, ...args([])); // the engine is left as it was
      assert.deepEqual(expected, before);
      engine.contextRestore(context);
      const written = engine.regRead(id, ...args([]));
      assert.deepEqual(context.regRead(id, ...args([])), written);
      // What the register holds of the value, as regWrite would leave it.
      const direct = new Unicorn(arch, mode);
      direct.regWrite(id, value, ...args([]));
      assert.deepEqual(written, direct.regRead(id, ...args([])));
      direct.close();
      engine.close();
    });
  }

  it('registers a context does not hold are refused: SPARC64 general registers, x86 MSRs outside it', () => {
    const sparc = new Unicorn(ARCH.SPARC, MODE.MODE_64 | BE);
    const context = sparc.contextSave();
    for (const id of [53, 60, 61, 68, 70, 78, 85, 88]) { // %g0, %g7, %i0, %i7, %l0, %o0, %o7, pc
      const message = `Register ${id} is not part of a saved SPARC64 context (libunicorn 2.0.1 keeps none of the general registers nor the PC in one)`;
      assertThrowsExactly(() => context.regRead(id), Error, message);
      assertThrowsExactly(() => context.regWrite(id, 1), Error, message);
    }
    assert.equal(context.regRead(86), 0n); // %y is held
    sparc.close();

    // The memory-type range registers live outside the part of the CPU a
    // context copies: a write through a context would land in the engine.
    const engine = x86Engine();
    const x86Context = engine.contextSave();
    const MTRR_PHYS_BASE0 = 0x200;
    assertThrowsExactly(() => x86Context.regWrite(X86_REG.MSR, 0x1006n, MTRR_PHYS_BASE0), Error,
      'Register 248 is not part of a saved context of this engine (libunicorn 2.0.1 keeps it outside): the write is refused');
    assert.equal(engine.regRead(X86_REG.MSR, MTRR_PHYS_BASE0), 0n);
    x86Context.regWrite(X86_REG.MSR, 0x1006n, 0x277); // PAT is held
    assert.equal(engine.regRead(X86_REG.MSR, 0x277), 0x0007040600070406n);
    engine.contextRestore(x86Context);
    assert.equal(engine.regRead(X86_REG.MSR, 0x277), 0x1006n);
    engine.close();
  });

  it('read what was saved, not what the engine holds now', () => {
    const engine = x86Engine();
    setCpu(engine, 3);
    const saved = cpu(engine);
    const context = engine.contextSave();
    setCpu(engine, 4);
    assert.deepEqual(CPU.map((id) => context.regRead(id)), saved);
    assert.notDeepEqual(cpu(engine), saved);
    engine.close();
  });

  it('a context saved into again reads the new state, through the engine that saved it last', () => {
    const first = x86Engine();
    const second = x86Engine();
    first.regWrite(X86_REG.RAX, 1);
    const context = first.contextSave();
    second.regWrite(X86_REG.RAX, 2);
    assert.equal(second.contextSave(context), context);
    first.close();
    assert.equal(context.regRead(X86_REG.RAX), 2n);
    context.regWrite(X86_REG.RBX, 5n);
    second.contextRestore(context);
    assert.deepEqual(second.regReadBatch([X86_REG.RAX, X86_REG.RBX]), [2n, 5n]);
    second.close();
  });

  it('refusals: an empty or freed context, a closed or collected engine, missing selectors, wrong values', async () => {
    const empty = new UnicornContext();
    assert.deepEqual([empty.arch, empty.mode], [undefined, undefined]);
    assertThrowsExactly(() => empty.regRead(X86_REG.RAX), Error, 'Invalid context');
    assertThrowsExactly(() => empty.regWrite(X86_REG.RAX, 1), Error, 'Invalid context');

    const engine = x86Engine();
    const context = engine.contextSave();
    assertThrowsExactly(() => context.regRead(), TypeError, 'Expected 1 argument: regId');
    assertThrowsExactly(() => context.regRead('35'), TypeError, 'A number was expected');
    assertThrowsExactly(() => context.regWrite(X86_REG.RAX), TypeError, 'Expected 2 arguments: regId, value');
    assertThrowsExactly(() => context.regWrite(X86_REG.RAX, 'x'), TypeError, 'value must be a Buffer, BigInt, or Number');
    assertThrowsExactly(() => context.regRead(X86_REG.MSR), TypeError, 'UC_X86_REG_MSR needs an MSR id: regRead(regId, msrId)');
    assertThrowsExactly(() => context.regWrite(X86_REG.MSR, 1n), TypeError,
      'UC_X86_REG_MSR needs an MSR id: regWrite(regId, value, msrId)');
    assertThrowsExactly(() => context.regWrite(X86_REG.GDTR, 1), TypeError,
      'UC_X86_REG_GDTR takes an object { selector, base, limit, flags } or a Buffer of its 24-byte record');
    const freed = engine.contextSave();
    freed.free();
    assert.deepEqual([freed.arch, freed.mode], [undefined, undefined]);
    assertThrowsExactly(() => freed.regRead(X86_REG.RAX), Error, 'Invalid context');
    // A selector getter that frees the context.
    const arm64 = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
    const freeing = arm64.contextSave();
    assertThrowsExactly(() => freeing.regRead(290, { get crn() { freeing.free(); return 13; } }), Error, 'Invalid context');
    arm64.close();
    engine.close();
    assertThrowsExactly(() => context.regRead(X86_REG.RAX), Error, 'The engine that saved this context is closed');
    assertThrowsExactly(() => context.regWrite(X86_REG.RAX, 1), Error, 'The engine that saved this context is closed');
    assert.deepEqual([context.arch, context.mode], [ARCH.X86, MODE.MODE_64]);

    const watch = new CollectionWatch();
    const orphan = (() => watch.watch(x86Engine(), 'engine').contextSave())();
    assert.equal(await watch.collect('engine'), true, 'the engine was not collected');
    assertThrowsExactly(() => orphan.regRead(X86_REG.RAX), Error, 'The engine that saved this context is closed');
    // It still restores elsewhere.
    const other = x86Engine();
    other.contextRestore(orphan);
    other.close();
  });

  it('are refused during a run of the engine that saved it, also inside an interrupt callback', { timeout: 30000 }, async () => {
    const engine = x86Engine();
    const context = engine.contextSave();
    await whileRunPending(engine, BASE, () => {
      assertThrowsExactly(() => context.regRead(X86_REG.RAX), Error, 'Cannot read context registers while emulation is running');
      assertThrowsExactly(() => context.regWrite(X86_REG.RAX, 1), Error, 'Cannot write context registers while emulation is running');
    });
    const interrupted = x86Engine([0xcd, 0x80]); // int 0x80
    const inside = interrupted.contextSave();
    const seen = [];
    interrupted.hookAdd(unicorn.HOOK.INTR, () => {
      for (const fn of [() => inside.regRead(X86_REG.RAX), () => inside.regWrite(X86_REG.RAX, 1)]) {
        try { fn(); seen.push('ok'); } catch (err) { seen.push(err.message); }
      }
      interrupted.emuStop();
    });
    interrupted.emuStart(BASE, BASE + 2);
    assert.deepEqual(seen, ['Cannot read context registers while emulation is running',
      'Cannot write context registers while emulation is running']);
    engine.close();
    interrupted.close();
  });
});

describe('saving into an existing context', () => {
  it('reuses the context: same object and size, the new state', () => {
    const engine = x86Engine();
    setCpu(engine, 1);
    const context = engine.contextSave();
    const size = context.size;
    setCpu(engine, 2);
    const atSecond = cpu(engine);
    assert.equal(engine.contextSave(context), context);
    assert.equal(context.size, size);
    setCpu(engine, 3);
    engine.contextRestore(context);
    assert.deepEqual(cpu(engine), atSecond);
    engine.close();
  });

  it('an empty or freed context gets a fresh allocation of the engine\'s kind', () => {
    const engine = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    engine.regWrite(ARM_REG.R0, 42);
    const freed = contextOf(ARCH.X86, MODE.MODE_64);
    freed.free();
    for (const context of [new UnicornContext(), freed]) {
      assert.equal(engine.contextSave(context), context);
      assert.deepEqual([context.arch, context.mode], [ARCH.ARM, MODE.UC_MODE_ARM]);
      assert.ok(context.size > 0);
      assert.equal(context.regRead(ARM_REG.R0), 42);
    }
    engine.close();
  });

  it('a context of another kind is refused and left as it was', () => {
    const engine = x86Engine();
    setCpu(engine, 6);
    const saved = cpu(engine);
    const context = engine.contextSave();
    const size = context.size;
    const narrow = new Unicorn(ARCH.X86, MODE.MODE_32);
    assertThrowsExactly(() => narrow.contextSave(context), Error,
      'Cannot save into this context: it holds the state of an engine of architecture 4 and mode 8, ' +
      'this engine has architecture 4 and mode 4');
    const arm = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    assertThrowsExactly(() => arm.contextSave(context), Error,
      'Cannot save into this context: it holds the state of an engine of architecture 4 and mode 8, ' +
      'this engine has architecture 1 and mode 0');
    assert.equal(context.size, size);
    setCpu(engine, 7);
    engine.contextRestore(context);
    assert.deepEqual(cpu(engine), saved);
    for (const e of [engine, narrow, arm]) e.close();
  });

  it('a PowerPC or SPARC context only by the engine that saved it', () => {
    for (const [name, arch, mode] of [['PowerPC', ARCH.PPC, MODE.MODE_32 | BE], ['SPARC', ARCH.SPARC, MODE.MODE_32 | BE]]) {
      const a = new Unicorn(arch, mode);
      const b = new Unicorn(arch, mode);
      const context = a.contextSave();
      assertThrowsExactly(() => b.contextSave(context), Error,
        `Cannot save into this context: it holds the state of another ${name} engine, which only that engine can use`);
      assert.equal(a.contextSave(context), context);
      a.close();
      b.close();
    }
  });

  it('arguments that are not a UnicornContext are still ignored', () => {
    const engine = x86Engine();
    for (const argument of [undefined, null, 1, {}, engine]) {
      const context = engine.contextSave(argument);
      assert.ok(context instanceof UnicornContext && context !== argument);
    }
    engine.close();
  });
});
