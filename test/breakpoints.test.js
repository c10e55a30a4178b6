'use strict';

// Native breakpoints: breakpointAdd and breakpointDel keep a set of guest
// addresses, and a run stops, without an error, when the guest is about to
// execute one of them. Both may be called while an asynchronous run is under way.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { unicorn, x86Engine, assertThrowsExactly, BASE, repeat } = require('./helpers/engine');
const { runInChild } = require('./helpers/child');
const { ringBytes } = require('./helpers/ring');
const { waitUntil, settleRun, stopRun, track } = require('./helpers/waiting');

const { HOOK, PROT, X86_REG } = unicorn;


// Eight `add rax, 1` (48 83 c0 01) at 0x1000, 0x1004, ..., 0x101c: RAX
// counts the instructions that ran.
const STRAIGHT = repeat([0x48, 0x83, 0xc0, 0x01], 8);
const STRAIGHT_END = BASE + STRAIGHT.length; // 0x1020

function straightEngine() {
  return x86Engine(STRAIGHT);
}

// Runs STRAIGHT from `begin` (default its start, with RAX cleared) to its end;
// returns where the run ended and how many instructions ran.
function runStraight(engine, begin = BASE) {
  if (begin === BASE) engine.regWrite(X86_REG.RAX, 0n);
  assert.equal(engine.emuStart(begin, STRAIGHT_END), undefined);
  const [rax, rip] = engine.regReadBatch([X86_REG.RAX, X86_REG.RIP]);
  return { rip: Number(rip), rax: Number(rax) };
}

describe('breakpointAdd and breakpointDel arguments', () => {
  const methods = ['breakpointAdd', 'breakpointDel'];

  it('a closed engine answers "Engine is closed" before the arguments are looked at', () => {
    const engine = straightEngine();
    engine.close();
    for (const method of methods) {
      for (const args of [[], [0x1010], ['x']]) {
        assertThrowsExactly(() => engine[method](...args), Error, 'Engine is closed');
      }
    }
  });

  it('needs one address given as a BigInt or Number', () => {
    const engine = straightEngine();
    const cases = [
      [[], 'Expected 1 argument: address'],
      [[undefined], 'address must be a BigInt or Number'],
      [[null], 'address must be a BigInt or Number'],
      [['0x1010'], 'address must be a BigInt or Number'],
      [['4112'], 'address must be a BigInt or Number'],
      [[{ valueOf: () => 0x1010 }], 'address must be a BigInt or Number'],
      [[[0x1010]], 'address must be a BigInt or Number'],
      [[true], 'address must be a BigInt or Number'],
      [['x', 0x1010], 'address must be a BigInt or Number'],
    ];
    for (const method of methods) {
      for (const [args, message] of cases) {
        assertThrowsExactly(() => engine[method](...args), TypeError, message);
      }
    }
    // None of the refused calls set a breakpoint.
    assert.deepEqual(runStraight(engine), { rip: STRAIGHT_END, rax: 8 });
    engine.close();
  });

  it('returns undefined and ignores extra arguments', () => {
    const engine = straightEngine();
    assert.equal(engine.breakpointAdd(0x1010, 'extra', {}), undefined);
    assert.deepEqual(runStraight(engine), { rip: 0x1010, rax: 4 });
    assert.equal(engine.breakpointDel(0x1010, 'extra'), undefined);
    assert.deepEqual(runStraight(engine), { rip: STRAIGHT_END, rax: 8 });
    engine.close();
  });
});

