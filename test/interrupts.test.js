'use strict';

// Interrupt hooks: the guest waits at each interrupt until the JavaScript
// callback has returned, so the callback can change registers and memory
// the guest goes on with. On an asynchronous run the callback runs on the
// JavaScript thread while the worker waits; on a synchronous run it is
// called during the run itself.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, x86Engine } = require('./helpers/engine');
const { runInChild } = require('./helpers/child');

const { HOOK, PROT, X86_REG } = unicorn;

const LIMIT = { timeout: 30000 };
const BASE = 0x1000;
const DATA = 0x2000;

// Each interrupt hands a value to the guest: the first through EAX and the
// quadword at 0x2000, the second through EAX.
const HANDOVER = [
  0xcd, 0x80, //                               int 0x80
  0x89, 0xc3, //                               mov ebx, eax
  0x8b, 0x0c, 0x25, 0x00, 0x20, 0x00, 0x00, // mov ecx, dword ptr [0x2000]
  0xcc, //                                     int3
  0x89, 0xc2, //                               mov edx, eax
];
const HANDOVER_END = BASE + HANDOVER.length;

function handoverEngine() {
  const engine = x86Engine(HANDOVER);
  engine.memMap(DATA, 0x1000, PROT.RW);
  return engine;
}

// The callback for HANDOVER: records what it sees of the paused guest and
// hands over the values.
function handoverCallback(engine, seen) {
  return (intno) => {
    seen.push({
      intno,
      rip: engine.regRead(X86_REG.RIP),
      regs: engine.regReadBatch([X86_REG.EBX, X86_REG.ECX, X86_REG.EDX]),
    });
    if (intno === 0x80) {
      engine.regWrite(X86_REG.EAX, 0x1234);
      engine.memWrite(DATA, Buffer.from([0x88, 0x77, 0x66, 0x55]));
    } else {
      engine.regWriteBatch([X86_REG.EAX], [0x4321]);
    }
  };
}

const HANDOVER_SEEN = [
  { intno: 0x80, rip: 0x1002n, regs: [0, 0, 0] }, // held right after `int 0x80`
  { intno: 3, rip: 0x100cn, regs: [0x1234, 0x55667788, 0] }, // right after `int3`
];
const HANDOVER_RESULT = [0x1234, 0x55667788, 0x4321, BigInt(HANDOVER_END)];

function handoverResult(engine) {
  return engine.regReadBatch([X86_REG.EBX, X86_REG.ECX, X86_REG.EDX, X86_REG.RIP]);
}

// Methods refused inside an interrupt callback, as [method, arguments, text];
// `objects` holds a context and a state saved before the run.
function refusedInside(objects) {
  return [
    ['close', [], 'Cannot close engine while emulation is running'],
    ['emuStartAsync', [BASE, HANDOVER_END], 'Emulation is already running'],
    ['hookAdd', [HOOK.CODE, () => {}], 'Cannot add hooks while emulation is running'],
    ['hookAddSAB', [HOOK.CODE, new SharedArrayBuffer(4096), 16, 8, []], 'Cannot add hooks while emulation is running'],
    ['hookDel', [objects.hook], 'Cannot delete hooks while emulation is running'],
    ['memMapPtr', [0x5000, Buffer.alloc(0x1000), PROT.ALL], 'Cannot map memory while emulation is running'],
    ['memUnmap', [DATA, 0x1000], 'Cannot unmap memory while emulation is running'],
    ['memProtect', [DATA, 0x1000, PROT.READ], 'Cannot protect memory while emulation is running'],
    ['contextSave', [], 'Cannot save context while emulation is running'],
    ['contextRestore', [objects.context], 'Cannot restore context while emulation is running'],
    ['stateSave', [], 'Cannot save state: Engine closed or running'],
    ['stateRestore', [objects.state], 'Cannot restore state: Engine closed or running'],
    ['ctlWrite', [0x44000001, 4096], 'Cannot write control options while emulation is running'],
  ];
}

