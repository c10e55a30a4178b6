'use strict';

// Whole-machine snapshots: stateSave captures the CPU context and every
// mapped region with its rights and contents; stateRestore throws the address
// space away and rebuilds it from such an object.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, x86Engine, assertThrowsExactly, assertEngineError, engineErrorMessage } = require('./helpers/engine');
const { whileRunPending } = require('./helpers/waiting');
const { runInChild } = require('./helpers/child');

const { Unicorn, UnicornContext, ARCH, MODE, PROT, ERR, HOOK, X86_REG } = unicorn;

const BASE = 0x1000;
const UNREADABLE = 'uc_mem_read failed: region data may be unreadable (MMIO or guard page)';

const CPU = [X86_REG.RAX, X86_REG.RBX, X86_REG.RSP, X86_REG.RIP, X86_REG.XMM0];

function cpu(engine) {
  return engine.regReadBatch(CPU);
}

function setCpu(engine, seed) {
  engine.regWriteBatch(CPU, [
    BigInt(seed) * 0x1111n,
    0x8000000000000000n + BigInt(seed),
    0x3800n + BigInt(seed) * 8n,
    BigInt(BASE + seed),
    Buffer.alloc(16, 0x40 + seed),
  ]);
}

function pattern(size, seed) {
  return Buffer.from(Array.from({ length: size }, (_, i) => (i * 7 + seed) & 0xff));
}

// Three regions with different rights: code, two pages of data, one
// read-only page, each filled with its own pattern.
function layoutEngine() {
  const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
  engine.memMap(0x1000, 0x1000, PROT.ALL);
  engine.memMap(0x3000, 0x2000, PROT.READ | PROT.WRITE);
  engine.memMap(0x8000, 0x1000, PROT.READ);
  engine.memWrite(0x1000, pattern(0x1000, 1));
  engine.memWrite(0x3000, pattern(0x2000, 2));
  engine.memWrite(0x8000, pattern(0x1000, 3));
  return engine;
}

// Every region of the engine with its contents.
function memoryOf(engine) {
  return engine.memRegions().map((region) => ({
    ...region,
    data: engine.memRead(region.begin, Number(region.end - region.begin + 1n)),
  }));
}

function record(address, size, perms, data) {
  const result = { address: BigInt(address), size, perms };
  if (data !== undefined) result.data = data;
  return result;
}

// mov eax, 0x11 and mov eax, 0x22: two versions of the code at one address.
const MOV_EAX_11 = [0xb8, 0x11, 0x00, 0x00, 0x00]; // mov eax, 0x11
const MOV_EAX_22 = [0xb8, 0x22, 0x00, 0x00, 0x00]; // mov eax, 0x22

function runMov(engine) {
  engine.emuStart(BASE, BASE + MOV_EAX_11.length);
  return engine.regRead(X86_REG.EAX);
}