describe('breakpoints in synchronous runs', () => {
  it('a breakpoint at 0x1010 ends the run there, without an error, before until', () => {
    const engine = straightEngine();
    engine.breakpointAdd(0x1010);
    // The instructions at 0x1000..0x100c ran; the one at 0x1010 and later did not.
    assert.deepEqual(runStraight(engine), { rip: 0x1010, rax: 4 });
    engine.close();
  });

  const sameAddress = [
    ['a Number, removed as a BigInt', 0x1010, 0x1010n],
    ['a BigInt, removed as a Number', 0x1010n, 0x1010],
    ['a BigInt above 2^64, removed as a Number', 2n ** 64n + 0x1010n, 0x1010],
    ['a Number with a fraction, removed as a BigInt', 0x1010 + 0.75, 0x1010n],
  ];
  for (const [what, added, removed] of sameAddress) {
    it(`a breakpoint added as ${what} is the same breakpoint`, () => {
      const engine = straightEngine();
      engine.breakpointAdd(added);
      assert.deepEqual(runStraight(engine), { rip: 0x1010, rax: 4 });
      engine.breakpointDel(removed);
      assert.deepEqual(runStraight(engine), { rip: STRAIGHT_END, rax: 8 });
      engine.close();
    });
  }

  it('adding an address twice keeps one breakpoint, which one delete removes', () => {
    const engine = straightEngine();
    engine.breakpointAdd(0x1010);
    engine.breakpointAdd(0x1010n);
    assert.deepEqual(runStraight(engine), { rip: 0x1010, rax: 4 });
    engine.breakpointDel(0x1010);
    assert.deepEqual(runStraight(engine), { rip: STRAIGHT_END, rax: 8 });
    engine.close();
  });

  it('deleting an address that is not a breakpoint is no error and leaves the others', () => {
    const engine = straightEngine();
    assert.equal(engine.breakpointDel(0x1010), undefined); // empty set
    engine.breakpointAdd(0x1010);
    for (const other of [0x1014, 0x1011, 0x100f, 0n, -1]) {
      assert.equal(engine.breakpointDel(other), undefined);
    }
    assert.deepEqual(runStraight(engine), { rip: 0x1010, rax: 4 });
    engine.close();
  });

  it('breakpoints persist across runs, and a run that starts on one stops before executing it', () => {
    const engine = straightEngine();
    engine.breakpointAdd(0x1018);
    engine.breakpointAdd(0x1008);
    assert.deepEqual(runStraight(engine), { rip: 0x1008, rax: 2 }, 'the first one reached');
    assert.deepEqual(runStraight(engine, 0x1008), { rip: 0x1008, rax: 2 }, 'starting on it');
    engine.breakpointDel(0x1008);
    assert.deepEqual(runStraight(engine, 0x1008), { rip: 0x1018, rax: 6 });
    assert.deepEqual(runStraight(engine), { rip: 0x1018, rax: 6 }, 'a new run from the start');
    engine.breakpointDel(0x1018);
    assert.deepEqual(runStraight(engine, 0x1018), { rip: STRAIGHT_END, rax: 8 });
    // The set can be filled again after it was emptied.
    engine.breakpointAdd(0x100c);
    assert.deepEqual(runStraight(engine), { rip: 0x100c, rax: 3 });
    engine.close();
  });

  it('a breakpoint beyond until or outside the code changes nothing', () => {
    const engine = straightEngine();
    for (const address of [STRAIGHT_END, 0x1018, 0x5000, -1]) engine.breakpointAdd(address);
    engine.regWrite(X86_REG.RAX, 0n);
    engine.emuStart(BASE, 0x1018);
    assert.deepEqual(engine.regReadBatch([X86_REG.RAX, X86_REG.RIP]), [6n, 0x1018n]);
    engine.close();
  });

  it('any number of breakpoints stop the run at the first one reached, 0 among them or not', () => {
    const engine = straightEngine();
    const unreached = (n) => Array.from({ length: n }, (_, i) => 0x8000 + i * 8);
    const cases = [
      [[0x1010], 0x1010],
      [[0x1018, 0x1008], 0x1008],
      [[0x1014, ...unreached(7)], 0x1014],
      [[0x100c, ...unreached(8)], 0x100c],
      [[0, 0x101c, ...unreached(60)], 0x101c],
      [[0x1004, 0x1008, 0x100c, ...unreached(200), 0], 0x1004],
    ];
    for (const [addresses, stop] of cases) {
      for (const address of addresses) engine.breakpointAdd(address);
      assert.deepEqual(runStraight(engine), { rip: stop, rax: (stop - BASE) / 4 }, `breakpoints ${addresses.length}`);
      // Deleting the one reached leaves the others, down to none at all.
      engine.breakpointDel(stop);
      const rest = addresses.filter((address) => address !== stop && address >= BASE && address < STRAIGHT_END);
      const next = rest.length === 0 ? STRAIGHT_END : Math.min(...rest);
      assert.deepEqual(runStraight(engine), { rip: next, rax: (next - BASE) / 4 });
      for (const address of addresses) engine.breakpointDel(address);
      assert.deepEqual(runStraight(engine), { rip: STRAIGHT_END, rax: 8 });
    }
    engine.close();
  });

  it('a breakpoint at address 0 stops there, alone or among many', () => {
    const engine = x86Engine(STRAIGHT, { base: 0 }); // the eight `add rax, 1` at 0x0..0x1c
    for (const others of [[], [0x10], Array.from({ length: 40 }, (_, i) => 0x8000 + i * 8)]) {
      for (const address of [0, ...others]) engine.breakpointAdd(address);
      engine.regWrite(X86_REG.RAX, 0n);
      // A run that starts on a breakpoint stops before executing it.
      engine.emuStart(0, STRAIGHT.length);
      const [rax, rip] = engine.regReadBatch([X86_REG.RAX, X86_REG.RIP]);
      assert.deepEqual({ rip: Number(rip), rax: Number(rax) }, { rip: 0, rax: 0 }, `with ${others.length} others`);
      for (const address of [0, ...others]) engine.breakpointDel(address);
    }
    engine.close();
  });

  it('a code hook still sees the instructions before the breakpoint', { timeout: 20000 }, async () => {
    const engine = straightEngine();
    const seen = [];
    engine.hookAdd(HOOK.CODE, (address) => seen.push(address));
    engine.breakpointAdd(0x100c);
    assert.deepEqual(runStraight(engine), { rip: 0x100c, rax: 3 });
    await waitUntil(() => seen.length >= 3, 'the code hook callbacks');
    assert.deepEqual(seen.slice(0, 3), [0x1000n, 0x1004n, 0x1008n]);
    assert.ok(seen.every((address) => address <= 0x100cn));
    engine.close();
  });
});

