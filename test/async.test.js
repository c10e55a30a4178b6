'use strict';

// Asynchronous runs: emuStartAsync's promise, its arguments, the methods
// refused while a run is pending, stopping a run, hook callbacks during the
// run and before the promise settles, the engine's lifetime, and many runs
// of many engines at once.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, x86Engine, engineErrorMessage, assertThrowsExactly, BASE, INC_RAX_3, INC_END } = require('./helpers/engine');
const { gatedEngine, openGate, arrivedAtGate, AFTER_GATE } = require('./helpers/gate');
const { recordHook, turns } = require('./helpers/events');
const { CollectionWatch } = require('./helpers/collection');

const { HOOK, MEM, PROT, X86_REG } = unicorn;

const FETCH_UNMAPPED = 8; // UC_ERR_FETCH_UNMAPPED
// Control words for the page size (UC_CTL_UC_PAGE_SIZE, one argument).
const CTL_READ_PAGE_SIZE = 0x84000001;
const CTL_WRITE_PAGE_SIZE = 0x44000001;
const LIMIT = { timeout: 30000 };
// A time limit for runs over endless loops that a test ends itself: long
// after the test's own limit, so that a run the test fails to end still
// ends some time after the failure.
const BACKSTOP_US = 90_000_000;
const STOP_BACKSTOP_US = 45_000_000;


const NOP_LOOP = [
  0x90, //       nop
  0xeb, 0xfe, // loop: jmp loop
];

// Stores ECX at 0x2004 for ECX = n down to 1: 1 + 3n instructions, n
// writes, n blocks.
function countDown(n) {
  return [
    0xb9, n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, n >>> 24, // mov ecx, n
    0x89, 0x0c, 0x25, 0x04, 0x20, 0x00, 0x00, //                    loop: mov dword ptr [0x2004], ecx
    0xff, 0xc9, //                                                  dec ecx
    0x75, 0xf5, //                                                  jnz loop
  ];
}

function countDownEngine(n) {
  const code = countDown(n);
  const engine = x86Engine(code);
  engine.memMap(0x2000, 0x1000, PROT.RW);
  return { engine, until: BASE + code.length };
}

// Tracks whether a promise has settled.
function track(promise) {
  const state = { settled: false };
  state.done = promise.then(
    (value) => { state.settled = true; return value; },
    (err) => { state.settled = true; throw err; },
  );
  return state;
}

describe('the promise', () => {
  it('resolves with undefined once the run reaches until', LIMIT, async () => {
    const engine = x86Engine(INC_RAX_3);
    const promise = engine.emuStartAsync(BASE, INC_END);
    assert.ok(promise instanceof Promise);
    assert.equal(await promise, undefined);
    assert.deepEqual(engine.regReadBatch([X86_REG.RAX, X86_REG.RIP]), [3n, BigInt(INC_END)]);
    engine.close();
  });

  it('honours the instruction count and takes BigInt addresses', LIMIT, async () => {
    const engine = x86Engine(INC_RAX_3);
    await engine.emuStartAsync(BigInt(BASE), BigInt(INC_END), 0, 2);
    assert.equal(engine.regRead(X86_REG.RAX), 2n);
    engine.close();
  });

  it('rejects with "Emulation failed" and code 8 on a fetch from unmapped memory', LIMIT, async () => {
    const engine = x86Engine(INC_RAX_3);
    await assert.rejects(engine.emuStartAsync(0x9000, 0x9010), (err) => {
      assert.equal(err.constructor, Error);
      assert.equal(err.message, engineErrorMessage('Emulation failed', FETCH_UNMAPPED));
      assert.ok(err.message.startsWith('Emulation failed: '));
      assert.equal(Object.hasOwn(err, 'code'), false);
      return true;
    });
    // The engine is no longer running: the next run is accepted.
    await engine.emuStartAsync(BASE, INC_END);
    assert.equal(engine.regRead(X86_REG.RAX), 3n);
    engine.close();
  });

  it('a second call while the first is pending throws and leaves the first run alone', LIMIT, async () => {
    const engine = x86Engine(INC_RAX_3);
    const first = engine.emuStartAsync(BASE, INC_END);
    assertThrowsExactly(() => engine.emuStartAsync(BASE, INC_END), Error, 'Emulation is already running');
    assert.equal(await first, undefined);
    assert.equal(engine.regRead(X86_REG.RAX), 3n);
    engine.close();
  });

  it('the promise\'s reactions see the engine open: they may close it or start the next run', LIMIT, async () => {
    const engine = x86Engine(INC_RAX_3);
    await engine.emuStartAsync(BASE, INC_END).then(() => engine.emuStartAsync(BASE, INC_END));
    assert.equal(engine.regRead(X86_REG.RAX), 6n);
    assert.equal(await engine.emuStartAsync(BASE, INC_END).then(() => engine.close()), undefined);
    assert.equal(engine.handle, 0n);

    const failing = x86Engine(INC_RAX_3);
    await failing.emuStartAsync(0x9000, 0x9010).catch(() => failing.close());
    assert.equal(failing.handle, 0n);
  });
});

