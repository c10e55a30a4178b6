'use strict';

// Hooks on synchronous runs: hookAdd and hookDel arguments, the hook types
// the engine accepts, what each kind of callback receives, the automatic
// mapping of invalid memory, and when queued events are delivered or
// discarded.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, x86Engine, assertEngineError, assertThrowsExactly, BASE, INC_RAX_3, INC_END } = require('./helpers/engine');
const { recordHook, turnsUntil, turns } = require('./helpers/events');
const { runInChild } = require('./helpers/child');

const { HOOK, MEM, MODE, PROT, X86_REG } = unicorn;

const NUMBER_EXPECTED = 'A number was expected'; // Node-API's text for a non-number
const HOOK_ERROR = 9; // UC_ERR_HOOK
const READ_UNMAPPED = 6; // UC_ERR_READ_UNMAPPED
const WRITE_PROT = 12; // UC_ERR_WRITE_PROT

// Instruction identifiers from unicorn/x86.h.
const INS = { IN: 218, OUT: 500, CPUID: 113, RDTSC: 608, SYSCALL: 699, SYSENTER: 700 };

const INC_EVENTS = [0x1000n, 0x1003n, 0x1006n];

// Four basic blocks: 0x1000 (5 bytes), 0x1005 (12 bytes), then the loop
// body at 0x100d (4 bytes) twice more.
const BRANCHY = [
  0x48, 0xff, 0xc0, //             inc rax
  0xeb, 0x00, //                   jmp next
  0x48, 0xff, 0xc0, //             next: inc rax
  0xb9, 0x03, 0x00, 0x00, 0x00, // mov ecx, 3
  0xff, 0xc9, //                   loop: dec ecx
  0x75, 0xfc, //                   jnz loop
];
const BRANCHY_END = BASE + BRANCHY.length;

const DATA = 0x2000;
const DATA_BYTES = Buffer.from('0123456789abcdef');
const DATA_QWORD = DATA_BYTES.readBigUInt64LE(0);
// Reads a quadword at 0x2000 and stores -1 (64 bits), a byte and a dword.
const MEMORY_PROGRAM = [
  0x48, 0xc7, 0xc6, 0x00, 0x20, 0x00, 0x00, //             mov rsi, 0x2000
  0x48, 0x8b, 0x06, //                                     mov rax, [rsi]
  0x48, 0xc7, 0x46, 0x08, 0xff, 0xff, 0xff, 0xff, //       mov qword ptr [rsi+8], -1
  0xc6, 0x46, 0x10, 0x7f, //                               mov byte ptr [rsi+0x10], 0x7f
  0x89, 0x46, 0x14, //                                     mov dword ptr [rsi+0x14], eax
];
const MEMORY_END = BASE + MEMORY_PROGRAM.length;

function memoryEngine() {
  const engine = x86Engine(MEMORY_PROGRAM);
  engine.memMap(DATA, 0x1000, PROT.RW);
  engine.memWrite(DATA, DATA_BYTES);
  return engine;
}

function regionsOf(engine) {
  return engine.memRegions().map(({ begin, end, perms }) => [begin, end, perms]);
}

const noop = () => {};

describe('hookAdd and hookDel arguments', () => {
  it('a closed engine answers "Engine is closed" whatever the arguments', () => {
    const engine = x86Engine();
    const handle = engine.hookAdd(HOOK.CODE, noop);
    engine.close();
    for (const args of [[], [HOOK.CODE], [HOOK.CODE, noop], ['x', 'y'], [4n, noop]]) {
      assertThrowsExactly(() => engine.hookAdd(...args), Error, 'Engine is closed');
    }
    for (const args of [[], [handle], ['x']]) {
      assertThrowsExactly(() => engine.hookDel(...args), Error, 'Engine is closed');
    }
  });

  it('hookAdd checks the count, the type, the callback, then begin, end and the instruction', () => {
    const engine = x86Engine();
    const cases = [
      [[], 'Expected at least 2 arguments: type, callback'],
      [[HOOK.CODE], 'Expected at least 2 arguments: type, callback'],
      [[4n, noop], NUMBER_EXPECTED],
      [[4n, 'not a function'], NUMBER_EXPECTED], // the type is converted first
      [['4', noop], NUMBER_EXPECTED],
      [[undefined, noop], NUMBER_EXPECTED],
      [[HOOK.CODE, 'not a function'], 'callback must be a function'],
      [[HOOK.CODE, undefined], 'callback must be a function'],
      [[HOOK.CODE, {}], 'callback must be a function'],
      [[HOOK.CODE, noop, 1, 0, 'x'], NUMBER_EXPECTED], // converted even where unused
      [[HOOK.CODE, noop, 1, 0, null], NUMBER_EXPECTED],
      [[HOOK.INSN, noop, 1, 0, BigInt(INS.SYSCALL)], NUMBER_EXPECTED],
    ];
    for (const [args, message] of cases) {
      assertThrowsExactly(() => engine.hookAdd(...args), TypeError, message);
    }
    engine.close();
  });

  it('hookAdd returns a distinct Number handle per hook', () => {
    const engine = x86Engine();
    const handles = [HOOK.CODE, HOOK.CODE, HOOK.BLOCK, HOOK.MEM_ALL].map((type) => engine.hookAdd(type, noop));
    for (const handle of handles) {
      assert.equal(typeof handle, 'number');
      assert.ok(Number.isSafeInteger(handle) && handle > 0, String(handle));
    }
    assert.equal(new Set(handles).size, handles.length);
    engine.close();
  });

  it('hookDel checks the count and converts the handle', () => {
    const engine = x86Engine();
    assertThrowsExactly(() => engine.hookDel(), TypeError, 'Expected 1 argument: hookHandle');
    for (const handle of ['x', null, undefined, {}]) {
      assertThrowsExactly(() => engine.hookDel(handle), TypeError, NUMBER_EXPECTED);
    }
    engine.close();
  });

  for (const [form, toHandle] of [['Number', (h) => h], ['BigInt', (h) => BigInt(h)]]) {
    it(`hookDel with the handle as a ${form} removes the hook`, { timeout: 30000 }, async () => {
      const engine = x86Engine(INC_RAX_3);
      const removed = recordHook(engine, HOOK.CODE);
      const kept = recordHook(engine, HOOK.CODE);
      assert.equal(engine.hookDel(toHandle(removed.handle)), undefined);
      engine.emuStart(BASE, INC_END);
      assert.ok(await turnsUntil(() => kept.calls.length === 3));
      await turns();
      assert.equal(removed.calls.length, 0);
      engine.close();
    });
  }

  it('hookDel of an unknown or already deleted handle returns undefined', { timeout: 30000 }, async () => {
    const engine = x86Engine(INC_RAX_3);
    const { handle, calls } = recordHook(engine, HOOK.CODE);
    for (const unknown of [0, 12345, 12345n, 2 ** 40, -1]) {
      assert.equal(engine.hookDel(unknown), undefined);
    }
    engine.emuStart(BASE, INC_END); // the real hook is still in place
    assert.ok(await turnsUntil(() => calls.length === 3));
    engine.hookDel(handle);
    assert.equal(engine.hookDel(handle), undefined);
    assert.equal(engine.hookDel(BigInt(handle)), undefined);
    engine.close();
  });
});