describe('stateSave', () => {
  it('an engine without memory gives a context and an empty memory array', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    const state = engine.stateSave();
    assert.deepEqual(Object.keys(state), ['context', 'memory']);
    assert.ok(state.context instanceof UnicornContext);
    assert.ok(state.context.size > 0);
    assert.ok(Array.isArray(state.memory));
    assert.equal(state.memory.length, 0);
    engine.close();
  });

  it('one page gives one record: BigInt address, Number size and perms, the bytes, no error', () => {
    const engine = x86Engine(MOV_EAX_11);
    engine.memWrite(0x1ff0, pattern(16, 9));
    const [region, ...rest] = engine.stateSave().memory;
    assert.equal(rest.length, 0);
    assert.deepEqual(Object.keys(region), ['address', 'size', 'perms', 'data']);
    assert.equal(region.address, 0x1000n);
    assert.equal(region.size, 4096);
    assert.equal(region.perms, 7);
    assert.ok(Buffer.isBuffer(region.data));
    assert.equal(region.data.length, 4096);
    assert.deepEqual(region.data, engine.memRead(0x1000, 4096));
    assert.equal(Object.hasOwn(region, 'error'), false);
    engine.close();
  });

  it('lists every region in address order with its size, rights and contents', () => {
    const engine = layoutEngine();
    const state = engine.stateSave(1, 'ignored');
    assert.deepEqual(
      state.memory.map(({ address, size, perms, data }) => ({ address, size, perms, data })),
      [
        { address: 0x1000n, size: 0x1000, perms: PROT.ALL, data: pattern(0x1000, 1) },
        { address: 0x3000n, size: 0x2000, perms: PROT.READ | PROT.WRITE, data: pattern(0x2000, 2) },
        { address: 0x8000n, size: 0x1000, perms: PROT.READ, data: pattern(0x1000, 3) },
      ],
    );
    engine.close();
  });

  it('the saved bytes are a copy, cut off from the engine in both directions', () => {
    const engine = x86Engine();
    engine.memWrite(BASE, Buffer.from([1, 2, 3, 4]));
    const [region] = engine.stateSave().memory;
    engine.memWrite(BASE, Buffer.from([9, 9]));
    assert.deepEqual(region.data.subarray(0, 4), Buffer.from([1, 2, 3, 4]));
    region.data[2] = 0xee;
    assert.deepEqual(engine.memRead(BASE, 4), Buffer.from([9, 9, 3, 4]));
    engine.close();
  });
});

