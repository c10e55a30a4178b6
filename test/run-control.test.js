'use strict';

// The run controller: which hook is a run's control point, stops that carry
// their reason (a stop whose work was done already never ends the run), why
// a run ended (stopReason), and the lifecycle of runs against the
// environment: exits, Worker terminations and the runtime's own thread pool.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const os = require('node:os');
const fs = require('node:fs');
const dns = require('node:dns');
const { setTimeout: sleep } = require('node:timers/promises');
const { unicorn, x86Engine } = require('./helpers/engine');
const { runInChild } = require('./helpers/child');
const { SPIN, track, waitUntil } = require('./helpers/waiting');
const testing = require('./helpers/testing');

const { HOOK, X86_REG } = unicorn;
const root = path.join(__dirname, '..');

describe('the control point of a run', () => {
  const none = {
    asynchronous: false, counted: false, perInstructionHooks: false, wholeSpaceCodeHook: false,
    wholeSpaceTraceRing: false, wholeSpaceCoverage: false, breakpoints: false, inlineCallbacks: false,
    resumableArch: true, pollEnvironment: false,
  };
  const sync = none;
  const async = { ...none, asynchronous: true };
  const worker = { ...none, pollEnvironment: true };
  // [shape, control point, breakpoint hook, run block hook, resumable]
  const cases = [
    [sync, 'none', false, false, true],
    [{ ...sync, counted: true }, 'none', false, false, false],
    [{ ...sync, breakpoints: true }, 'breakpointHook', true, false, true],
    [{ ...sync, perInstructionHooks: true, wholeSpaceCodeHook: true }, 'none', false, false, true],
    // A callback during the run may move the program counter, after which
    // the library drops the stops asked for until it has resumed: the
    // control point makes them again...
    [{ ...sync, inlineCallbacks: true }, 'runBlockHook', false, true, true],
    // ...and where a stop cannot be resumed, a breakpoint they add needs the hook from the start.
    [{ ...sync, inlineCallbacks: true, resumableArch: false }, 'breakpointHook', true, false, false],
    [{ ...sync, inlineCallbacks: true, counted: true }, 'breakpointHook', true, false, false],
    [worker, 'runBlockHook', false, true, true],
    [{ ...worker, perInstructionHooks: true, wholeSpaceCodeHook: true }, 'codeHook', false, false, true],
    [{ ...worker, counted: true }, 'breakpointHook', true, false, false],
    [async, 'runBlockHook', false, true, true],
    [{ ...async, perInstructionHooks: true, wholeSpaceCodeHook: true }, 'codeHook', false, false, true],
    // A code hook over a range misses instructions: stops land between
    // instructions all the same, at the breakpoint hook.
    [{ ...async, perInstructionHooks: true }, 'breakpointHook', true, false, true],
    [{ ...async, perInstructionHooks: true, wholeSpaceTraceRing: true }, 'traceRing', false, false, true],
    [{ ...async, perInstructionHooks: true, wholeSpaceCodeHook: true, wholeSpaceTraceRing: true }, 'traceRing', false, false, true],
    [{ ...async, counted: true }, 'breakpointHook', true, false, false],
    [{ ...async, resumableArch: false }, 'breakpointHook', true, false, false],
    [{ ...async, breakpoints: true, perInstructionHooks: true, wholeSpaceCodeHook: true }, 'breakpointHook', true, false, true],
    [{ ...async, inlineCallbacks: true }, 'runBlockHook', false, true, true],
    // A coverage map over every address is a block hook before every block.
    [{ ...async, wholeSpaceCoverage: true }, 'coverageMap', false, false, true],
    [{ ...worker, wholeSpaceCoverage: true }, 'coverageMap', false, false, true],
    [{ ...sync, wholeSpaceCoverage: true }, 'none', false, false, true],
    [{ ...async, wholeSpaceCoverage: true, perInstructionHooks: true }, 'breakpointHook', true, false, true],
    [{ ...async, wholeSpaceCoverage: true, wholeSpaceCodeHook: true, perInstructionHooks: true }, 'codeHook', false, false, true],
  ];

  it('follows from the shape of the run', () => {
    for (const [shape, controlPoint, breakpointHook, runBlockHook, resumable] of cases) {
      const set = Object.keys(shape).filter((key) => shape[key] !== none[key]).join(', ') || 'nothing';
      const label = `${shape.asynchronous ? 'async' : 'sync'} (${set})`;
      assert.deepEqual(testing.planRun(shape), { controlPoint, breakpointHook, runBlockHook, resumable }, label);
    }
  });
});