describe('hook types', () => {
  // Types outside the classes the engine serves, as [label, type].
  const refused = [
    ['no kind at all', 0],
    ['an unknown bit', 1 << 17],
    ['edge generation (a hook the module does not serve)', 1 << 15],
    ['TCG opcodes (a hook the module does not serve)', 1 << 16],
    ['a high unknown bit', 1 << 20],
    ['every bit', -1],
    ['code with a memory read', HOOK.CODE | HOOK.MEM_READ],
    ['block with a memory write', HOOK.BLOCK | HOOK.MEM_WRITE],
    ['code with an interrupt', HOOK.CODE | HOOK.INTR],
    ['code with an instruction', HOOK.CODE | HOOK.INSN],
    ['interrupt with an unmapped read', HOOK.INTR | HOOK.UC_HOOK_MEM_READ_UNMAPPED],
    ['interrupt with an instruction', HOOK.INTR | HOOK.INSN],
    ['an unmapped read with a valid read', HOOK.UC_HOOK_MEM_READ_UNMAPPED | HOOK.MEM_READ],
    ['every invalid and valid memory kind', HOOK.UC_HOOK_MEM_INVALID | HOOK.UC_HOOK_MEM_VALID],
    ['read-after with an unmapped read', HOOK.UC_HOOK_MEM_READ_AFTER | HOOK.UC_HOOK_MEM_READ_UNMAPPED],
    ['code with read-after', HOOK.CODE | HOOK.UC_HOOK_MEM_READ_AFTER],
  ];
  for (const [label, type] of refused) {
    it(`refuses ${label} (${type}) with "Failed to add hook"`, { timeout: 30000 }, async () => {
      const engine = x86Engine(INC_RAX_3);
      let called = 0;
      assertEngineError(() => engine.hookAdd(type, () => { called += 1; }), 'Failed to add hook', HOOK_ERROR);
      // Nothing stays registered: the run is unaffected and the callback silent.
      const control = recordHook(engine, HOOK.CODE);
      engine.emuStart(BASE, INC_END);
      assert.equal(engine.regRead(X86_REG.RAX), 3n);
      assert.ok(await turnsUntil(() => control.calls.length === 3));
      assert.equal(called, 0);
      engine.close();
    });
  }

  it('an instruction hook serves the instructions whose callbacks the library defines', () => {
    const engine = x86Engine();
    for (const id of [INS.RDTSC, 0, 100000, -1]) {
      assertEngineError(() => engine.hookAdd(HOOK.INSN, noop, 1, 0, id), 'Failed to add hook', HOOK_ERROR);
    }
    assertEngineError(() => engine.hookAdd(HOOK.INSN, noop), 'Failed to add hook', HOOK_ERROR);
    for (const id of [INS.SYSCALL, INS.SYSENTER, INS.IN, INS.OUT, INS.CPUID]) {
      assert.equal(typeof engine.hookAdd(HOOK.INSN, noop, 1, 0, id), 'number');
    }
    engine.close();
  });

  it('accepts every type of the served classes', () => {
    const accepted = [
      HOOK.INTR, HOOK.CODE, HOOK.BLOCK, HOOK.CODE | HOOK.BLOCK,
      16, 32, 64, 128, 256, 512, // each unmapped and protection-fault kind
      HOOK.UC_HOOK_MEM_UNMAPPED, HOOK.UC_HOOK_MEM_PROT, HOOK.UC_HOOK_MEM_READ_INVALID, HOOK.UC_HOOK_MEM_INVALID,
      HOOK.MEM_READ, HOOK.MEM_WRITE, HOOK.MEM_FETCH, HOOK.MEM_READ | HOOK.MEM_WRITE, HOOK.MEM_ALL,
      HOOK.UC_HOOK_MEM_READ_AFTER, HOOK.UC_HOOK_MEM_READ_AFTER | HOOK.MEM_READ,
      HOOK.UC_HOOK_MEM_READ_AFTER | HOOK.MEM_ALL,
    ];
    const engine = x86Engine();
    for (const type of accepted) {
      const handle = engine.hookAdd(type, noop);
      assert.equal(typeof handle, 'number', String(type));
      engine.hookDel(handle);
    }
    engine.close();
  });
});