describe('the records of stateSave', () => {
  it('are plain objects whose fields are accessors: listed, assignable, not deletable', () => {
    const engine = layoutEngine();
    const [record] = engine.stateSave().memory;
    assert.equal(Object.getPrototypeOf(record), Object.prototype);
    assert.deepEqual(Object.keys(record), ['address', 'size', 'perms', 'data']);
    for (const key of Object.keys(record)) {
      const descriptor = Object.getOwnPropertyDescriptor(record, key);
      assert.deepEqual([typeof descriptor.get, typeof descriptor.set, descriptor.enumerable, descriptor.configurable],
        ['function', 'function', true, false], key);
    }
    assert.equal(record.data, record.data, 'the same Buffer each time');
    const copy = { ...record };
    assert.deepEqual(copy, { address: 0x1000n, size: 0x1000, perms: PROT.ALL, data: pattern(0x1000, 1) });
    assert.throws(() => { delete record.data; }, TypeError);
    assert.throws(() => Object.defineProperty(record, 'size', { value: 1 }), TypeError);
    record.size = 'anything';
    record.data = null;
    assert.equal(record.size, 'anything');
    assert.equal(record.data, null);
    const { get } = Object.getOwnPropertyDescriptor(record, 'perms');
    for (const other of [{}, null, 5, Object.create(record)]) {
      assertThrowsExactly(() => get.call(other), TypeError, 'Illegal invocation');
    }
    engine.close();
  });

  it('show their values in util.inspect', () => {
    const engine = x86Engine(MOV_EAX_11);
    const [record] = engine.stateSave().memory;
    const shown = require('node:util').inspect(record, { breakLength: Infinity });
    assert.match(shown, /^\{ address: 4096n, size: 4096, perms: 7, data: <Buffer b8 11 00 00 00 00/);
    engine.close();
  });

  it('a record given new values restores what it says now', () => {
    const engine = layoutEngine();
    const state = engine.stateSave();
    const [, data] = state.memory;
    data.address = 0x60000; // a Number now
    data.perms = PROT.READ;
    data.data = Buffer.from([1, 2, 3]);
    engine.memWrite(0x1000, Buffer.alloc(4, 0xee));
    engine.stateRestore(state);
    assert.deepEqual(engine.memRegions().map((r) => [r.begin, r.end, r.perms]), [
      [0x1000n, 0x1fffn, PROT.ALL],
      [0x8000n, 0x8fffn, PROT.READ],
      [0x60000n, 0x61fffn, PROT.READ],
    ]);
    assert.deepEqual(engine.memRead(0x1000, 0x1000), pattern(0x1000, 1));
    assert.deepEqual(engine.memRead(0x60000, 0x2000), Buffer.concat([Buffer.from([1, 2, 3]), Buffer.alloc(0x2000 - 3)]));
    engine.close();
  });

  it('bytes written into a record\'s Buffer are what the next restores bring back', () => {
    const engine = layoutEngine();
    const state = engine.stateSave();
    for (const value of [0x11, 0x22]) {
      state.memory[1].data.fill(value, 0x800, 0x1800);
      engine.memWrite(0x3000, Buffer.alloc(0x10, 0x99));
      engine.stateRestore(state);
      const expected = pattern(0x2000, 2);
      expected.fill(value, 0x800, 0x1800);
      assert.deepEqual(engine.memRead(0x3000, 0x2000), expected);
    }
    engine.close();
  });
});

describe('stateRestore rebuilds the saved machine', () => {
  it('regions, rights, contents and registers return after every kind of change', () => {
    const engine = layoutEngine();
    setCpu(engine, 4);
    const savedMemory = memoryOf(engine);
    const savedCpu = cpu(engine);
    const state = engine.stateSave();

    engine.memWrite(0x1000, Buffer.alloc(0x20, 0xcc));
    engine.memWrite(0x4ff0, Buffer.alloc(0x10, 0xdd));
    engine.memProtect(0x3000, 0x1000, PROT.READ);
    engine.memUnmap(0x8000, 0x1000);
    engine.memMap(0x20000, 0x3000, PROT.ALL);
    engine.memWrite(0x20000, Buffer.from([5, 6, 7]));
    setCpu(engine, 11);

    assert.equal(engine.stateRestore(state), undefined);
    assert.deepEqual(memoryOf(engine), savedMemory);
    assert.deepEqual(cpu(engine), savedCpu);
    engine.close();
  });

  it('the same state restores any number of times', () => {
    const engine = layoutEngine();
    setCpu(engine, 2);
    const savedMemory = memoryOf(engine);
    const savedCpu = cpu(engine);
    const state = engine.stateSave();
    for (const seed of [6, 7]) {
      engine.memWrite(0x3000, Buffer.alloc(0x100, seed));
      engine.memMap(0x40000 * seed, 0x1000, PROT.READ);
      setCpu(engine, seed);
      engine.stateRestore(state);
      assert.deepEqual(memoryOf(engine), savedMemory);
      assert.deepEqual(cpu(engine), savedCpu);
    }
    engine.close();
  });

  it('a snapshot restores into another engine of the same kind, also once its own engine is closed', () => {
    const source = layoutEngine();
    setCpu(source, 3);
    const savedMemory = memoryOf(source);
    const savedCpu = cpu(source);
    const state = source.stateSave();
    source.close();

    const target = x86Engine(MOV_EAX_22, { base: 0x50000 });
    setCpu(target, 8);
    target.stateRestore(state);
    assert.deepEqual(memoryOf(target), savedMemory);
    assert.deepEqual(cpu(target), savedCpu);
    target.close();
  });
});

describe('stateRestore of partial and hand-made states', () => {
  it('without memory records the engine ends with no memory and its CPU state unchanged', () => {
    for (const state of [{}, { memory: [] }, { memory: [], other: 1 }]) {
      const engine = layoutEngine();
      setCpu(engine, 5);
      const before = cpu(engine);
      engine.stateRestore(state);
      assert.deepEqual(engine.memRegions(), [], JSON.stringify(state));
      assert.deepEqual(cpu(engine), before);
      engine.close();
    }
  });

  it('skips memory elements that are not objects; a function counts as an object', () => {
    const engine = x86Engine();
    const asFunction = Object.assign(() => {}, record(0x6000, 0x1000, PROT.READ, Buffer.from([0x61])));
    engine.stateRestore({
      memory: [null, 5, 'text', undefined, true, 7n, record(0x2000, 0x1000, PROT.ALL, Buffer.from([0x21])), asFunction],
    });
    assert.deepEqual(engine.memRegions(), [
      { begin: 0x2000n, end: 0x2fffn, perms: PROT.ALL },
      { begin: 0x6000n, end: 0x6fffn, perms: PROT.READ },
    ]);
    assert.deepEqual(engine.memRead(0x2000, 2), Buffer.from([0x21, 0]));
    assert.deepEqual(engine.memRead(0x6000, 2), Buffer.from([0x61, 0]));
    engine.close();
  });

  it('a record carrying error is restored like any other, with its zero bytes', () => {
    const source = x86Engine();
    source.memWrite(BASE, Buffer.alloc(0x1000, 0xab));
    const state = source.stateSave();
    const [saved] = state.memory;
    state.memory = [{ ...saved, data: Buffer.alloc(saved.size), error: UNREADABLE }];

    const engine = x86Engine();
    engine.memWrite(BASE, Buffer.alloc(0x1000, 0xff));
    engine.stateRestore(state);
    assert.deepEqual(engine.memRegions(), [{ begin: 0x1000n, end: 0x1fffn, perms: PROT.ALL }]);
    assert.deepEqual(engine.memRead(BASE, 0x1000), Buffer.alloc(0x1000));
    source.close();
    engine.close();
  });

  it('data may be any typed array or be left out; size may be a BigInt', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    engine.stateRestore({
      memory: [
        record(0x2000, 0x1000n, PROT.ALL, new Uint32Array([0x11223344, 0x55667788])),
        record(0x3000, 0x1000, PROT.READ),
        record(0x4000, 0x2000, PROT.READ | PROT.WRITE, new Uint16Array([0xbeef])),
      ],
    });
    assert.deepEqual(engine.memRegions().map((r) => [r.begin, r.end, r.perms]), [
      [0x2000n, 0x2fffn, PROT.ALL],
      [0x3000n, 0x3fffn, PROT.READ],
      [0x4000n, 0x5fffn, PROT.READ | PROT.WRITE],
    ]);
    assert.deepEqual(engine.memRead(0x2000, 9), Buffer.from([0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0]));
    assert.deepEqual(engine.memRead(0x3000, 0x1000), Buffer.alloc(0x1000));
    assert.deepEqual(engine.memRead(0x4000, 3), Buffer.from([0xef, 0xbe, 0]));
    engine.close();
  });

  it('addresses take Numbers as well as BigInts; size 0 maps nothing', () => {
    const engine = layoutEngine();
    engine.stateRestore({
      memory: [
        { address: 0x2000, size: 0x1000, perms: PROT.ALL, data: Buffer.from([1]) },
        { address: 0x6000n, size: 0, perms: PROT.ALL },
        { address: -0x1000, size: 0x1000n, perms: PROT.READ, data: Buffer.from([2]) },
      ],
    });
    assert.deepEqual(engine.memRegions(), [
      { begin: 0x2000n, end: 0x2fffn, perms: PROT.ALL },
      { begin: 0xfffffffffffff000n, end: 0xffffffffffffffffn, perms: PROT.READ },
    ]);
    assert.deepEqual(engine.memRead(0x2000, 2), Buffer.from([1, 0]));
    assert.deepEqual(engine.memRead(-0x1000, 2), Buffer.from([2, 0]));
    engine.close();
  });

  it('a malformed state changes nothing: memory, rights and registers stay as they were', () => {
    const PAGE = 0x1000;
    const page = (address, extra) => ({ address: BigInt(address), size: PAGE, perms: PROT.ALL, ...extra });
    const refused = (code) => ['Error', engineErrorMessage('Failed to restore state', code)];
    const throwing = { get address() { throw new SyntaxError('from a getter'); }, size: PAGE, perms: PROT.ALL };
    const cases = [
      ['address as a string', [page(0x9000, { address: '0x9000' })], ['TypeError', 'address must be a BigInt or Number']],
      ['address missing', [{ size: PAGE, perms: PROT.ALL }], ['TypeError', 'address must be a BigInt or Number']],
      ['size as a string', [page(0x9000, { size: '4096' })], ['TypeError', 'A number was expected']],
      ['perms as a string', [page(0x9000, { perms: '7' })], ['TypeError', 'A number was expected']],
      ['data as an array', [page(0x9000, { data: [1, 2] })], ['Error', 'Invalid argument']],
      ['data as an ArrayBuffer', [page(0x9000, { data: new ArrayBuffer(4) })], ['Error', 'Invalid argument']],
      ['a getter that throws', [page(0x9000), throwing], ['SyntaxError', 'from a getter']],
      ['an address off the page', [page(0x9000), page(0xa001)], refused(ERR.UC_ERR_ARG)],
      ['a size off the page', [page(0x9000, { size: PAGE + 1 })], refused(ERR.UC_ERR_ARG)],
      ['a range that wraps around 2^64', [page(0xfffffffffffff000n, { size: 2 * PAGE })], refused(ERR.UC_ERR_ARG)],
      ['unknown perms bits', [page(0x9000, { perms: 0x10 })], refused(ERR.UC_ERR_ARG)],
      ['two records that overlap', [page(0x9000, { size: 2 * PAGE }), page(0xa000)], refused(ERR.UC_ERR_MAP)],
      ['data longer than size', [page(0x9000), page(0xb000, { data: Buffer.alloc(PAGE + 1) })],
        ['RangeError', 'Cannot restore state: the data of memory[1] (4097 bytes) is longer than its size (4096)']],
      ['more regions than the engine can hold', Array.from({ length: 4096 }, (_, i) => page(0x100000 + i * PAGE)),
        refused(ERR.UC_ERR_RESOURCE)],
      ['a region no host can back', [page(0x9000), page(0x100000000n, { size: 2n ** 62n })], refused(ERR.UC_ERR_NOMEM)],
      ['memory that is not an array', 5, ['Error', 'An array was expected']],
      ['memory as an array-like object', { length: 1, 0: page(0x9000) }, ['Error', 'An array was expected']],
      ['memory undefined', undefined, ['Error', 'An array was expected']],
    ];
    const donor = x86Engine();
    setCpu(donor, 9);
    const context = donor.contextSave();
    donor.close();
    for (const [label, memory, [kind, message]] of cases) {
      const engine = layoutEngine();
      setCpu(engine, 1);
      const before = { memory: memoryOf(engine), cpu: cpu(engine) };
      assert.throws(() => engine.stateRestore({ memory, context }), (err) => {
        assert.deepEqual([err.constructor.name, err.message], [kind, message], label);
        return true;
      });
      assert.deepEqual({ memory: memoryOf(engine), cpu: cpu(engine) }, before, label);
      engine.close();
    }
  });

  it('a state the library would not map is refused, not reported as restored', () => {
    // Such a record used to be skipped by the library's refusal, silently.
    const engine = layoutEngine();
    const before = memoryOf(engine);
    assertEngineError(() => engine.stateRestore({ memory: [record(0x9000, 0x800, PROT.ALL)] }),
      'Failed to restore state', ERR.UC_ERR_ARG);
    assert.deepEqual(memoryOf(engine), before);
    engine.close();
  });
});