describe('arguments', () => {
  it('a closed engine answers "Engine is closed" whatever the arguments', () => {
    const engine = x86Engine(INC_RAX_3);
    engine.close();
    for (const args of [[], [BASE], ['x'], ['x', 'y'], [BASE, INC_END]]) {
      assertThrowsExactly(() => engine.emuStartAsync(...args), Error, 'Engine is closed');
    }
  });

  it('checks the count, then begin, then until, and starts nothing when one fails', LIMIT, async () => {
    const engine = x86Engine(INC_RAX_3);
    const cases = [
      [[], 'Expected at least 2 arguments: begin and until'],
      [[BASE], 'Expected at least 2 arguments: begin and until'],
      [['x', 'y'], 'begin must be a BigInt or Number'],
      [[null, INC_END], 'begin must be a BigInt or Number'],
      [[BASE, '4105'], 'until must be a BigInt or Number'],
      [[BASE, undefined], 'until must be a BigInt or Number'],
    ];
    for (const [args, message] of cases) {
      assertThrowsExactly(() => engine.emuStartAsync(...args), TypeError, message);
    }
    await turns();
    assert.equal(engine.regRead(X86_REG.RAX), 0n);
    await engine.emuStartAsync(BASE, INC_END); // not left running by a refused call
    engine.close();
  });

  it('during a pending run the arguments are checked before the running state', LIMIT, async () => {
    const gated = gatedEngine();
    const { engine } = gated;
    const pending = engine.emuStartAsync(gated.begin, gated.until);
    const cases = [
      [[], TypeError, 'Expected at least 2 arguments: begin and until'],
      [[BASE], TypeError, 'Expected at least 2 arguments: begin and until'],
      [['x', 0], TypeError, 'begin must be a BigInt or Number'],
      [[BASE, 'x'], TypeError, 'until must be a BigInt or Number'],
      [[BASE, INC_END], Error, 'Emulation is already running'],
      [[BASE, INC_END, 'x', 'y'], Error, 'Emulation is already running'],
    ];
    for (const [args, Kind, message] of cases) {
      assertThrowsExactly(() => engine.emuStartAsync(...args), Kind, message);
    }
    gated.open();
    assert.equal(await pending, undefined);
    engine.close();
  });
});