describe('callbacks of a synchronous run', () => {
  it('a code hook gets address (BigInt), size (Number) and sequence (BigInt), with this undefined', { timeout: 30000 }, async () => {
    const engine = x86Engine(INC_RAX_3);
    const calls = [];
    engine.hookAdd(HOOK.CODE, function code(...args) { calls.push({ self: this, args }); });
    engine.emuStart(BASE, INC_END);
    assert.equal(calls.length, 0, 'no callback runs during emuStart');
    assert.ok(await turnsUntil(() => calls.length === 3));
    assert.deepEqual(calls.map((c) => c.args), [[0x1000n, 3, 0n], [0x1003n, 3, 1n], [0x1006n, 3, 2n]]);
    for (const { self } of calls) assert.equal(self, undefined);
    engine.close();
  });

  it('a block hook gets each block\'s address and size', { timeout: 30000 }, async () => {
    const engine = x86Engine(BRANCHY);
    const block = recordHook(engine, HOOK.BLOCK);
    engine.emuStart(BASE, BRANCHY_END);
    assert.equal(block.calls.length, 0);
    assert.ok(await turnsUntil(() => block.calls.length === 4));
    assert.deepEqual(block.calls, [[0x1000n, 5], [0x1005n, 12], [0x100dn, 4], [0x100dn, 4]]);
    engine.close();
  });

  it('sequence numbers count up by one per code event across all code hooks of the engine', { timeout: 30000 }, async () => {
    const engine = x86Engine(BRANCHY);
    const hooks = [
      recordHook(engine, HOOK.CODE),
      recordHook(engine, HOOK.CODE, 0x1005, 0x1008), // two instructions
      recordHook(engine, HOOK.CODE | HOOK.BLOCK), // code events and block events
      recordHook(engine, HOOK.BLOCK), // takes no numbers
    ];
    const expected = [10, 2, 14, 4];
    engine.emuStart(BASE, BRANCHY_END);
    assert.ok(await turnsUntil(() => hooks.every((h, i) => h.calls.length === expected[i])));
    await turns();
    assert.deepEqual(hooks.map((h) => h.calls.length), expected);

    const numbered = hooks.slice(0, 3);
    for (const { calls } of numbered) {
      const seq = calls.map((c) => c[2]);
      assert.ok(seq.every((s, i) => typeof s === 'bigint' && (i === 0 || s > seq[i - 1])), 'increasing per hook');
    }
    const all = numbered.flatMap(({ calls }) => calls.map((c) => c[2])).sort((a, b) => (a < b ? -1 : 1));
    assert.deepEqual(all, Array.from({ length: 26 }, (_, i) => BigInt(i)));
    assert.ok(hooks[3].calls.every((c) => c.length === 2));

    // The counter goes on from where it stood, also for a hook added later.
    for (const { handle } of hooks) engine.hookDel(handle);
    const later = recordHook(engine, HOOK.CODE);
    engine.emuStart(BASE, BASE + 5); // inc rax; jmp next
    assert.ok(await turnsUntil(() => later.calls.length === 2));
    assert.deepEqual(later.calls.map((c) => c[2]), [26n, 27n]);
    engine.close();
  });

  it('memory hooks get type, address, size and value; a 64-bit store of -1 arrives unsigned', { timeout: 30000 }, async () => {
    const engine = memoryEngine();
    const read = recordHook(engine, HOOK.MEM_READ);
    const write = recordHook(engine, HOOK.MEM_WRITE);
    const fetch = recordHook(engine, HOOK.MEM_FETCH);
    const all = recordHook(engine, HOOK.MEM_ALL);
    engine.emuStart(BASE, MEMORY_END);
    assert.equal(read.calls.length + write.calls.length + all.calls.length, 0);

    const reads = [[MEM.UC_MEM_READ, 0x2000n, 8, 0n]];
    const writes = [
      [MEM.UC_MEM_WRITE, 0x2008n, 8, 18446744073709551615n],
      [MEM.UC_MEM_WRITE, 0x2010n, 1, 0x7fn],
      [MEM.UC_MEM_WRITE, 0x2014n, 4, DATA_QWORD & 0xffffffffn],
    ];
    assert.ok(await turnsUntil(() => write.calls.length === 3 && all.calls.length >= 4));
    assert.deepEqual(read.calls, reads);
    assert.deepEqual(write.calls, writes);
    // Fetch events, if the library reports any, are fetches of the code.
    for (const [type, address] of fetch.calls) {
      assert.equal(type, MEM.UC_MEM_FETCH);
      assert.ok(address >= BigInt(BASE) && address < BigInt(MEMORY_END));
    }
    assert.deepEqual(all.calls.filter(([type]) => type !== MEM.UC_MEM_FETCH), [...reads, ...writes]);
    assert.equal(engine.memRead(0x2008, 8).readBigUInt64LE(), 2n ** 64n - 1n);
    engine.close();
  });

  it('a read-after hook gets the value that was read', { timeout: 30000 }, async () => {
    const engine = memoryEngine();
    const after = recordHook(engine, HOOK.UC_HOOK_MEM_READ_AFTER);
    const both = recordHook(engine, HOOK.UC_HOOK_MEM_READ_AFTER | HOOK.MEM_READ);
    engine.emuStart(BASE, MEMORY_END);
    assert.ok(await turnsUntil(() => after.calls.length === 1 && both.calls.length === 2));
    await turns();
    assert.deepEqual(after.calls, [[MEM.UC_MEM_READ_AFTER, 0x2000n, 8, DATA_QWORD]]);
    assert.deepEqual(both.calls, [
      [MEM.UC_MEM_READ, 0x2000n, 8, 0n],
      [MEM.UC_MEM_READ_AFTER, 0x2000n, 8, DATA_QWORD],
    ]);
    assert.equal(engine.regRead(X86_REG.RAX), DATA_QWORD);
    engine.close();
  });

  const syscalls = [
    ['SYSCALL in 64-bit mode', MODE.MODE_64, INS.SYSCALL, [
      0x0f, 0x05, //       syscall
      0x48, 0xff, 0xc0, // inc rax
    ], X86_REG.RAX, 1n],
    ['SYSENTER in 32-bit mode', MODE.MODE_32, INS.SYSENTER, [
      0x0f, 0x34, // sysenter
      0x40, //       inc eax
    ], X86_REG.EAX, 1],
  ];
  for (const [label, mode, id, code, counter, one] of syscalls) {
    it(`an instruction hook for ${label} is called with no arguments, during the run, and the guest goes on`, { timeout: 30000 }, async () => {
      const engine = x86Engine(code, { mode });
      const calls = [];
      engine.hookAdd(HOOK.INSN, function insn(...args) { calls.push({ self: this, args, counter: engine.regRead(counter) }); }, 1, 0, id);
      engine.emuStart(BASE, BASE + code.length);
      // Instruction hooks hold the guest: the callback ran at the instruction.
      assert.deepEqual(calls, [{ self: undefined, args: [], counter: one === 1n ? 0n : 0 }]);
      assert.equal(engine.regRead(counter), one);
      await turns();
      assert.equal(calls.length, 1);
      engine.close();
    });
  }

  it('every callback runs after emuStart, each hook\'s events in posting order', { timeout: 30000 }, async () => {
    // Counts ECX down from 500: 1002 instructions, 500 loop reads and writes.
    const code = [
      0xb9, 0xf4, 0x01, 0x00, 0x00, // mov ecx, 500
      0x8b, 0x04, 0x25, 0x00, 0x20, 0x00, 0x00, // loop: mov eax, dword ptr [0x2000]
      0x89, 0x0c, 0x25, 0x04, 0x20, 0x00, 0x00, //       mov dword ptr [0x2004], ecx
      0xff, 0xc9, //                                     dec ecx
      0x75, 0xee, //                                     jnz loop
    ];
    const engine = x86Engine(code);
    engine.memMap(DATA, 0x1000, PROT.RW);
    const code1 = recordHook(engine, HOOK.CODE);
    const writes = recordHook(engine, HOOK.MEM_WRITE);
    let duringRun = 0;
    const counting = engine.hookAdd(HOOK.CODE, () => { duringRun += 1; });
    engine.emuStart(BASE, BASE + code.length);
    assert.equal(code1.calls.length + writes.calls.length + duringRun, 0);

    assert.ok(await turnsUntil(() => code1.calls.length === 2001 && writes.calls.length === 500));
    assert.deepEqual(writes.calls.map((c) => c[3]), Array.from({ length: 500 }, (_, i) => BigInt(500 - i)));
    const addresses = code1.calls.map((c) => c[0]);
    assert.deepEqual(addresses.slice(0, 6), [0x1000n, 0x1005n, 0x100cn, 0x1013n, 0x1015n, 0x1005n]);
    assert.equal(addresses.at(-1), 0x1015n);
    const seq = code1.calls.map((c) => c[2]);
    assert.ok(seq.every((s, i) => i === 0 || s > seq[i - 1]));
    engine.hookDel(counting);
    engine.close();
  });

  it('a hook deleted before the script yields never sees the events of the run', { timeout: 30000 }, async () => {
    const engine = memoryEngine();
    const deleted = [recordHook(engine, HOOK.CODE), recordHook(engine, HOOK.MEM_WRITE),
      recordHook(engine, HOOK.BLOCK)];
    const kept = recordHook(engine, HOOK.CODE);
    engine.emuStart(BASE, MEMORY_END);
    for (const { handle } of deleted) engine.hookDel(handle);
    assert.ok(await turnsUntil(() => kept.calls.length === 5));
    await turns();
    assert.deepEqual(deleted.map((h) => h.calls.length), [0, 0, 0]);
    engine.close();
  });

  it('closing the engine before the script yields discards every queued event', { timeout: 30000 }, async () => {
    const closed = memoryEngine();
    const discarded = [recordHook(closed, HOOK.CODE), recordHook(closed, HOOK.MEM_ALL)];
    closed.emuStart(BASE, MEMORY_END);
    closed.close();
    const control = memoryEngine();
    const kept = recordHook(control, HOOK.CODE);
    control.emuStart(BASE, MEMORY_END);
    assert.ok(await turnsUntil(() => kept.calls.length === 5));
    await turns();
    assert.deepEqual(discarded.map((h) => h.calls.length), [0, 0]);
    control.close();
  });

  it('begin and end limit the addresses a hook covers', { timeout: 30000 }, async () => {
    // [label, extra hookAdd arguments, addresses of INC_RAX_3 covered]
    const cases = [
      ['defaults', [], INC_EVENTS],
      ['an inclusive range', [0x1003, 0x1006], [0x1003n, 0x1006n]],
      ['BigInt bounds', [0x1003n, 0x1003n], [0x1003n]],
      ['begin above end', [0x1006, 0x1000], INC_EVENTS],
      ['a range past the code', [0x5000, 0x6000], []],
      ['a string begin is ignored', ['x'], INC_EVENTS],
      ['a null begin is ignored', [null], INC_EVENTS],
      ['a null begin keeps the given end', [null, 0x1003], [0x1000n, 0x1003n]],
      ['a string end counts as absent', [0x1003, 'x'], INC_EVENTS],
      ['undefined as the instruction', [1, 0, undefined], INC_EVENTS],
    ];
    const engine = x86Engine(INC_RAX_3);
    const hooks = cases.map(([, args]) => recordHook(engine, HOOK.CODE, ...args));
    const all = recordHook(engine, HOOK.CODE);
    engine.emuStart(BASE, INC_END);
    assert.ok(await turnsUntil(() => all.calls.length === 3));
    await turns();
    cases.forEach(([label, , expected], i) => {
      assert.deepEqual(hooks[i].calls.map((c) => c[0]), expected, label);
    });
    engine.close();
  });

  it('a memory hook\'s range applies to the accessed addresses', { timeout: 30000 }, async () => {
    const engine = memoryEngine();
    const ranged = recordHook(engine, HOOK.MEM_WRITE, 0x2008, 0x200f);
    const all = recordHook(engine, HOOK.MEM_WRITE);
    engine.emuStart(BASE, MEMORY_END);
    assert.ok(await turnsUntil(() => all.calls.length === 3));
    await turns();
    assert.deepEqual(ranged.calls, [[MEM.UC_MEM_WRITE, 0x2008n, 8, 18446744073709551615n]]);
    engine.close();
  });

  it('callback return values change nothing', { timeout: 30000 }, async () => {
    const code = [
      0x8b, 0x04, 0x25, 0x00, 0x00, 0x01, 0x00, // mov eax, dword ptr [0x10000]
      0x48, 0xff, 0xc0, //                         inc rax
    ];
    const engine = x86Engine(code);
    const returned = [false, 0, null, {}, 'stop', Promise.resolve(false)];
    let calls = 0;
    for (const value of returned) {
      for (const type of [HOOK.CODE, HOOK.BLOCK, HOOK.MEM_READ]) {
        engine.hookAdd(type, () => { calls += 1; return value; });
      }
    }
    // Only the first invalid-memory hook maps; it answers false.
    engine.hookAdd(HOOK.UC_HOOK_MEM_READ_UNMAPPED, () => { calls += 1; return false; });
    engine.emuStart(BASE, BASE + code.length);
    engine.emuStart(BASE, BASE + code.length);
    assert.equal(engine.regRead(X86_REG.RAX), 1n);
    // Per run: 2 code events, 1 block event, 1 read, per value; one mapping.
    assert.ok(await turnsUntil(() => calls === 2 * 4 * returned.length + 1));
    assert.deepEqual(regionsOf(engine), [[0x1000n, 0x1fffn, PROT.ALL], [0x10000n, 0x10fffn, PROT.ALL]]);
    engine.close();
  });
});