describe('breakpoints in asynchronous runs', () => {
  // Guest memory at 0x10000 is a SharedArrayBuffer the test reads and writes
  // while the guest runs: byte 0 is a gate the guest waits on, the qword at
  // 0x10008 counts the waiting loop's rounds, the one at 0x10010 the
  // endless loop's.
  const GATED = [
    0x48, 0xff, 0x04, 0x25, 0x08, 0x00, 0x01, 0x00, // 0x1000 spin: inc qword ptr [0x10008]
    0x80, 0x3c, 0x25, 0x00, 0x00, 0x01, 0x00, 0x00, // 0x1008 cmp byte ptr [0x10000], 0
    0x74, 0xee, //                                     0x1010 je spin
    0xeb, 0x0c, //                                     0x1012 jmp loop_a
    ...repeat([0x90], 12), //                          0x1014 (nop padding)
    0x48, 0xff, 0x04, 0x25, 0x10, 0x00, 0x01, 0x00, // 0x1020 loop_a: inc qword ptr [0x10010]
    0xeb, 0x06, //                                     0x1028 jmp loop_b
    ...repeat([0x90], 6), //                           0x102a (nop padding)
    0x48, 0xff, 0xc3, //                               0x1030 loop_b: inc rbx
    0xeb, 0xeb, //                                     0x1033 jmp loop_a
  ];
  const LOOP_A = 0x1020;
  const LOOP_B = 0x1030;
  const LOOP_B_JMP = 0x1033;
  const RUN_LIMIT_US = 30_000_000; // a backstop only: no run here should get near it

  function gatedEngine({ open }) {
    const engine = x86Engine(GATED);
    const shared = new SharedArrayBuffer(0x1000);
    engine.memMapPtr(0x10000, Buffer.from(shared), PROT.RW);
    const gate = new Uint8Array(shared);
    const counters = new BigUint64Array(shared);
    if (open) gate[0] = 1;
    return {
      engine,
      openGate: () => Atomics.store(gate, 0, 1),
      spins: () => Atomics.load(counters, 1),
      loops: () => Atomics.load(counters, 2),
    };
  }

  // What else is hooked on the engine while the breakpoints do their work.
  const companions = [
    ['no other hook', () => {}],
    ['a code hook', (engine) => engine.hookAdd(HOOK.CODE, () => {})],
    // Sees only the first instruction, so it cannot be the run's control point.
    ['a code hook on one address', (engine) => engine.hookAdd(HOOK.CODE, () => {}, BASE, BASE)],
    ['a trace ring', (engine) => engine.hookAddSAB(HOOK.CODE, new SharedArrayBuffer(ringBytes(32, 64)), 32, 64, [])],
  ];

  function where(engine) {
    const [rip, rbx] = engine.regReadBatch([X86_REG.RIP, X86_REG.RBX]);
    return { rip: Number(rip), rbx };
  }

  for (const [companion, addCompanion] of companions) {
    it(`a breakpoint added before the run stops it, with ${companion}`, { timeout: 30000 }, async () => {
      const { engine, loops } = gatedEngine({ open: true });
      addCompanion(engine);
      engine.breakpointAdd(LOOP_B);
      const { stoppedByBackstop } = await settleRun(engine, engine.emuStartAsync(BASE, 0x2000, RUN_LIMIT_US));
      assert.equal(stoppedByBackstop, false, 'the breakpoint did not stop the run');
      assert.deepEqual(where(engine), { rip: LOOP_B, rbx: 0n });
      assert.equal(loops(), 1n);
      engine.close();
    });

    for (const [place, address, rbxBehind] of [['a block start', LOOP_B, 1n], ['the middle of a block', LOOP_B_JMP, 0n]]) {
      it(`a breakpoint at ${place} added by a timer stops an endless loop, with ${companion}`, { timeout: 30000 }, async () => {
        const { engine, loops } = gatedEngine({ open: true });
        addCompanion(engine);
        const run = engine.emuStartAsync(BASE, 0x2000, RUN_LIMIT_US);
        const state = track(run);
        let outcome;
        try {
          await waitUntil(() => loops() > 2n, 'the guest to enter the loop');
          await new Promise((resolve) => setTimeout(resolve, 10));
          assert.equal(state.settled, false, 'the endless loop ended by itself');
          assert.equal(engine.breakpointAdd(address), undefined);
        } finally {
          outcome = await settleRun(engine, run);
        }
        assert.equal(outcome.stoppedByBackstop, false, 'the breakpoint did not stop the run');
        const { rip, rbx } = where(engine);
        assert.equal(rip, address);
        // Stopped at loop_b before `inc rbx`, or inside it before `jmp loop_a`.
        assert.equal(rbx + rbxBehind, loops());
        engine.close();
      });
    }

    for (const [setting, others] of [['the only breakpoint', []], ['one of two breakpoints', [0x5000]]]) {
      it(`${setting}, removed during the run, no longer stops it, with ${companion}`, { timeout: 30000 }, async () => {
        const { engine, openGate, spins, loops } = gatedEngine({ open: false });
        addCompanion(engine);
        for (const address of [LOOP_A, ...others]) engine.breakpointAdd(address);
        const run = engine.emuStartAsync(BASE, 0x2000, RUN_LIMIT_US);
        const state = track(run);
        let outcome;
        try {
          // The guest waits behind the gate, before loop_a.
          await waitUntil(() => spins() > 2n, 'the guest to wait at the gate');
          engine.breakpointDel(LOOP_A);
          openGate();
          // It now passes loop_a over and over.
          await waitUntil(() => loops() > 100n || state.settled, 'the guest to go round the loop');
          assert.equal(state.settled, false, 'the removed breakpoint stopped the run');
          assert.equal(loops() > 100n, true);
          engine.breakpointAdd(LOOP_B);
        } finally {
          outcome = await settleRun(engine, run);
        }
        assert.equal(outcome.stoppedByBackstop, false, 'the added breakpoint did not stop the run');
        const { rip, rbx } = where(engine);
        assert.equal(rip, LOOP_B);
        assert.equal(rbx + 1n, loops());
        engine.close();
      });
    }
  }

  for (const [companion, addCompanion] of companions) {
    it(`breakpoints added and deleted many times during one run take effect each time, with ${companion}`, { timeout: 60000 }, async () => {
      const { engine, openGate, spins, loops } = gatedEngine({ open: false });
      addCompanion(engine);
      const run = engine.emuStartAsync(BASE, 0x2000, RUN_LIMIT_US);
      const state = track(run);
      let outcome;
      try {
        await waitUntil(() => spins() > 2n, 'the guest to wait at the gate');
        // From one breakpoint to many (0 among them) and back, over and
        // over, while the guest goes round the gate's loop.
        const others = [0, ...Array.from({ length: 30 }, (_, i) => 0x5000 + i * 0x40)];
        for (let round = 0; round < 200; round++) {
          engine.breakpointAdd(LOOP_A);
          for (const address of others.slice(0, round % others.length)) engine.breakpointAdd(address);
          engine.breakpointDel(LOOP_A);
          for (const address of others) engine.breakpointDel(address);
        }
        assert.equal(state.settled, false, 'a breakpoint away from the gate stopped the run');
        engine.breakpointAdd(0x5000);
        openGate();
        await waitUntil(() => loops() > 100n || state.settled, 'the guest to go round the loop');
        assert.equal(state.settled, false, 'a deleted breakpoint stopped the run');
        engine.breakpointAdd(LOOP_B);
      } finally {
        outcome = await settleRun(engine, run);
      }
      assert.equal(outcome.stoppedByBackstop, false, 'the added breakpoint did not stop the run');
      const { rip, rbx } = where(engine);
      assert.equal(rip, LOOP_B);
      assert.equal(rbx + 1n, loops());
      engine.close();
    });
  }

  it('a breakpoint added after an asynchronous run that ended by its time limit stops the next one', { timeout: 30000 }, async () => {
    const { engine, loops } = gatedEngine({ open: true });
    await engine.emuStartAsync(BASE, 0x2000, 20_000); // 20 ms of the endless loop
    // (On a loaded machine or an instrumented build, translating the first
    // block can take most of the 20 ms: the run need not have looped.)
    assert.deepEqual(engine.stopReason, { kind: 'timeLimit' });
    engine.breakpointAdd(LOOP_B);
    engine.regWrite(X86_REG.RBX, 0n);
    const before = loops();
    const { stoppedByBackstop } = await settleRun(engine, engine.emuStartAsync(LOOP_A, 0x2000, RUN_LIMIT_US));
    assert.equal(stoppedByBackstop, false, 'the breakpoint did not stop the run');
    assert.deepEqual(where(engine), { rip: LOOP_B, rbx: 0n });
    assert.equal(loops(), before + 1n);
    engine.close();
  });

  it('breakpoints can be added and deleted while hooks cannot', { timeout: 30000 }, async () => {
    const { engine } = gatedEngine({ open: true });
    const run = engine.emuStartAsync(BASE, 0x2000, RUN_LIMIT_US);
    try {
      assertThrowsExactly(() => engine.hookAdd(HOOK.CODE, () => {}), Error, 'Cannot add hooks while emulation is running');
      assert.equal(engine.breakpointAdd(0x5000), undefined);
      assert.equal(engine.breakpointDel(0x5000), undefined);
      assert.equal(engine.breakpointDel(0x6000), undefined);
    } finally {
      await stopRun(engine, run);
    }
    engine.close();
  });

  it('after close both methods throw "Engine is closed"', { timeout: 30000 }, async () => {
    const { engine } = gatedEngine({ open: true });
    engine.breakpointAdd(LOOP_B);
    await settleRun(engine, engine.emuStartAsync(BASE, 0x2000, RUN_LIMIT_US));
    engine.close();
    assertThrowsExactly(() => engine.breakpointAdd(LOOP_B), Error, 'Engine is closed');
    assertThrowsExactly(() => engine.breakpointDel(LOOP_B), Error, 'Engine is closed');
  });
});