// Checks every refused method from inside a callback; returns the
// failures found (an empty list when all were refused as they should be).
function checkRefused(engine, cases) {
  const failures = [];
  for (const [name, args, message] of cases) {
    try {
      engine[name](...args);
      failures.push(`${name} was allowed`);
    } catch (err) {
      if (err.constructor !== Error || err.message !== message) failures.push(`${name}: ${err.message}`);
    }
  }
  return failures;
}

const paths = {
  asynchronous: (engine, begin, until, ...limits) => engine.emuStartAsync(begin, until, ...limits),
  synchronous: async (engine, begin, until, ...limits) => engine.emuStart(begin, until, ...limits),
};

describe('on both paths', () => {
  for (const [path, run] of Object.entries(paths)) {
    it(`${path}: the guest waits at each interrupt and goes on with what the callback wrote`, LIMIT, async () => {
      const engine = handoverEngine();
      const seen = [];
      engine.hookAdd(HOOK.INTR, handoverCallback(engine, seen));
      await run(engine, BASE, HANDOVER_END);
      assert.deepEqual(seen, HANDOVER_SEEN);
      assert.deepEqual(handoverResult(engine), HANDOVER_RESULT);
      engine.close();
    });

    it(`${path}: the callback gets the interrupt number as a Number and this undefined`, LIMIT, async () => {
      const engine = handoverEngine();
      const calls = [];
      engine.hookAdd(HOOK.INTR, function interrupt(...args) { calls.push({ self: this, args }); });
      await run(engine, BASE, HANDOVER_END);
      assert.deepEqual(calls, [{ self: undefined, args: [128] }, { self: undefined, args: [3] }]);
      engine.close();
    });

    it(`${path}: guarded methods are refused inside the callback, the engine is usable again after`, LIMIT, async () => {
      const engine = handoverEngine();
      const objects = {
        hook: engine.hookAdd(HOOK.BLOCK, () => {}),
        context: engine.contextSave(),
        state: engine.stateSave(),
      };
      const failures = [];
      engine.hookAdd(HOOK.INTR, () => { failures.push(...checkRefused(engine, refusedInside(objects))); });
      await run(engine, BASE, HANDOVER_END);
      assert.deepEqual(failures, []);
      // Nothing the refused calls asked for happened.
      assert.deepEqual(engine.memRegions().map(({ begin, perms }) => [begin, perms]),
        [[0x1000n, PROT.ALL], [0x2000n, PROT.RW]]);
      engine.hookDel(objects.hook);
      engine.contextRestore(engine.contextSave());
      engine.close();
    });

    it(`${path}: reading and writing the engine is allowed inside the callback`, LIMIT, async () => {
      const engine = handoverEngine();
      const results = [];
      engine.hookAdd(HOOK.INTR, (intno) => {
        if (intno !== 0x80) return;
        results.push(
          engine.memRead(BASE, 2),
          engine.memRegions().length,
          engine.query(unicorn.QUERY.PAGE_SIZE),
          engine.ctlRead(0x84000001), // the page size
          engine.regReadBatch([X86_REG.RIP]),
        );
        engine.memMap(0x5000, 0x1000, PROT.READ);
        engine.regWriteBatch([X86_REG.EAX], [7]);
        engine.memWrite(DATA, Buffer.from([9]));
        engine.breakpointAdd(0x9000);
        engine.breakpointDel(0x9000);
      });
      await run(engine, BASE, HANDOVER_END);
      assert.deepEqual(results, [Buffer.from([0xcd, 0x80]), 2, 4096, 4096, [0x1002n]]);
      assert.deepEqual(engine.regReadBatch([X86_REG.EBX, X86_REG.ECX]), [7, 9]);
      assert.equal(engine.memRegions().length, 3);
      engine.close();
    });

    it(`${path}: emuStop inside the callback ends the run there`, LIMIT, async () => {
      const code = [
        0xcd, 0x80, //       int 0x80
        0x48, 0xff, 0xc0, // loop: inc rax
        0xeb, 0xfb, //       jmp loop
      ];
      const engine = x86Engine(code);
      engine.hookAdd(HOOK.INTR, () => { engine.emuStop(); });
      // Without the stop the run would end by its instruction count only.
      await run(engine, BASE, BASE + 0x100, 0, 2_000_000);
      assert.deepEqual(engine.regReadBatch([X86_REG.RAX, X86_REG.RIP]), [0n, 0x1002n]);
      engine.close();
    });

    it(`${path}: every one of many interrupts waits for its callback`, LIMIT, async () => {
      const code = [
        0xb9, 0xc8, 0x00, 0x00, 0x00, // mov ecx, 200
        0xcd, 0x80, //                   loop: int 0x80
        0xff, 0xc9, //                   dec ecx
        0x75, 0xfa, //                   jnz loop
      ];
      const engine = x86Engine(code);
      const counts = [];
      // Each callback adds one to RAX and records the guest's loop counter.
      engine.hookAdd(HOOK.INTR, () => {
        const [rax, ecx] = engine.regReadBatch([X86_REG.RAX, X86_REG.ECX]);
        counts.push(ecx);
        engine.regWrite(X86_REG.RAX, rax + 1n);
      });
      await run(engine, BASE, BASE + code.length);
      assert.equal(engine.regRead(X86_REG.RAX), 200n);
      assert.deepEqual(counts, Array.from({ length: 200 }, (_, i) => 200 - i));
      engine.close();
    });
  }
});