describe('methods during a pending run', () => {
  // [method, arguments, text]; `context` and `state` are filled in before the run.
  const refused = (context, state) => [
    ['emuStart', [BASE, INC_END], 'Emulation is already running'],
    ['memMap', [0x5000, 0x1000, PROT.ALL], 'Cannot map memory while emulation is running'],
    ['memRead', [BASE, 2], 'Cannot read memory while emulation is running'],
    ['memWrite', [0x2000, Buffer.from([1])], 'Cannot write memory while emulation is running'],
    ['memRegions', [], 'Cannot list memory regions while emulation is running'],
    ['regRead', [X86_REG.RAX], 'Cannot read registers while emulation is running'],
    ['regReadBatch', [[X86_REG.RAX]], 'Cannot read registers while emulation is running'],
    ['regWrite', [X86_REG.RAX, 1n], 'Cannot write registers while emulation is running'],
    ['regWriteBatch', [[X86_REG.RAX], [1n]], 'Cannot write registers while emulation is running'],
    ['query', [unicorn.QUERY.PAGE_SIZE], 'Cannot query engine while emulation is running'],
    ['ctlRead', [CTL_READ_PAGE_SIZE], 'Cannot read control options while emulation is running'],
    ['memMapPtr', [0x5000, Buffer.alloc(0x1000), PROT.ALL], 'Cannot map memory while emulation is running'],
    ['memUnmap', [0x2000, 0x1000], 'Cannot unmap memory while emulation is running'],
    ['memProtect', [0x2000, 0x1000, PROT.READ], 'Cannot protect memory while emulation is running'],
    ['hookAdd', [HOOK.CODE, () => {}], 'Cannot add hooks while emulation is running'],
    ['hookAddSAB', [HOOK.CODE, new SharedArrayBuffer(4096), 16, 8, []], 'Cannot add hooks while emulation is running'],
    ['hookDel', [1], 'Cannot delete hooks while emulation is running'],
    ['contextSave', [], 'Cannot save context while emulation is running'],
    ['contextRestore', [context], 'Cannot restore context while emulation is running'],
    ['stateSave', [], 'Cannot save state: Engine closed or running'],
    ['stateRestore', [state], 'Cannot restore state: Engine closed or running'],
    ['ctlWrite', [CTL_WRITE_PAGE_SIZE, 4096], 'Cannot write control options while emulation is running'],
    ['close', [], 'Cannot close engine while emulation is running'],
  ];

  it('are refused with their texts, also without arguments, and allowed again after the run', LIMIT, async () => {
    const gated = gatedEngine();
    const { engine } = gated;
    engine.memMap(0x2000, 0x1000, PROT.RW);
    const hook = recordHook(engine, HOOK.MEM_WRITE);
    const context = engine.contextSave();
    const state = engine.stateSave();
    const cases = refused(context, state);

    const pending = track(engine.emuStartAsync(gated.begin, gated.until));
    // Right after the call, and once the guest is surely executing.
    for (const moment of ['at the start', 'at the gate']) {
      if (moment === 'at the gate') assert.ok(await arrivedAtGate(gated.shared), 'the guest reached the gate');
      for (const [name, args, message] of cases) {
        assertThrowsExactly(() => engine[name](...args), Error, message, `${name} ${moment}`);
        assertThrowsExactly(() => engine[name](), Error, message, `${name}() ${moment}`);
      }
    }
    assert.equal(pending.settled, false);

    gated.open();
    assert.equal(await pending.done, undefined);
    // Nothing the refused calls asked for happened, and all work now.
    assert.deepEqual(engine.memRegions().map((r) => r.begin), [0x1000n, 0x2000n, 0x3000n]);
    assert.equal(engine.regRead(X86_REG.RAX), 0n);
    assert.deepEqual(engine.memRead(0x2000, 1), Buffer.from([0]));
    assert.equal(engine.query(unicorn.QUERY.PAGE_SIZE), 4096);
    engine.regWrite(X86_REG.RAX, 5n);
    engine.memWrite(0x2000, Buffer.from([7]));
    assert.equal(typeof engine.hookAdd(HOOK.CODE, () => {}), 'number');
    engine.hookDel(hook.handle);
    engine.contextRestore(engine.contextSave());
    engine.close();
  });

  it('emuStop, breakpoints and the getters stay allowed', LIMIT, async () => {
    const gated = gatedEngine();
    const { engine } = gated;
    const pending = engine.emuStartAsync(gated.begin, gated.until, BACKSTOP_US);
    assert.ok(await arrivedAtGate(gated.shared));
    assert.equal(engine.breakpointAdd(0x5000), undefined);
    assert.equal(engine.breakpointDel(0x5000), undefined);
    assert.equal(engine.arch, unicorn.ARCH.X86);
    assert.equal(engine.mode, unicorn.MODE.MODE_64);
    assert.equal(typeof engine.handle, 'bigint');
    assert.notEqual(engine.handle, 0n);
    assert.equal(engine.pageSize, 4096);
    assert.equal(engine.emuStop(), undefined);
    assert.equal(await pending, undefined);
    // Stopped at the gate, which was never opened.
    const rip = engine.regRead(X86_REG.RIP);
    assert.ok(rip >= BigInt(BASE) && rip < BigInt(AFTER_GATE), rip.toString(16));
    engine.close();
  });
});