describe('a breakpoint added between runs', () => {
  // 0x1000 a: inc rax; jmp b / 0x1010 b: inc rbx; jmp a: an endless loop over
  // two blocks. 0x1020: into unmapped memory. 0x1030: jmp $.
  const PROGRAM = [
    0x48, 0xff, 0xc0, //             0x1000 a: inc rax
    0xeb, 0x0b, //                   0x1003    jmp b
    ...repeat([0x90], 11), //        0x1005    (nop padding)
    0x48, 0xff, 0xc3, //             0x1010 b: inc rbx
    0xeb, 0xeb, //                   0x1013    jmp a
    ...repeat([0x90], 11), //        0x1015    (nop padding)
    0xb8, 0x00, 0x00, 0x05, 0x00, // 0x1020 mov eax, 0x50000
    0xff, 0xe0, //                   0x1025 jmp rax
    ...repeat([0x90], 9), //         0x1027    (nop padding)
    0xeb, 0xfe, //                   0x1030 jmp $
  ];

  // Each child process ends a first run in its own way, adds the breakpoint
  // and starts a second run with no limit at all: only the breakpoint can
  // make it return.
  const cases = [
    ['its time limit over jmp $', 'engine.emuStart(0x1030, 0x2000, 10000);', 0x1030, 0x1030],
    ['its time limit over the loop', 'engine.emuStart(0x1000, 0x2000, 10000);', 0x1010, 0x1000],
    ['its instruction count', 'engine.emuStart(0x1000, 0x2000, 0, 101);', 0x1010, 0x1000],
    ['reaching until', 'engine.emuStart(0x1000, 0x1010);', 0x1010, 0x1000],
    ['a fetch fault', 'try { engine.emuStart(0x1020, 0x2000); } catch (err) { console.error(err.message); }', 0x1010, 0x1000],
    ['another breakpoint, since deleted',
      'engine.breakpointAdd(0x1003); engine.emuStart(0x1000, 0x2000); engine.breakpointDel(0x1003);', 0x1010, 0x1000],
    ['its time limit after the last breakpoint was deleted',
      'engine.breakpointAdd(0x1010); engine.emuStart(0x1000, 0x2000); engine.breakpointDel(0x1010);' +
      ' engine.emuStart(0x1000, 0x2000, 10000);', 0x1010, 0x1000],
    ['emuStop during an asynchronous run',
      `await stopRun(engine, engine.emuStartAsync(0x1000, 0x2000, 20000000));`, 0x1010, 0x1000],
  ];
  for (const [ending, firstRun, breakpoint, begin] of cases) {
    it(`stops the next run after one that ended by ${ending}`, { timeout: 60000 }, async () => {
      const result = await runInChild(`
        const { stopRun } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'waiting.js'))});
        (async () => {
          const { X86_REG } = unicorn;
          const engine = fixtures.x86Engine(${JSON.stringify(PROGRAM)});
          ${firstRun}
          engine.breakpointAdd(${breakpoint});
          engine.regWriteBatch([X86_REG.RAX, X86_REG.RBX], [0n, 0n]);
          engine.emuStart(${begin}, 0x2000);
          const [rip, rax, rbx] = engine.regReadBatch([X86_REG.RIP, X86_REG.RAX, X86_REG.RBX]);
          console.log(JSON.stringify({ rip: Number(rip), rax: Number(rax), rbx: Number(rbx) }));
          engine.close();
        })().catch((err) => { console.error(err); process.exit(1); });
      `, { timeoutMs: 20000 });
      assert.equal(result.signal, null, 'the run after the breakpoint was added did not return');
      assert.equal(result.status, 0, result.stderr);
      const expected = breakpoint === 0x1030 ? { rip: 0x1030, rax: 0, rbx: 0 } : { rip: 0x1010, rax: 1, rbx: 0 };
      assert.deepEqual(JSON.parse(result.stdout), expected);
    });
  }
});