describe('asynchronous runs', () => {
  it('several engines wait at their interrupts at once without losing a wake-up', { timeout: 120000 }, async () => {
    const code = [
      0xb9, 0xc8, 0x00, 0x00, 0x00, // mov ecx, 200
      0xcd, 0x80, //                   loop: int 0x80
      0xff, 0xc9, //                   dec ecx
      0x75, 0xfa, //                   jnz loop
    ];
    const work = Array.from({ length: 6 }, async (_, index) => {
      const engine = x86Engine(code);
      let calls = 0;
      engine.hookAdd(HOOK.INTR, () => {
        calls += 1;
        engine.regWrite(X86_REG.RAX, engine.regRead(X86_REG.RAX) + 1n);
      });
      let blocks = 0;
      engine.hookAdd(HOOK.BLOCK, () => { blocks += 1; });
      for (let run = 1; run <= 5; run += 1) {
        await engine.emuStartAsync(BASE, BASE + code.length);
        assert.equal(engine.regRead(X86_REG.RAX), BigInt(200 * run), `engine ${index}`);
      }
      assert.equal(calls, 1000);
      assert.ok(blocks >= 5);
      engine.close();
    });
    await Promise.all(work);
  });

  it('a callback that throws lets the guest go on; the exception is uncaught', { timeout: 60000 }, async () => {
    const result = await runInChild(`
      const { HOOK, X86_REG } = unicorn;
      const engine = fixtures.x86Engine([
        0xcd, 0x80, //       int 0x80
        0x48, 0xff, 0xc0, // inc rax
        0xcd, 0x80, //       int 0x80
        0x48, 0xff, 0xc0, // inc rax
      ]);
      const thrown = [];
      const uncaught = [];
      process.on('uncaughtException', (err) => uncaught.push(err));
      engine.hookAdd(HOOK.INTR, () => {
        const err = new Error('interrupt ' + thrown.length);
        thrown.push(err);
        throw err;
      });
      engine.emuStartAsync(0x1000, 0x100a).then(() => {
        console.log(JSON.stringify({
          rax: String(engine.regRead(X86_REG.RAX)),
          thrown: thrown.length,
          same: uncaught.length === thrown.length && uncaught.every((err, i) => err === thrown[i]),
          messages: uncaught.map((err) => err.message),
        }));
        engine.close();
      });
    `, { timeoutMs: 30000 });
    assert.equal(result.signal, null, 'the guest did not resume');
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stdout), {
      rax: '2', thrown: 2, same: true, messages: ['interrupt 0', 'interrupt 1'],
    });
  });

  // The 'exit' event abandons every pending run and lets a guest held at an
  // interrupt go, even while its callback is still running. From then on the
  // emulator thread is back in the engine: the rest of the callback is
  // refused the engine until the run has returned (a read that works proves
  // it has), and the engine serves calls again once the run has ended.
  it('a callback that emits exit is refused the engine until its released guest has returned', { timeout: 60000 }, async () => {
    const result = await runInChild(`
      const { HOOK, X86_REG } = unicorn;
      const engine = fixtures.x86Engine([
        0xcd, 0x80, //       int 0x80
        0x48, 0xff, 0xc0, // inc rax
      ]);
      const read = () => {
        try {
          return String(engine.regRead(X86_REG.RAX));
        } catch (err) {
          return err.message;
        }
      };
      const seen = [];
      engine.hookAdd(HOOK.INTR, () => {
        process.emit('exit', 0);
        seen.push(read());
        while (read() !== '0');
      });
      engine.emuStartAsync(0x1000, 0x1005).then(() => {
        seen.push(read());
        console.log(JSON.stringify(seen));
        engine.close();
      });
    `, { timeoutMs: 30000 });
    assert.equal(result.signal, null, `hung: ${result.stdout} ${result.stderr}`);
    assert.equal(result.status, 0, result.stderr);
    const [inCallback, afterRun] = JSON.parse(result.stdout);
    // Refused while the guest may still run; the value once it has returned.
    assert.ok(['Cannot read registers while emulation is running', '0'].includes(inCallback), inCallback);
    // The run stopped at the interrupt: `inc rax` never ran.
    assert.equal(afterRun, '0');
  });

  // A Worker runs a guest that raises an interrupt and is terminated while
  // the interrupt waits for its callback: either the callback never got to
  // run (the Worker's thread is blocked), or it is running (and never
  // returns). The child process has a single worker-pool thread, so a run
  // left waiting would keep all later pool work from running.
  const terminations = [
    ['the callback is still queued', '() => {}', 'Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);'],
    ['the callback is running', '() => { for (;;); }', ''],
  ];
  for (const [label, callback, afterStart] of terminations) {
    it(`a Worker terminated while an interrupt waits and ${label} neither hangs nor crashes`, { timeout: 60000 }, async () => {
      const result = await runInChild(`
        process.env.UV_THREADPOOL_SIZE = '1';
        const { Worker } = require('node:worker_threads');
        const crypto = require('node:crypto');
        const source = \`
          const { workerData } = require('node:worker_threads');
          const { Unicorn, ARCH, MODE, PROT, HOOK } = require(workerData.modulePath);
          const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
          engine.memMap(0x1000, 0x1000, PROT.ALL);
          engine.memMapPtr(0x3000, Buffer.from(workerData.shared), PROT.RW);
          engine.memWrite(0x1000, Buffer.from([
            0xc6, 0x04, 0x25, 0x01, 0x30, 0x00, 0x00, 0x01, // mov byte ptr [0x3001], 1
            0xcd, 0x80, //                                    int 0x80
            0x90, //                                          nop
          ]));
          engine.hookAdd(HOOK.INTR, ${callback});
          engine.emuStartAsync(0x1000, 0x100b);
          ${afterStart}
        \`;
        (async () => {
          const shared = new SharedArrayBuffer(0x1000);
          const flags = new Uint8Array(shared);
          const worker = new Worker(source, {
            eval: true,
            workerData: { shared, modulePath: require.resolve(${JSON.stringify(require.resolve('..'))}) },
          });
          const exited = new Promise((resolve) => worker.on('exit', resolve));
          worker.on('error', (err) => console.log('worker error', err.message));
          while (Atomics.load(flags, 1) === 0) await new Promise((r) => setTimeout(r, 1));
          await new Promise((r) => setTimeout(r, 50)); // let the interrupt arrive
          await worker.terminate();
          await exited;
          // The pool thread the run used must be free again.
          await new Promise((resolve, reject) => {
            crypto.pbkdf2('secret', 'salt', 1, 8, 'sha256', (err) => (err ? reject(err) : resolve()));
          });
          const engine = fixtures.x86Engine([0x48, 0xff, 0xc0]); // inc rax
          await engine.emuStartAsync(0x1000, 0x1003);
          console.log('done', String(engine.regRead(unicorn.X86_REG.RAX)));
          engine.close();
        })();
      `, { timeoutMs: 30000 });
      assert.equal(result.signal, null, `hung: ${result.stdout} ${result.stderr}`);
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, 'done 1\n');
    });
  }
});