describe('the context inside a state', () => {
  // Saves a layout with registers at seed 4, then sets them to seed 12 and
  // scribbles over the memory, so that a restore shows what it brought back.
  function savedAndChanged() {
    const engine = layoutEngine();
    setCpu(engine, 4);
    const savedMemory = memoryOf(engine);
    const state = engine.stateSave();
    setCpu(engine, 12);
    engine.memWrite(0x3000, Buffer.alloc(0x2000, 0xee));
    engine.memUnmap(0x8000, 0x1000);
    return { engine, state, savedMemory, changedCpu: cpu(engine) };
  }

  it('after free() of the saved context the memory comes back and the registers stay', () => {
    const { engine, state, savedMemory, changedCpu } = savedAndChanged();
    state.context.free();
    engine.stateRestore(state);
    assert.deepEqual(memoryOf(engine), savedMemory);
    assert.deepEqual(cpu(engine), changedCpu);
    engine.close();
  });

  it('a context that does not fit is skipped: memory restored, registers left', () => {
    const narrow = new Unicorn(ARCH.X86, MODE.MODE_32);
    const arm = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    const instance = new Unicorn(ARCH.X86, MODE.MODE_64);
    const others = [
      ['x86 32-bit context', narrow.contextSave()],
      ['ARM context', arm.contextSave()],
      ['Unicorn instance', instance],
      ['new UnicornContext()', new UnicornContext()],
    ];
    for (const [label, context] of others) {
      const { engine, state, savedMemory, changedCpu } = savedAndChanged();
      assert.equal(engine.stateRestore({ ...state, context }), undefined, label);
      assert.deepEqual(memoryOf(engine), savedMemory, label);
      assert.deepEqual(cpu(engine), changedCpu, label);
      engine.close();
    }
    for (const engine of [narrow, arm, instance]) engine.close();
  });

  it('a context of another engine of the same kind is restored', () => {
    const { engine, state, savedMemory } = savedAndChanged();
    const other = x86Engine();
    setCpu(other, 2);
    engine.stateRestore({ ...state, context: other.contextSave() });
    assert.deepEqual(memoryOf(engine), savedMemory);
    assert.deepEqual(cpu(engine), cpu(other));
    other.close();
    engine.close();
  });

  it('a plain object as context fails to unwrap before anything is restored', () => {
    const { engine, state, changedCpu } = savedAndChanged();
    const changedMemory = memoryOf(engine);
    assertThrowsExactly(() => engine.stateRestore({ memory: state.memory, context: {} }), Error, 'Invalid argument');
    assert.deepEqual(memoryOf(engine), changedMemory);
    assert.deepEqual(cpu(engine), changedCpu);
    engine.close();
  });

  it('a context of undefined or null counts as absent', () => {
    for (const context of [undefined, null]) {
      const { engine, state, savedMemory, changedCpu } = savedAndChanged();
      engine.stateRestore({ memory: state.memory, context });
      assert.deepEqual(memoryOf(engine), savedMemory);
      assert.deepEqual(cpu(engine), changedCpu);
      engine.close();
    }
  });
});