describe('stopping a run', () => {
  it('emuStop from a code-hook callback ends an endless loop', LIMIT, async () => {
    const engine = x86Engine(NOP_LOOP);
    let calls = 0;
    engine.hookAdd(HOOK.CODE, () => {
      calls += 1;
      engine.emuStop();
    }, BASE, BASE); // the nop only
    try {
      assert.equal(await engine.emuStartAsync(BASE, BASE + 0x100, BACKSTOP_US), undefined);
      assert.equal(calls, 1);
      // The stop lands before the next instruction the guest reaches: the
      // jmp, or (when the emulator thread was slower than the callback) the
      // nop itself.
      assert.ok([BigInt(BASE), BigInt(BASE + 1)].includes(engine.regRead(X86_REG.RIP)));
    } finally {
      engine.close();
    }
  });

  it('emuStop right after emuStartAsync ends the run, every time', { timeout: 30000 }, async (t) => {
    // The stop may come before the worker has entered the guest, while it
    // enters, or once it runs; none of these may be lost. (A lost stop
    // shows as this test's time limit; the loop then ends.)
    for (let round = 0; round < 100 && !t.signal.aborted; round += 1) {
      const engine = x86Engine(NOP_LOOP);
      if (round % 2 === 1) engine.hookAdd(HOOK.CODE, () => {}, BASE, BASE);
      for (let i = 0; i < 100 && !t.signal.aborted; i += 1) {
        const promise = engine.emuStartAsync(BASE, BASE + 0x100, STOP_BACKSTOP_US);
        engine.emuStop();
        assert.equal(await promise, undefined);
      }
      engine.close();
    }
  });
});

describe('callbacks of an asynchronous run', () => {
  it('arrive while the guest runs', LIMIT, async () => {
    const gated = gatedEngine();
    const { engine } = gated;
    const seen = [];
    let pending;
    engine.hookAdd(HOOK.CODE, (address) => {
      let registers;
      try {
        registers = engine.regRead(X86_REG.RAX);
      } catch (err) {
        registers = err.message;
      }
      seen.push({ address, settled: pending.settled, registers });
      gated.open(); // only now can the guest pass the gate
    }, BASE, BASE);
    pending = track(engine.emuStartAsync(gated.begin, gated.until));
    assert.equal(await pending.done, undefined);
    assert.deepEqual(seen, [{
      address: BigInt(BASE),
      settled: false,
      registers: 'Cannot read registers while emulation is running',
    }]);
    engine.close();
  });

  it('are all delivered, in posting order, before the promise settles', LIMIT, async () => {
    const n = 3000;
    const { engine, until } = countDownEngine(n);
    const code = recordHook(engine, HOOK.CODE);
    const blocks = recordHook(engine, HOOK.BLOCK);
    const writes = recordHook(engine, HOOK.MEM_WRITE);
    const failing = recordHook(engine, HOOK.UC_HOOK_MEM_INVALID);
    for (let run = 1; run <= 3; run += 1) {
      await engine.emuStartAsync(BASE, until);
      assert.equal(code.calls.length, run * (1 + 3 * n));
      assert.equal(blocks.calls.length, run * n);
      assert.equal(writes.calls.length, run * n);
    }
    assert.equal(failing.calls.length, 0);
    const seq = code.calls.map((c) => c[2]);
    assert.deepEqual(seq, Array.from({ length: seq.length }, (_, i) => BigInt(i)));
    const values = writes.calls.slice(0, n).map((c) => c[3]);
    assert.deepEqual(values, Array.from({ length: n }, (_, i) => BigInt(n - i)));
    assert.ok(writes.calls.every(([type, address, size]) => type === MEM.UC_MEM_WRITE
      && address === 0x2004n && size === 4));
    engine.close();
  });

  it('an invalid-memory hook maps memory during the run and reports it before the promise settles', LIMIT, async () => {
    const code = [
      0x8b, 0x04, 0x25, 0x00, 0x00, 0x01, 0x00, // mov eax, dword ptr [0x10000]
      0x48, 0xff, 0xc3, //                         inc rbx
    ];
    const engine = x86Engine(code);
    const invalid = recordHook(engine, HOOK.UC_HOOK_MEM_READ_UNMAPPED);
    await engine.emuStartAsync(BASE, BASE + code.length);
    assert.deepEqual(invalid.calls.map((c) => c.slice(0, 3)), [[MEM.UC_MEM_READ_UNMAPPED, 0x10000n, 4]]);
    assert.equal(engine.regRead(X86_REG.RBX), 1n);
    assert.equal(engine.memRegions().length, 2);
    engine.close();
  });

  it('a callback still queued after the guest has finished may read the engine', LIMIT, async () => {
    const { engine, until } = countDownEngine(10);
    let pending;
    const reads = [];
    engine.hookAdd(HOOK.CODE, () => {
      if (reads.length > 0) return;
      // The guest goes on without waiting for this callback; once it has
      // returned from the run, the engine may be read again.
      const wait = new Int32Array(new SharedArrayBuffer(4));
      for (let i = 0; i < 20000; i += 1) {
        try {
          reads.push({ rip: engine.regRead(X86_REG.RIP), settled: pending.settled });
          return;
        } catch (err) {
          assert.equal(err.message, 'Cannot read registers while emulation is running');
          Atomics.wait(wait, 0, 0, 1);
        }
      }
      reads.push('the engine stayed busy');
    });
    pending = track(engine.emuStartAsync(BASE, until));
    await pending.done;
    assert.deepEqual(reads, [{ rip: BigInt(until), settled: false }]);
    engine.close();
  });

  it('callback return values change nothing', LIMIT, async () => {
    const { engine, until } = countDownEngine(20);
    for (const value of [false, 0, {}, 'stop', Promise.reject(new Error('ignored')).catch(() => {})]) {
      engine.hookAdd(HOOK.CODE, () => value);
      engine.hookAdd(HOOK.MEM_WRITE, () => value);
    }
    await engine.emuStartAsync(BASE, until);
    assert.deepEqual(engine.regReadBatch([X86_REG.ECX, X86_REG.RIP]), [0, BigInt(until)]);
    engine.close();
  });
});