describe('synchronous runs', () => {
  it('the callback is called during the run, before emuStart returns', () => {
    const engine = handoverEngine();
    const order = [];
    engine.hookAdd(HOOK.INTR, (intno) => { order.push(intno); });
    engine.emuStart(BASE, HANDOVER_END);
    order.push('returned');
    assert.deepEqual(order, [128, 3, 'returned']);
    engine.close();
  });

  it('a nested emuStart inside the callback is refused', () => {
    const engine = handoverEngine();
    const failures = [];
    engine.hookAdd(HOOK.INTR, () => {
      failures.push(...checkRefused(engine, [
        ['emuStart', [BASE, HANDOVER_END], 'Emulation is already running'],
        ['emuStart', [], 'Emulation is already running'],
      ]));
    });
    engine.emuStart(BASE, HANDOVER_END);
    assert.deepEqual(failures, []);
    assert.deepEqual(handoverResult(engine), [0, 0, 0, BigInt(HANDOVER_END)]);
    engine.close();
  });

  // Values a callback may throw; emuStart throws the very same value.
  const thrownValues = [
    ['an Error', () => new Error('from the interrupt')],
    ['a TypeError', () => new TypeError('typed')],
    ['a string', () => 'plain string'],
    ['a number', () => 42],
    ['an object', () => ({ reason: 'object' })],
    ['null', () => null],
    ['undefined', () => undefined],
  ];
  for (const [label, make] of thrownValues) {
    it(`a callback throwing ${label} stops the run and emuStart throws that value`, () => {
      const code = [
        0xcd, 0x80, //       int 0x80
        0x48, 0xff, 0xc0, // inc rax
        0x48, 0xff, 0xc0, // inc rax
      ];
      const engine = x86Engine(code);
      const value = make();
      let calls = 0;
      engine.hookAdd(HOOK.INTR, () => { calls += 1; throw value; });
      let caught = 'nothing';
      try {
        engine.emuStart(BASE, BASE + code.length);
      } catch (err) {
        caught = err;
      }
      assert.equal(caught, value);
      assert.equal(calls, 1);
      assert.deepEqual(engine.regReadBatch([X86_REG.RAX, X86_REG.RIP]), [0n, 0x1002n]);
      // The engine is not left running: it runs on and closes.
      engine.emuStart(0x1002, BASE + code.length);
      assert.equal(engine.regRead(X86_REG.RAX), 2n);
      engine.close();
    });
  }

  it('a thrown exception is not reported again as uncaught', { timeout: 60000 }, async () => {
    const result = await runInChild(`
      const { HOOK } = unicorn;
      const engine = fixtures.x86Engine([0xcd, 0x80, 0x90]); // int 0x80; nop
      process.on('uncaughtException', (err) => console.log('uncaught', err.message));
      engine.hookAdd(HOOK.INTR, () => { throw new Error('thrown'); });
      try {
        engine.emuStart(0x1000, 0x1003);
      } catch (err) {
        console.log('caught', err.message);
      }
      setTimeout(() => engine.close(), 100);
    `, { timeoutMs: 30000 });
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stdout, 'caught thrown\n');
  });
});