describe('sequence numbers of memory events', () => {
  // A store and a load by different instructions, with a nop between them.
  const ACCESSES = [
    0x48, 0xc7, 0xc0, 0x01, 0x00, 0x00, 0x00, //       0x1000  mov rax, 1
    0x48, 0x89, 0x04, 0x25, 0x00, 0x20, 0x00, 0x00, // 0x1007  mov [0x2000], rax
    0x90, //                                           0x100f  nop
    0x48, 0x8b, 0x1c, 0x25, 0x00, 0x20, 0x00, 0x00, // 0x1010  mov rbx, [0x2000]
  ];
  const END = BASE + ACCESSES.length;
  const STORE = 0x1007n;
  const LOAD = 0x1010n;

  function accessEngine() {
    const engine = x86Engine(ACCESSES);
    engine.memMap(DATA, 0x1000, PROT.RW);
    return engine;
  }

  // What took the sequence numbers: a code hook (deferred or held) or a
  // trace ring; each way returns the sequence number of every instruction
  // it saw, by address, once the run's events are delivered.
  const numberings = {
    'a code hook': (engine, range = []) => {
      const code = recordHook(engine, HOOK.CODE, ...range);
      return () => new Map(code.calls.map(([address, , sequence]) => [address, sequence]));
    },
    'a held code hook': (engine, range = []) => {
      const seen = new Map();
      const [begin, end] = range;
      engine.hookAdd(HOOK.CODE, (address, size, sequence) => { seen.set(address, sequence); }, { begin, end, hold: true });
      return () => seen;
    },
    'a trace ring': (engine, range = []) => {
      const sab = new SharedArrayBuffer(64 + 32 * 16);
      engine.hookAddSAB(HOOK.CODE, sab, 32, 16, [], undefined, ...range);
      const view = new DataView(sab);
      return () => {
        const seen = new Map();
        for (let slot = 0; slot < view.getUint32(16, true); slot += 1) {
          const at = 64 + 32 * slot;
          seen.set(view.getBigUint64(at + 8, true), view.getBigUint64(at, true));
        }
        return seen;
      };
    },
  };
  const memoryHooks = {
    deferred: (engine, calls) => engine.hookAdd(HOOK.MEM_READ | HOOK.MEM_WRITE, (...args) => calls.push(args)),
    held: (engine, calls) => engine.hookAdd(HOOK.MEM_READ | HOOK.MEM_WRITE, (...args) => calls.push(args), { hold: true }),
  };
  const runs = {
    emuStart: async (engine) => engine.emuStart(BASE, END),
    emuStartAsync: (engine) => engine.emuStartAsync(BASE, END),
  };

  for (const [numbering, numbered] of Object.entries(numberings)) {
    for (const [delivery, addMemoryHook] of Object.entries(memoryHooks)) {
      for (const [runName, run] of Object.entries(runs)) {
        it(`with ${numbering}, ${delivery} memory events of ${runName} carry their instruction's number`, { timeout: 30000 }, async () => {
          const engine = accessEngine();
          const sequences = numbered(engine);
          const calls = [];
          addMemoryHook(engine, calls);
          await run(engine);
          assert.ok(await turnsUntil(() => calls.length === 2 && sequences().size === 4));
          const numbers = sequences();
          assert.deepEqual(calls, [
            [MEM.UC_MEM_WRITE, 0x2000n, 8, 1n, numbers.get(STORE)],
            [MEM.UC_MEM_READ, 0x2000n, 8, 0n, numbers.get(LOAD)],
          ]);
          assert.equal(typeof numbers.get(STORE), 'bigint');
          engine.close();
        });
      }
    }
  }

  it('without a code hook or trace ring memory callbacks get four arguments', { timeout: 30000 }, async () => {
    const engine = accessEngine();
    const deferred = recordHook(engine, HOOK.MEM_WRITE);
    const held = [];
    engine.hookAdd(HOOK.MEM_READ, (...args) => held.push(args), { hold: true });
    recordHook(engine, HOOK.BLOCK); // takes no numbers
    engine.emuStart(BASE, END);
    assert.ok(await turnsUntil(() => deferred.calls.length === 1));
    assert.deepEqual(deferred.calls, [[MEM.UC_MEM_WRITE, 0x2000n, 8, 1n]]);
    assert.deepEqual(held, [[MEM.UC_MEM_READ, 0x2000n, 8, 0n]]);
    engine.close();
  });

  it('the number is the last code event\'s: undefined before the run took one, an earlier instruction\'s out of range', { timeout: 30000 }, async () => {
    const engine = accessEngine();
    // Covers the load only, so the store comes before any code event of the
    // run (in every run: numbers of earlier runs do not count).
    const code = recordHook(engine, HOOK.CODE, Number(LOAD), Number(LOAD));
    const memory = recordHook(engine, HOOK.MEM_READ | HOOK.MEM_WRITE);
    for (let run = 0; run < 2; run += 1) {
      engine.emuStart(BASE, END);
      assert.ok(await turnsUntil(() => memory.calls.length === 2 * (run + 1)));
      const [store, load] = memory.calls.slice(2 * run);
      assert.equal(store.length, 5);
      assert.equal(store[4], undefined);
      assert.equal(load[4], code.calls[run][2]);
    }
    // A hook on the first instruction only: both accesses get its number.
    const first = recordHook(engine, HOOK.CODE, BASE, BASE);
    engine.emuStart(BASE, END);
    assert.ok(await turnsUntil(() => memory.calls.length === 6 && first.calls.length === 1));
    const [store, load] = memory.calls.slice(4);
    assert.equal(store[4], first.calls[0][2]);
    assert.equal(load[4], code.calls[2][2]);
    engine.close();
  });

  it('invalid-memory events carry it too', { timeout: 30000 }, async () => {
    const engine = x86Engine(ACCESSES); // 0x2000 unmapped: the hook maps it
    const code = recordHook(engine, HOOK.CODE);
    const invalid = recordHook(engine, HOOK.UC_HOOK_MEM_WRITE_UNMAPPED);
    engine.emuStart(BASE, END);
    assert.ok(await turnsUntil(() => invalid.calls.length === 1 && code.calls.length === 4));
    assert.deepEqual(invalid.calls, [[MEM.UC_MEM_WRITE_UNMAPPED, 0x2000n, 8, 1n, code.calls[1][2]]]);
    engine.close();
  });
});