describe('stops carry their reason', () => {
  // breakpointAdd asks for the breakpoint hook's installation after its lock
  // is released; if the emulator thread has served an earlier request of the
  // same burst meanwhile (installing the hook), the late request finds its
  // work done. Held here: the emulator thread before it serves (so that the
  // second breakpointAdd still finds the hook missing), and the second
  // breakpointAdd before it asks (so that its request comes after the hook
  // went in).
  const shapes = [
    ['with no hook (the run block hook is the control point)', () => {}],
    ['with a code hook as the control point', (engine) => engine.hookAdd(HOOK.CODE, () => {})],
    ['with a trace ring as the control point', (engine) => {
      const ring = new SharedArrayBuffer(64 + 32 * 16);
      engine.hookAddSAB(HOOK.CODE, ring, 32, 16, []);
    }],
  ];
  for (const [label, prepare] of shapes) {
    it(`a request served before it arrives does not end the run, ${label}`, { timeout: 30000 }, async () => {
      const engine = x86Engine(SPIN); // 0x1000  jmp $
      prepare(engine);
      testing.pauseAt('run.beforeServingInstall', 1, 40);
      testing.pauseAt('breakpointAdd.beforeInstallStop', 2, 120);
      try {
        const run = track(engine.emuStartAsync(0x1000, 0x2000));
        for (let i = 0; i < 10; i++) engine.breakpointAdd(0x5000 + i); // never reached
        // Both requests reached their point: the window was open.
        assert.equal(testing.calls('breakpointAdd.beforeInstallStop'), 2);
        await sleep(200);
        assert.equal(run.settled, false, 'the run ended by itself');
        assert.ok(testing.calls('run.beforeServingInstall') >= 2, 'the late request was not served as a stop');
        engine.emuStop();
        await run.promise;
        assert.deepEqual(engine.stopReason, { kind: 'emuStop' });
      } finally {
        testing.pauseAt();
        engine.close();
      }
    });
  }

  it('a breakpoint added before the run thread took the run is installed at its start', { timeout: 30000 }, async () => {
    const engine = x86Engine([
      0x48, 0xff, 0xc0, // 0x1000  inc rax
      0xeb, 0xfb,       // 0x1003  jmp 0x1000
    ]);
    testing.pauseAt('runThread.beforeRun', 1, 50);
    try {
      const run = engine.emuStartAsync(0x1000, 0x2000);
      engine.breakpointAdd(0x1003);
      await run;
      assert.deepEqual(engine.stopReason, { kind: 'breakpoint', address: 0x1003n });
      assert.equal(engine.regRead(X86_REG.RAX), 1n);
    } finally {
      testing.pauseAt();
      engine.close();
    }
  });
});