describe('Buffer-backed memory in a snapshot', () => {
  // Stores 0x5a into the first byte of the Buffer-backed page.
  const STORE = [0xc6, 0x04, 0x25, 0x00, 0x40, 0x00, 0x00, 0x5a]; // mov byte ptr [0x4000], 0x5a

  it('is saved by content and restored as engine memory, no longer shared with the Buffer', () => {
    const engine = x86Engine(STORE);
    const backing = Buffer.alloc(0x1000, 0x77);
    engine.memMapPtr(0x4000, backing, PROT.READ | PROT.WRITE);
    const state = engine.stateSave();
    const saved = state.memory.find((r) => r.address === 0x4000n);
    assert.deepEqual(saved.data, backing);
    assert.notEqual(saved.data.buffer, backing.buffer);

    engine.emuStart(BASE, BASE + STORE.length);
    assert.equal(backing[0], 0x5a, 'before the restore the guest writes into the Buffer');
    backing[0] = 0x77;

    engine.stateRestore(state);
    assert.equal(engine.memRegions().find((r) => r.begin === 0x4000n).perms, PROT.READ | PROT.WRITE);
    engine.emuStart(BASE, BASE + STORE.length);
    assert.equal(engine.memRead(0x4000, 1)[0], 0x5a);
    assert.equal(backing[0], 0x77);
    backing[1] = 0x01;
    assert.equal(engine.memRead(0x4001, 1)[0], 0x77);
    engine.close();
  });
});