describe('automatic mapping of invalid memory', () => {
  it('a 4-byte read of unmapped 0x10000 maps one page with all rights and the run goes on', { timeout: 30000 }, async () => {
    const code = [
      0x8b, 0x04, 0x25, 0x00, 0x00, 0x01, 0x00, // mov eax, dword ptr [0x10000]
      0x48, 0xff, 0xc3, //                         inc rbx
    ];
    const engine = x86Engine(code);
    const invalid = recordHook(engine, HOOK.UC_HOOK_MEM_INVALID);
    engine.emuStart(BASE, BASE + code.length);
    assert.equal(invalid.calls.length, 0, 'the callback comes after the run');
    assert.deepEqual(engine.regReadBatch([X86_REG.RBX, X86_REG.RIP]), [1n, BigInt(BASE + code.length)]);
    assert.deepEqual(regionsOf(engine), [[0x1000n, 0x1fffn, PROT.ALL], [0x10000n, 0x10fffn, PROT.ALL]]);
    assert.ok(await turnsUntil(() => invalid.calls.length === 1));
    const [[type, address, size, value]] = invalid.calls;
    assert.deepEqual([type, address, size], [MEM.UC_MEM_READ_UNMAPPED, 65536n, 4]);
    assert.equal(type, 19);
    assert.equal(typeof value, 'bigint');
    engine.close();
  });

  it('an unmapped write is mapped, reported with its value, and lands in the new page', { timeout: 30000 }, async () => {
    const code = [
      0xc7, 0x04, 0x25, 0x00, 0x00, 0x02, 0x00, 0x78, 0x56, 0x34, 0x12, // mov dword ptr [0x20000], 0x12345678
    ];
    const engine = x86Engine(code);
    const invalid = recordHook(engine, HOOK.UC_HOOK_MEM_WRITE_UNMAPPED);
    engine.emuStart(BASE, BASE + code.length);
    assert.deepEqual(engine.memRead(0x20000, 4), Buffer.from([0x78, 0x56, 0x34, 0x12]));
    assert.ok(await turnsUntil(() => invalid.calls.length === 1));
    assert.deepEqual(invalid.calls, [[MEM.UC_MEM_WRITE_UNMAPPED, 0x20000n, 4, 0x12345678n]]);
    engine.close();
  });

  it('an access crossing into the next unmapped page maps both pages', { timeout: 30000 }, async () => {
    const code = [0x8b, 0x04, 0x25, 0xfe, 0x2f, 0x00, 0x00]; // mov eax, dword ptr [0x2ffe]
    const engine = x86Engine(code);
    const invalid = recordHook(engine, HOOK.UC_HOOK_MEM_READ_UNMAPPED);
    engine.emuStart(BASE, BASE + code.length);
    assert.deepEqual(regionsOf(engine), [[0x1000n, 0x1fffn, PROT.ALL], [0x2000n, 0x3fffn, PROT.ALL]]);
    assert.ok(await turnsUntil(() => invalid.calls.length === 1));
    assert.deepEqual(invalid.calls[0].slice(0, 3), [MEM.UC_MEM_READ_UNMAPPED, 0x2ffen, 4]);
    engine.close();
  });

  // Reads the engine refuses to map, as [label, code, instructions,
  // mapped before the run].
  const unmappable = [
    ['a read at 0x800 (below 0x1000)', [
      0x8b, 0x04, 0x25, 0x00, 0x08, 0x00, 0x00, // mov eax, dword ptr [0x800]
    ], 1, []],
    ['a read at 0xffc (below 0x1000)', [
      0x8b, 0x04, 0x25, 0xfc, 0x0f, 0x00, 0x00, // mov eax, dword ptr [0xffc]
    ], 1, []],
    ['a read at 0x800000000000 (above 0x7fffffffffff)', [
      0x48, 0xbb, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, // movabs rbx, 0x800000000000
      0x8b, 0x03, //                                                 mov eax, dword ptr [rbx]
    ], 2, []],
    ['a read straddling an unmapped page and a mapped one', [
      0x8b, 0x04, 0x25, 0xfe, 0x2f, 0x00, 0x00, // mov eax, dword ptr [0x2ffe]
    ], 1, [[0x3000, 0x1000]]],
  ];
  for (const [label, code, instructions, premapped] of unmappable) {
    it(`${label} is not mapped and the run fails`, { timeout: 30000 }, async () => {
      const engine = x86Engine(code);
      for (const [address, size] of premapped) engine.memMap(address, size, PROT.ALL);
      const regions = regionsOf(engine);
      const invalid = recordHook(engine, HOOK.UC_HOOK_MEM_INVALID);
      const control = recordHook(engine, HOOK.CODE);
      assertEngineError(() => engine.emuStart(BASE, BASE + code.length), 'Emulation failed', READ_UNMAPPED);
      assert.deepEqual(regionsOf(engine), regions);
      assert.ok(await turnsUntil(() => control.calls.length === instructions));
      await turns();
      assert.equal(invalid.calls.length, 0);
      engine.close();
    });
  }

  it('the highest mappable address is still mapped', { timeout: 30000 }, async () => {
    const code = [
      0x48, 0xbb, 0xfc, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x00, // movabs rbx, 0x7ffffffffffc
      0x8b, 0x03, //                                                 mov eax, dword ptr [rbx]
    ];
    const engine = x86Engine(code);
    const invalid = recordHook(engine, HOOK.UC_HOOK_MEM_READ_UNMAPPED);
    engine.emuStart(BASE, BASE + code.length);
    assert.deepEqual(regionsOf(engine).at(-1), [0x7ffffffff000n, 0x7fffffffffffn, PROT.ALL]);
    assert.ok(await turnsUntil(() => invalid.calls.length === 1));
    assert.deepEqual(invalid.calls[0].slice(0, 3), [MEM.UC_MEM_READ_UNMAPPED, 0x7ffffffffffcn, 4]);
    engine.close();
  });

  // The library moves its tables of regions with memmove on each change,
  // which the sanitizer runtime does byte by byte: this test takes several
  // times as long under scripts/sanitize.sh.
  const manyRegionsLimit = process.env.TINDRAL_SANITIZE === '1' ? 180000 : 30000;
  it('maps at most 1000 regions per run; the next run may map 1000 again', { timeout: manyRegionsLimit }, async () => {
    // Reads one new page after another, from 1 MiB up, for ever.
    const code = [
      0x8b, 0x03, //                               loop: mov eax, dword ptr [rbx]
      0x48, 0x81, 0xc3, 0x00, 0x10, 0x00, 0x00, //       add rbx, 0x1000
      0xeb, 0xf5, //                                     jmp loop
    ];
    const engine = x86Engine(code);
    engine.regWrite(X86_REG.RBX, 0x100000n);
    const invalid = recordHook(engine, HOOK.UC_HOOK_MEM_READ_UNMAPPED);
    for (let run = 1; run <= 2; run += 1) {
      assertEngineError(() => engine.emuStart(BASE, 0x2000), 'Emulation failed', READ_UNMAPPED);
      const regions = engine.memRegions();
      assert.equal(regions.length, 1 + 1000);
      // The faulting read is the 1001st of the run, right above the last mapping.
      assert.equal(engine.regRead(X86_REG.RBX), 0x100000n + BigInt(run * 1000) * 0x1000n);
      assert.equal(regions.at(-1).end + 1n, engine.regRead(X86_REG.RBX));
      assert.ok(await turnsUntil(() => invalid.calls.length === 1000 * run));
      // The library slows down with many regions; the next run starts
      // without the pages of this one.
      for (const { begin } of regions.slice(1)) engine.memUnmap(begin, 0x1000);
    }
    await turns();
    assert.equal(invalid.calls.length, 2000);
    assert.ok(invalid.calls.every(([type, address], i) => type === MEM.UC_MEM_READ_UNMAPPED
      && address === 0x100000n + BigInt(i) * 0x1000n));
    engine.close();
  });

  it('a hook for protection faults only never maps and is never called', { timeout: 30000 }, async () => {
    const code = [
      0xc7, 0x04, 0x25, 0x00, 0x30, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, // mov dword ptr [0x3000], 0x12345678
    ];
    const unmappedRead = [0x8b, 0x04, 0x25, 0x00, 0x00, 0x01, 0x00]; // mov eax, dword ptr [0x10000]
    const engine = x86Engine(code);
    engine.memMap(0x3000, 0x1000, PROT.READ);
    engine.memMap(0x4000, 0x1000, PROT.ALL);
    engine.memWrite(0x4000, Buffer.from(unmappedRead));
    const regions = regionsOf(engine);
    const prot = recordHook(engine, HOOK.UC_HOOK_MEM_PROT);
    const control = recordHook(engine, HOOK.CODE);
    assertEngineError(() => engine.emuStart(BASE, BASE + code.length), 'Emulation failed', WRITE_PROT);
    assertEngineError(() => engine.emuStart(0x4000, 0x4000 + unmappedRead.length), 'Emulation failed', READ_UNMAPPED);
    assert.deepEqual(regionsOf(engine), regions);
    assert.deepEqual(engine.memRead(0x3000, 4), Buffer.alloc(4));
    assert.ok(await turnsUntil(() => control.calls.length === 2));
    await turns();
    assert.equal(prot.calls.length, 0);
    engine.close();
  });
});