describe('stopReason', () => {
  // 0x1000  inc rax ; 0x1003 inc rax ; 0x1006 hlt ; 0x1007 jmp $ ; 0x1009 int 0x80 ; 0x100b jmp $
  const CODE = [0x48, 0xff, 0xc0, 0x48, 0xff, 0xc0, 0xf4, 0xeb, 0xfe, 0xcd, 0x80, 0xeb, 0xfe];

  // [label, prepare(engine) => [begin, until, timeout, count], expected reason]
  const cases = [
    ['until', () => [0x1000, 0x1006], { kind: 'until', address: 0x1006n }],
    ['count', () => [0x1000, 0x1006, 0, 1], { kind: 'count', address: 0x1003n }],
    ['halt', () => [0x1000, 0x2000], { kind: 'halt', address: 0x1007n }],
    ['timeLimit', () => [0x1007, 0x2000, 2000], { kind: 'timeLimit' }],
    ['breakpoint', (engine) => { engine.breakpointAdd(0x1003); return [0x1000, 0x2000]; },
      { kind: 'breakpoint', address: 0x1003n }],
    ['fault', () => [0x5000, 0x6000], { kind: 'fault', error: unicorn.ERR.UC_ERR_FETCH_UNMAPPED }],
    ['emuStop from an interrupt callback', (engine) => {
      engine.hookAdd(HOOK.INTR, () => engine.emuStop());
      return [0x1009, 0x2000];
    }, { kind: 'emuStop' }],
  ];

  for (const [label, prepare, expected] of cases) {
    for (const kind of ['emuStart', 'emuStartAsync']) {
      it(`${label}, ${kind}`, { timeout: 30000 }, async () => {
        const engine = x86Engine(CODE);
        assert.equal(engine.stopReason, null);
        const args = prepare(engine);
        if (kind === 'emuStart') {
          try {
            engine.emuStart(...args);
          } catch {
            // the fault's run throws; its reason stays
          }
        } else {
          await engine.emuStartAsync(...args).catch(() => {});
        }
        assert.deepEqual(engine.stopReason, expected);
        assert.notEqual(engine.stopReason, engine.stopReason, 'a fresh object each time');
        engine.close();
      });
    }
  }

  it('emuStop from a timer, and null while a run is under way', { timeout: 30000 }, async () => {
    const engine = x86Engine(CODE);
    let inside;
    engine.hookAdd(HOOK.INTR, () => { inside = engine.stopReason; });
    engine.emuStart(0x1009, 0x100b); // int 0x80, then the until address
    assert.equal(inside, null);
    assert.deepEqual(engine.stopReason, { kind: 'until', address: 0x100bn });
    const run = engine.emuStartAsync(0x1007, 0x2000);
    assert.equal(engine.stopReason, null);
    setTimeout(() => engine.emuStop(), 20);
    await run;
    assert.deepEqual(engine.stopReason, { kind: 'emuStop' });
    engine.close();
  });

  it('exception: a callback of emuStart threw', () => {
    const engine = x86Engine(CODE);
    const thrown = new Error('from the callback');
    engine.hookAdd(HOOK.INTR, () => { throw thrown; });
    assert.throws(() => engine.emuStart(0x1009, 0x2000), (err) => err === thrown);
    assert.deepEqual(engine.stopReason, { kind: 'exception' });
    engine.close();
  });

  it('abandoned: the run of an exiting process', { timeout: 30000 }, async () => {
    const child = await runInChild(`
      const e = fixtures.x86Engine([0xeb, 0xfe]); // jmp $
      e.emuStartAsync(0x1000, 0x2000);
      process.on('exit', () => console.log(JSON.stringify(e.stopReason)));
      setTimeout(() => process.exit(0), 50);
    `);
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout.trim(), '{"kind":"abandoned"}');
  });
});