describe('cached translations', () => {
  it('code written over code that already ran is what runs next', () => {
    const engine = x86Engine(MOV_EAX_11);
    assert.equal(runMov(engine), 0x11);
    engine.memWrite(BASE, Buffer.from(MOV_EAX_22));
    assert.equal(runMov(engine), 0x22);
    engine.memWrite(BASE + 1, Buffer.from([0x33]));
    assert.equal(runMov(engine), 0x33);
    engine.close();
  });

  // memWrite drops translations only where code may have been translated:
  // memory that was executable at the end of some run. These layouts make
  // the code's memory look like data at the time of the write.
  const LAYOUT_CHANGES = [
    ['made unexecutable for the write', (engine) => engine.memProtect(BASE, 0x1000, PROT.READ | PROT.WRITE)],
    ['unmapped and mapped again as data', (engine) => {
      engine.memUnmap(BASE, 0x1000);
      engine.memMap(BASE, 0x1000, PROT.READ | PROT.WRITE);
    }],
  ];
  for (const [name, change] of LAYOUT_CHANGES) {
    it(`code that ran is replaced by a write also while its memory is ${name}`, () => {
      const engine = x86Engine(MOV_EAX_11);
      assert.equal(runMov(engine), 0x11);
      change(engine);
      engine.memWrite(BASE, Buffer.from(MOV_EAX_22));
      engine.memProtect(BASE, 0x1000, PROT.ALL);
      assert.equal(runMov(engine), 0x22);
      engine.close();
    });
  }

  it('code mapped and written from a held callback, then rewritten after the run, runs rewritten', () => {
    const engine = x86Engine([
      0xcd, 0x80, //                   0x1000  int 0x80 (the callback maps 0x5000 and writes code there)
      0xff, 0x24, 0x25, 0x00, 0x20, 0x00, 0x00, // 0x1002  jmp qword ptr [0x2000]
    ], { size: 0x2000 });
    engine.memWrite(0x2000, Buffer.from([0x00, 0x50, 0, 0, 0, 0, 0, 0])); // the jump's target: 0x5000
    engine.hookAdd(HOOK.INTR, () => {
      engine.memMap(0x5000, 0x1000, PROT.ALL);
      engine.memWrite(0x5000, Buffer.from(MOV_EAX_11));
    });
    engine.emuStart(BASE, 0x5000 + MOV_EAX_11.length);
    assert.equal(engine.regRead(X86_REG.EAX), 0x11);
    engine.memWrite(0x5000, Buffer.from(MOV_EAX_22));
    engine.emuStart(0x5000, 0x5000 + MOV_EAX_22.length);
    assert.equal(engine.regRead(X86_REG.EAX), 0x22);
    engine.close();
  });

  it('stateRestore brings back the code of the snapshot, also after it was overwritten', () => {
    const engine = x86Engine(MOV_EAX_11);
    const state = engine.stateSave();
    assert.equal(runMov(engine), 0x11);
    engine.memWrite(BASE, Buffer.from(MOV_EAX_22));
    assert.equal(runMov(engine), 0x22);
    engine.stateRestore(state);
    assert.equal(runMov(engine), 0x11);
    engine.close();
  });

  it('a snapshot with other code at an address that already ran replaces that code', () => {
    const donor = x86Engine(MOV_EAX_22);
    const state = donor.stateSave();
    donor.close();
    const engine = x86Engine(MOV_EAX_11);
    assert.equal(runMov(engine), 0x11);
    engine.stateRestore(state);
    assert.equal(runMov(engine), 0x22);
    engine.close();
  });
});