describe('the engine\'s lifetime', () => {
  it('an engine the script drops during a pending run stays alive until the run ends', { timeout: 60000 }, async () => {
    const watch = new CollectionWatch();
    const calls = [];
    // Only the shared page, the promise and the calls array leave this scope.
    const { shared, promise } = (() => {
      const gated = gatedEngine([
        0x48, 0xff, 0xc0, // inc rax
      ]);
      watch.watch(gated.engine, 'engine');
      gated.engine.hookAdd(HOOK.CODE, (address) => calls.push(address), AFTER_GATE, AFTER_GATE);
      return { shared: gated.shared, promise: track(gated.engine.emuStartAsync(gated.begin, gated.until)) };
    })();
    assert.ok(await arrivedAtGate(shared));
    assert.equal(await watch.survives('engine'), true, 'collected during the run');
    assert.equal(promise.settled, false);
    openGate(shared);
    assert.equal(await promise.done, undefined);
    assert.deepEqual(calls, [BigInt(AFTER_GATE)]);
    assert.equal(await watch.collect('engine', 40), true, 'still held after the run');
  });

  it('a dropped engine whose run fails still rejects its promise', { timeout: 60000 }, async () => {
    const watch = new CollectionWatch();
    const { shared, promise } = (() => {
      const gated = gatedEngine([
        0xe9, 0xeb, 0x7f, 0x00, 0x00, // jmp 0x9002 (unmapped)
      ]);
      watch.watch(gated.engine, 'engine');
      return { shared: gated.shared, promise: gated.engine.emuStartAsync(gated.begin, gated.until) };
    })();
    assert.ok(await arrivedAtGate(shared));
    assert.equal(await watch.survives('engine'), true);
    openGate(shared);
    await assert.rejects(promise, { message: engineErrorMessage('Emulation failed', FETCH_UNMAPPED) });
    assert.equal(await watch.collect('engine', 40), true);
  });
});

describe('many engines at once', () => {
  it('each doing many short runs with code and memory hooks: all settle, counts exact', { timeout: 120000 }, async () => {
    const engines = 6;
    const runs = 50;
    const n = 200;
    const work = Array.from({ length: engines }, async (_, index) => {
      const { engine, until } = countDownEngine(n);
      const code = recordHook(engine, HOOK.CODE);
      const writes = recordHook(engine, HOOK.MEM_WRITE);
      const reads = recordHook(engine, HOOK.MEM_READ);
      for (let run = 1; run <= runs; run += 1) {
        engine.regWrite(X86_REG.RAX, BigInt(index));
        await engine.emuStartAsync(BASE, until);
        assert.equal(code.calls.length, run * (1 + 3 * n), `engine ${index} run ${run}`);
        assert.equal(writes.calls.length, run * n, `engine ${index} run ${run}`);
        assert.equal(engine.regRead(X86_REG.ECX), 0);
      }
      const seq = code.calls.map((c) => c[2]);
      assert.deepEqual(seq, Array.from({ length: runs * (1 + 3 * n) }, (_, i) => BigInt(i)));
      assert.equal(reads.calls.length, 0);
      engine.close();
      return index;
    });
    assert.deepEqual(await Promise.all(work), Array.from({ length: engines }, (_, i) => i));
  });
});