describe('runs and the life of their environment', () => {
  it('an asynchronous run started while the process exits is refused, and the process exits', { timeout: 60000 }, async () => {
    for (const ending of ['process.exit(0)', '/* the event loop runs dry */']) {
      const child = await runInChild(`
        const e = fixtures.x86Engine([0xeb, 0xfe]); // jmp $
        process.on('exit', () => {
          try {
            e.emuStartAsync(0x1000, 0x2000);
            console.log('started');
          } catch (err) {
            console.log(err.message);
          }
        });
        setTimeout(() => { ${ending} }, 10);
      `, { timeoutMs: 15000 });
      assert.equal(child.signal, null, `${ending}: the process hung`);
      assert.equal(child.status, 0, child.stderr);
      assert.equal(child.stdout.trim(), 'Cannot start emulation while the environment is exiting', ending);
    }
  });

  // A Worker whose synchronous run never ends by itself; terminate() must end it.
  const syncRuns = [
    ['jmp $', ''],
    ['jmp $ with a code hook', 'e.hookAdd(unicorn.HOOK.CODE, () => {});'],
    ['jmp $ with a breakpoint elsewhere', 'e.breakpointAdd(0x1800);'],
    ['jmp $ counted', '', ', 0, 0x7fffffff'],
  ];
  for (const [label, prepare, limits = ''] of syncRuns) {
    it(`worker.terminate() ends a synchronous run of the Worker: ${label}`, { timeout: 60000 }, async () => {
      const child = await runInChild(`
        const { Worker } = require('node:worker_threads');
        const worker = new Worker(\`
          const unicorn = require(${JSON.stringify(root)});
          const e = new unicorn.Unicorn(unicorn.ARCH.X86, unicorn.MODE.MODE_64);
          e.memMap(0x1000, 0x1000, unicorn.PROT.ALL);
          e.memWrite(0x1000, Buffer.from([0xeb, 0xfe])); // jmp $
          ${prepare}
          require('node:worker_threads').parentPort.postMessage('running');
          e.emuStart(0x1000, 0x2000${limits});
        \`, { eval: true });
        worker.on('message', () => setTimeout(async () => {
          await worker.terminate();
          console.log('terminated');
        }, 50));
      `, { timeoutMs: 30000 });
      assert.equal(child.signal, null, 'the process hung');
      assert.equal(child.status, 0, child.stderr);
      assert.equal(child.stdout.trim(), 'terminated');
    });
  }

  // The thread of a run that has settled may still be posting the signal of
  // its end: held there, the engine is closed and collected, or the next
  // run starts and its Worker is terminated. Both must wait for every run
  // thread of the engine, not only the last one.
  const lateThreads = [
    ['an engine closed and collected', `
      await (async () => {
        const e = fixtures.x86Engine([0x48, 0xff, 0xc0]); // inc rax
        await e.emuStartAsync(0x1000, 0x1003);
        e.close();
      })();
    `, ''],
    ['the next run, and its Worker terminated', '', `
      const e = new unicorn.Unicorn(unicorn.ARCH.X86, unicorn.MODE.MODE_64);
      e.memMap(0x1000, 0x1000, unicorn.PROT.ALL);
      e.memWrite(0x1000, Buffer.from([0x48, 0xff, 0xc0, 0xeb, 0xfe])); // inc rax ; jmp $
      (async () => {
        await e.emuStartAsync(0x1000, 0x1003);
        e.emuStartAsync(0x1003, 0x2000); // endless
        require('node:worker_threads').parentPort.postMessage('running');
      })();
    `],
  ];
  for (const [label, mainBody, workerBody] of lateThreads) {
    it(`a run thread that has not left yet is waited for: ${label}`, { timeout: 60000 }, async () => {
      const child = await runInChild(`
        const testing = require(${JSON.stringify(path.join(__dirname, 'helpers', 'testing.js'))});
        testing.pauseAt('runThread.beforeLeaving', 1, 300);
        (async () => {
          ${mainBody}
          if (${JSON.stringify(workerBody)}) {
            const { Worker } = require('node:worker_threads');
            const worker = new Worker(${JSON.stringify(`const unicorn = require(${JSON.stringify(root)});`)} + ${JSON.stringify(workerBody)}, { eval: true });
            await new Promise((resolve) => worker.once('message', resolve));
            // The first run's thread has left by now; the second run's has not.
            await new Promise((resolve) => setTimeout(resolve, 500));
            await worker.terminate();
          }
          for (let i = 0; i < 5; i++) global.gc();
          await new Promise((resolve) => setTimeout(resolve, 400));
          console.log('done');
        })();
      `, { execArgv: ['--expose-gc'], timeoutMs: 30000 });
      assert.equal(child.signal, null, child.stderr);
      assert.equal(child.status, 0, child.stderr);
      assert.equal(child.stdout.trim(), 'done');
    });
  }

  it('run threads left idle for their lifetime (10 s) end, and later runs start new ones', { timeout: 60000 }, async () => {
    // Endless runs, so that each holds its thread until it is stopped: a
    // thread of a run that has ended may take the next run.
    const child = await runInChild(`
      const tasks = () => require('node:fs').readdirSync('/proc/self/task').length;
      const before = tasks();
      const engines = Array.from({ length: 4 }, () => fixtures.x86Engine([0xeb, 0xfe])); // 0x1000  jmp $
      const runAll = async () => {
        const runs = engines.map((engine) => engine.emuStartAsync(0x1000, 0x2000));
        const threads = tasks() - before;
        engines.forEach((engine) => engine.emuStop());
        await Promise.all(runs);
        return threads;
      };
      (async () => {
        const started = await runAll();
        await new Promise((resolve) => setTimeout(resolve, 11000));
        const left = tasks() - before;
        const restarted = await runAll();
        const reasons = engines.map((engine) => engine.stopReason.kind);
        engines.forEach((engine) => engine.close());
        console.log(JSON.stringify({ started, left, restarted, reasons }));
      })();
    `, { timeoutMs: 40000 });
    assert.equal(child.signal, null, child.stderr);
    assert.equal(child.status, 0, child.stderr);
    assert.deepEqual(JSON.parse(child.stdout), { started: 4, left: 0, restarted: 4, reasons: Array(4).fill('emuStop') });
  });

  // A Worker torn down while its run has a trace ring with a callback (whose
  // queue carries the run's end marker): nothing of the run is left behind
  // (under scripts/sanitize.sh, LeakSanitizer checks the child's exit).
  const teardowns = [
    ['terminate()', '', 'worker.terminate()'],
    ['terminate() while the guest waits in an interrupt callback', `
      e.hookAdd(unicorn.HOOK.INTR, () => { parentPort.postMessage('parked'); Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0); });
    `, 'worker.terminate()'],
    ['process.exit() from a callback', `
      e.hookAdd(unicorn.HOOK.INTR, () => process.exit(0));
    `, null],
    ['an uncaught exception of a callback', `
      e.hookAdd(unicorn.HOOK.INTR, () => { throw new Error('thrown on purpose'); });
    `, null],
  ];
  for (const [label, hooks, stop] of teardowns) {
    it(`a Worker torn down during a run with a trace ring's callback: ${label}`, { timeout: 60000 }, async () => {
      const child = await runInChild(`
        const { Worker } = require('node:worker_threads');
        const worker = new Worker(\`
          const { parentPort } = require('node:worker_threads');
          const unicorn = require(${JSON.stringify(root)});
          const e = new unicorn.Unicorn(unicorn.ARCH.X86, unicorn.MODE.MODE_64);
          e.memMap(0x1000, 0x1000, unicorn.PROT.ALL);
          // 0x1000 jmp 0x1004 ; 0x1002 (nothing) ; 0x1004 int 0x80 ; 0x1006 jmp 0x1000
          e.memWrite(0x1000, Buffer.from([0xeb, 0x02, 0x90, 0x90, 0xcd, 0x80, 0xeb, 0xf8]));
          e.hookAddSAB(unicorn.HOOK.CODE, new SharedArrayBuffer(64 + 32 * 64), 32, 64, [0x1000n], () => {});
          \${${JSON.stringify(hooks)}}
          e.emuStartAsync(0x1000, 0x2000);
          parentPort.postMessage('running');
        \`, { eval: true });
        worker.on('error', () => {});
        worker.on('exit', (code) => console.log('exit'));
        worker.once('message', () => setTimeout(() => { ${stop ?? ''} }, 50));
      `, { timeoutMs: 30000 });
      assert.equal(child.signal, null, child.stderr);
      assert.equal(child.status, 0, child.stderr);
      assert.equal(child.stdout.trim(), 'exit');
    });
  }

  it('endless asynchronous runs leave the runtime\'s thread pool to file system and DNS work', { timeout: 60000 }, async () => {
    const count = Math.max(os.availableParallelism(), 5);
    const engines = Array.from({ length: count }, () => x86Engine(SPIN));
    const runs = engines.map((engine) => track(engine.emuStartAsync(0x1000, 0x2000)));
    try {
      const [file, address] = await Promise.all([
        fs.promises.readFile(__filename, 'utf8'),
        dns.promises.lookup('localhost'),
      ]);
      assert.match(file, /thread pool/);
      assert.equal(typeof address.address, 'string');
      // A short run of another engine does not wait for them either.
      const other = x86Engine([0x48, 0xff, 0xc0]); // inc rax
      await other.emuStartAsync(0x1000, 0x1003);
      assert.equal(other.regRead(X86_REG.RAX), 1n);
      other.close();
      assert.ok(runs.every((run) => !run.settled), 'the endless runs are still pending');
    } finally {
      for (const engine of engines) engine.emuStop();
      await Promise.all(runs.map((run) => run.promise));
      await waitUntil(() => runs.every((run) => run.settled), 'the runs to settle');
      for (const engine of engines) engine.close();
    }
  });
});