describe('guards', () => {
  it('stateRestore without an object: TypeError "Expected state object", memory untouched', () => {
    const engine = layoutEngine();
    const before = memoryOf(engine);
    for (const args of [[], [5], ['state'], [null], [undefined], [5n]]) {
      assertThrowsExactly(() => engine.stateRestore(...args), TypeError, 'Expected state object');
    }
    assert.deepEqual(memoryOf(engine), before);
    engine.close();
  });

  it('a closed engine gives the combined messages, even without arguments', () => {
    const engine = x86Engine();
    const state = engine.stateSave();
    engine.close();
    for (const args of [[], [1]]) {
      assertThrowsExactly(() => engine.stateSave(...args), Error, 'Cannot save state: Engine closed or running');
    }
    for (const args of [[], [5], [{}], [state]]) {
      assertThrowsExactly(() => engine.stateRestore(...args), Error, 'Cannot restore state: Engine closed or running');
    }
  });

  it('a pending asynchronous run gives the combined messages and changes nothing', { timeout: 30000 }, async () => {
    const engine = layoutEngine();
    const state = engine.stateSave();
    await whileRunPending(engine, BASE, () => {
      for (const args of [[], [1]]) {
        assertThrowsExactly(() => engine.stateSave(...args), Error, 'Cannot save state: Engine closed or running');
      }
      for (const args of [[], [5], [{}], [state]]) {
        assertThrowsExactly(() => engine.stateRestore(...args), Error, 'Cannot restore state: Engine closed or running');
      }
    });
    assert.deepEqual(engine.memRegions().map((r) => r.begin), [0x1000n, 0x3000n, 0x8000n]);
    assert.deepEqual(engine.memRead(0x3000, 0x2000), pattern(0x2000, 2));
    engine.stateRestore(state);
    assert.deepEqual(engine.memRead(0x1000, 0x1000), pattern(0x1000, 1));
    engine.close();
  });

  // Each case builds a state whose getter closes the engine during the
  // restore; a child process runs them all, so that a crash cannot take the
  // test process with it.
  let outcomes;
  function closingGetterOutcomes() {
    outcomes ??= runInChild(`
      const { PROT } = unicorn;
      const page = () => ({ address: 0x2000n, size: 0x1000, perms: PROT.ALL, data: Buffer.alloc(16, 0xaa) });
      const cases = {
        'memory getter returning no records': (e) => ({ get memory() { e.close(); return []; } }),
        'memory getter returning a record': (e) => ({ get memory() { e.close(); return [page()]; } }),
        'perms getter of a record': (e) => ({
          memory: [{ address: 0x2000n, size: 0x1000, get perms() { e.close(); return PROT.ALL; } }],
        }),
        'data getter of a record': (e) => ({
          memory: [{ address: 0x2000n, size: 0x1000, perms: PROT.ALL, get data() { e.close(); return Buffer.alloc(8); } }],
        }),
        'context getter': (e, context) => ({ memory: [page()], get context() { e.close(); return context; } }),
      };
      const results = {};
      for (const [label, make] of Object.entries(cases)) {
        const engine = fixtures.x86Engine([0x90]); // nop
        const context = engine.contextSave();
        let outcome;
        try {
          outcome = { returned: String(engine.stateRestore(make(engine, context))) };
        } catch (err) {
          outcome = { kind: err.constructor.name, message: err.message };
        }
        try { engine.memRegions(); outcome.closed = false; } catch (err) { outcome.closed = err.message; }
        results[label] = outcome;
      }
      process.stdout.write(JSON.stringify(results));
    `).then(({ status, signal, stdout, stderr }) => {
      assert.equal(signal, null, stderr);
      assert.equal(status, 0, stderr);
      return JSON.parse(stdout);
    });
    return outcomes;
  }

  function assertFailedClosed(outcome, label) {
    assert.equal(outcome.kind, 'Error', `${label}: ${JSON.stringify(outcome)}`);
    assert.equal(outcome.closed, 'Engine is closed', label);
  }

  it('a getter that closes the engine before a later engine call: an Error, no crash', { timeout: 60000 }, async () => {
    const results = await closingGetterOutcomes();
    for (const label of ['memory getter returning a record', 'perms getter of a record', 'data getter of a record', 'context getter']) {
      assertFailedClosed(results[label], label);
    }
  });

  it('a memory getter that closes the engine and returns no records: an Error too', { timeout: 60000 }, async () => {
    const label = 'memory getter returning no records';
    assertFailedClosed((await closingGetterOutcomes())[label], label);
  });
});