describe('hooks added between runs', () => {
  // Each first run goes over `jmp $` at 0x1001 and ends in its own way; a
  // code hook added afterwards must be called in the next run over the
  // same code.
  it('a code hook added after a run is called in the next run, whatever ended the previous one', { timeout: 60000 }, async () => {
    const result = await runInChild(`
      const { HOOK } = unicorn;
      const endings = {
        'time limit': (e) => e.emuStart(0x1000, 0x2000, 10000),
        'instruction count': (e) => e.emuStart(0x1000, 0x2000, 0, 5),
        'reaching until': (e) => e.emuStart(0x1000, 0x1001),
        'a fetch fault': (e) => { try { e.emuStart(0x9000, 0x9010); } catch (err) { return err.message; } },
      };
      (async () => {
        const out = {};
        for (const [ending, firstRun] of Object.entries(endings)) {
          const engine = fixtures.x86Engine([
            0x90, //       nop
            0xeb, 0xfe, // jmp $
          ]);
          if (ending === 'a fetch fault') engine.emuStart(0x1000, 0x2000, 0, 3);
          firstRun(engine);
          const calls = [];
          engine.hookAdd(HOOK.CODE, (address) => calls.push(String(address)));
          engine.emuStart(0x1000, 0x2000, 0, 4);
          for (let i = 0; i < 1000 && calls.length < 4; i += 1) await new Promise(setImmediate);
          out[ending] = calls;
          engine.close();
        }
        console.log(JSON.stringify(out));
      })();
    `, { timeoutMs: 30000 });
    assert.equal(result.signal, null, 'a run did not return');
    assert.equal(result.status, 0, result.stderr);
    const out = JSON.parse(result.stdout);
    for (const ending of ['time limit', 'instruction count', 'reaching until', 'a fetch fault']) {
      assert.deepEqual(out[ending], ['4096', '4097', '4097', '4097'], ending);
    }
  });
});
