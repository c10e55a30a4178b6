'use strict';

// Concurrency stress: several engines running asynchronously at once while
// timers stop them and add and remove breakpoints at random, interrupt
// callbacks change registers and a Worker drains their trace rings; the
// module in several Workers at once; Workers terminated while their guests
// wait for an interrupt callback; and the process ending by itself once its
// engines are closed. Random choices come from a seeded generator (see
// helpers/random.js); every failure message names the seed.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { setTimeout: sleep } = require('node:timers/promises');
const { unicorn, x86Engine, BASE } = require('./helpers/engine');
const { runInChild } = require('./helpers/child');
const { Random, testSeed } = require('./helpers/random');
const { TraceRing } = require('../trace');

const { HOOK, X86_REG } = unicorn;

const SEED = testSeed();
const MODULE_PATH = path.join(__dirname, '..');
const TRACE_PATH = path.join(__dirname, '..', 'trace.js');

// Counts ECX down from n; each round raises int 0x80, whose callback puts
// 3 * RAX into RDX, and adds RDX to RSI. A whole run leaves RAX = n,
// RSI = 3n(n + 1)/2, ECX = 0. 1 + 5n instructions in 2n blocks.
function interruptLoop(n) {
  return [
    0xb9, n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, n >>> 24, // 0x1000 mov ecx, n
    0x48, 0xff, 0xc0, //                                          0x1005 loop: inc rax
    0xcd, 0x80, //                                                0x1008 int 0x80
    0x48, 0x01, 0xd6, //                                          0x100a add rsi, rdx
    0xff, 0xc9, //                                                0x100d dec ecx
    0x75, 0xf4, //                                                0x100f jnz loop
  ];
}
const LOOP_END = BASE + 0x11;
const INSTRUCTION_STARTS = [0x1000, 0x1005, 0x1008, 0x100a, 0x100d, 0x100f];
const LOOP_INSTRUCTIONS = INSTRUCTION_STARTS.slice(1);
const instructionsOf = (n) => 1 + 5 * n;
const blocksOf = (n) => 2 * n;
const sumOf = (n) => (3n * BigInt(n) * BigInt(n + 1)) / 2n;

// A run that stopping fails to end still ends, long after the test's limit.
const BACKSTOP_US = 300_000_000;

// Drains the rings it is given in a loop (sleeping a millisecond whenever
// they are all empty) until flag[0] becomes 1, drains once more and posts
// every sequence number it read, ring by ring, with the drop counts.
const RING_READER = `
  'use strict';
  const { parentPort, workerData } = require('node:worker_threads');
  const { TraceRing } = require(workerData.tracePath);
  const rings = workerData.buffers.map((buffer) => TraceRing.from(buffer));
  const flag = new Int32Array(workerData.flag);
  const sequences = rings.map(() => []);
  const drainAll = () => {
    let drained = 0;
    rings.forEach((ring, i) => {
      drained += ring.drainEach((sequence) => { sequences[i].push(Number(sequence)); });
    });
    return drained;
  };
  parentPort.postMessage('ready');
  while (Atomics.load(flag, 0) === 0) {
    if (drainAll() === 0) Atomics.wait(flag, 0, 0, 1);
  }
  drainAll();
  parentPort.postMessage({
    sequences,
    dropped: rings.map((ring) => ring.dropped),
    pending: rings.map((ring) => ring.pending),
  });
`;

function startReader(buffers) {
  const flag = new SharedArrayBuffer(4);
  const worker = new Worker(RING_READER, { eval: true, workerData: { tracePath: TRACE_PATH, buffers, flag } });
  const failed = new Promise((resolve, reject) => {
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`the ring reader exited (${code}) without a report`)));
  });
  failed.catch(() => {});
  const nextMessage = () => Promise.race([new Promise((resolve) => worker.once('message', resolve)), failed]);
  const ready = nextMessage();
  return {
    ready,
    async finish() {
      const report = nextMessage();
      const words = new Int32Array(flag);
      Atomics.store(words, 0, 1);
      Atomics.notify(words, 0);
      return report;
    },
    terminate: () => worker.terminate(),
  };
}

// Every number in `list` is larger than the one before it.
function increasing(list) {
  for (let i = 1; i < list.length; i += 1) if (list[i] <= list[i - 1]) return false;
  return true;
}

describe('engines running asynchronously at once', () => {
  const ENGINES = 5;
  const ROUNDS = 3000;
  // The rings of all but the last engine hold a whole run; the last one's is
  // so small that its Worker cannot keep up and it drops events.
  const RING_SLOTS = [16384, 16384, 16384, 16384, 64];
  // Random actions per engine; the runs go on undisturbed afterwards.
  const MAX_ACTIONS = 150;

  // One engine with code, block and interrupt hooks and a trace ring, the
  // record of what its hooks saw, and a generator of its own.
  function setUp(index, random) {
    const engine = x86Engine(interruptLoop(ROUNDS));
    const ring = new TraceRing({ slotCount: RING_SLOTS[index] });
    const seen = {
      codeSequences: [], codeFaults: [], blocks: 0, blockFaults: [], interrupts: 0, interruptFaults: [],
      runs: 0, stops: 0, stopsInCallbacks: 0, breakpointsAdded: 0, breakpointsDeleted: 0, actions: 0,
    };
    engine.hookAdd(HOOK.CODE, (address, size, sequence) => {
      seen.codeSequences.push(Number(sequence));
      if (!INSTRUCTION_STARTS.includes(Number(address)) && seen.codeFaults.length < 5) seen.codeFaults.push(String(address));
    });
    engine.hookAdd(HOOK.BLOCK, (address) => {
      seen.blocks += 1;
      if (!INSTRUCTION_STARTS.includes(Number(address)) && seen.blockFaults.length < 5) seen.blockFaults.push(String(address));
    });
    engine.hookAdd(HOOK.INTR, (intno) => {
      seen.interrupts += 1;
      const rax = engine.regRead(X86_REG.RAX);
      if ((intno !== 0x80 || rax !== BigInt(seen.interrupts)) && seen.interruptFaults.length < 5) {
        seen.interruptFaults.push(`${intno} ${rax} at ${seen.interrupts}`);
      }
      engine.regWrite(X86_REG.RDX, rax * 3n);
      if (seen.actions < MAX_ACTIONS && random.next() < 0.01) {
        seen.stopsInCallbacks += 1;
        engine.emuStop();
      }
    });
    ring.attach(engine);
    return { engine, ring, seen };
  }

  // Runs the guest to its end, resuming wherever a stop or a breakpoint left
  // it. A run that starts at a breakpoint stops at once: it is deleted first.
  async function drive({ engine, seen }) {
    let begin = BASE;
    for (;;) {
      engine.breakpointDel(begin);
      seen.runs += 1;
      await engine.emuStartAsync(begin, LOOP_END, BACKSTOP_US);
      const rip = Number(engine.regRead(X86_REG.RIP));
      if (rip === LOOP_END) return;
      begin = rip;
    }
  }

  // Timers that stop the engine and add and remove breakpoints at random.
  async function disturb({ engine, seen }, random, isDone) {
    while (!isDone() && seen.actions < MAX_ACTIONS) {
      await sleep(random.int(0, 3));
      if (isDone()) return;
      const action = random.next();
      if (action < 0.4) {
        seen.stops += 1;
        engine.emuStop();
      } else if (action < 0.7) {
        seen.breakpointsAdded += 1;
        engine.breakpointAdd(random.pick(LOOP_INSTRUCTIONS));
      } else {
        seen.breakpointsDeleted += 1;
        engine.breakpointDel(random.pick(LOOP_INSTRUCTIONS));
      }
      seen.actions += 1;
    }
  }

  it(`all settle with exact results and every trace event accounted for (seed ${SEED})`, { timeout: 180000 }, async () => {
    const random = new Random(SEED);
    const setups = Array.from({ length: ENGINES }, (_, i) => setUp(i, random.fork(i)));
    const reader = startReader(setups.map((s) => s.ring.buffer));
    try {
      assert.equal(await reader.ready, 'ready');
      const work = setups.map(async (setup, i) => {
        let done = false;
        const disturbing = disturb(setup, random.fork(100 + i), () => done);
        try {
          await drive(setup);
        } finally {
          done = true;
          await disturbing;
        }
      });
      await Promise.all(work);
      const report = await reader.finish();

      setups.forEach(({ engine, seen }, i) => {
        const where = `engine ${i}, seed ${SEED}`;
        assert.deepEqual([seen.codeFaults, seen.blockFaults, seen.interruptFaults], [[], [], []], where);
        // Every interrupt was served once, in order, and the guest used
        // what each callback wrote.
        assert.equal(seen.interrupts, ROUNDS, where);
        assert.deepEqual(engine.regReadBatch([X86_REG.RAX, X86_REG.RSI, X86_REG.ECX, X86_REG.RIP]),
          [BigInt(ROUNDS), sumOf(ROUNDS), 0, BigInt(LOOP_END)], where);

        // Code events and ring slots share one sequence counter: together
        // with the ring's drops they use every number from 0 up, each once.
        const ringSequences = report.sequences[i];
        const dropped = report.dropped[i];
        assert.equal(report.pending[i], 0, where);
        assert.ok(increasing(seen.codeSequences), `code sequences out of order, ${where}`);
        assert.ok(increasing(ringSequences), `ring sequences out of order, ${where}`);
        const used = seen.codeSequences.length + ringSequences.length + dropped;
        const all = new Set([...seen.codeSequences, ...ringSequences]);
        assert.equal(all.size, seen.codeSequences.length + ringSequences.length, `a sequence number twice, ${where}`);
        for (const sequence of all) assert.ok(sequence < used, `sequence ${sequence} of ${used} used, ${where}`);
        if (RING_SLOTS[i] > instructionsOf(ROUNDS) + seen.runs) assert.equal(dropped, 0, where);

        // Each instruction was reported by the code hook and the ring. A
        // stop reports the instruction it stops before at most once per
        // hook, and a resumed block is reported again.
        const interruptions = seen.runs - 1;
        assert.ok(used >= 2 * instructionsOf(ROUNDS), `${used} code events, ${where}`);
        assert.ok(used <= 2 * (instructionsOf(ROUNDS) + interruptions), `${used} code events, ${interruptions} stops, ${where}`);
        assert.ok(seen.blocks >= blocksOf(ROUNDS), `${seen.blocks} blocks, ${where}`);
        assert.ok(seen.blocks <= blocksOf(ROUNDS) + 2 * interruptions, `${seen.blocks} blocks, ${interruptions} stops, ${where}`);
      });
      const stopped = setups.filter(({ seen }) => seen.runs > 1).length;
      assert.ok(stopped > 0, 'no run was ever stopped');
    } finally {
      await reader.terminate();
      for (const { engine } of setups) engine.close();
    }
  });
});

describe('a run stopped before its thread begins it', () => {
  // The run thread is held at its testing point before it begins the run,
  // and emuStop reaches the run there. It begins nothing, and leaves the
  // program counter at its begin address (not where the engine's previous
  // run ended), so that resuming from there runs what it did not.
  // [mode, PC register]
  const cases = [
    ['MODE_64', 'RIP'],
    ['MODE_32', 'EIP'],
  ];
  for (const [mode, pc] of cases) {
    it(`${mode}: the stopped run leaves ${pc} at its begin address`, { timeout: 60000 }, async () => {
      const result = await runInChild(`
        const testing = require(${JSON.stringify(require.resolve('./helpers/testing'))});
        const { X86_REG, MODE } = unicorn;
        (async () => {
          const engine = fixtures.x86Engine([
            0x90, 0x90, 0x90, //       0x1000 nop; nop; nop
            0x83, 0xc3, 0x05, //       0x1003 add ebx, 5
            0x83, 0xc3, 0x07, //       0x1006 add ebx, 7
          ], { mode: MODE.${mode} });
          engine.emuStart(0x1000, 0x1003);
          testing.pauseAt('runThread.beforeRun', 1, 300);
          const queued = engine.emuStartAsync(0x1006, 0x1009);
          engine.emuStop();
          await queued;
          const held = testing.calls('runThread.beforeRun'); // the run waited there
          testing.pauseAt();
          const stoppedAt = engine.regRead(X86_REG.${pc});
          const untouched = engine.regRead(X86_REG.EBX);
          await engine.emuStartAsync(Number(stoppedAt), 0x1009);
          console.log(JSON.stringify([String(stoppedAt), untouched, engine.regRead(X86_REG.EBX), String(engine.regRead(X86_REG.${pc})), held]));
          engine.close();
        })();
      `, { timeoutMs: 30000 });
      assert.equal(result.signal, null, `hung: ${result.stdout} ${result.stderr}`);
      assert.equal(result.status, 0, result.stderr);
      assert.deepEqual(JSON.parse(result.stdout), [String(0x1006), 0, 7, String(0x1009), 1]);
    });
  }
});

describe('the module in several Workers at once', () => {
  const WORKERS = 4;
  const ENGINES_PER_WORKER = 2;
  const ROUNDS = 400;

  // Each Worker runs its engines' loops asynchronously at once, stopping
  // them at random and resuming, then closes them, posts what it saw and
  // ends by itself.
  const WORKER_SOURCE = `
    'use strict';
    const { parentPort, workerData } = require('node:worker_threads');
    const { setTimeout: sleep } = require('node:timers/promises');
    const { modulePath, randomPath, code, rounds, engines, seed, end } = workerData;
    const { Unicorn, ARCH, MODE, PROT, HOOK, X86_REG } = require(modulePath);
    const { Random } = require(randomPath);
    const random = new Random(seed);

    async function one() {
      const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
      engine.memMap(0x1000, 0x1000, PROT.ALL);
      engine.memWrite(0x1000, Buffer.from(code));
      const seen = { code: 0, blocks: 0, interrupts: 0, runs: 0 };
      engine.hookAdd(HOOK.CODE, () => { seen.code += 1; });
      engine.hookAdd(HOOK.BLOCK, () => { seen.blocks += 1; });
      engine.hookAdd(HOOK.INTR, () => {
        seen.interrupts += 1;
        engine.regWrite(X86_REG.RDX, engine.regRead(X86_REG.RAX) * 3n);
      });
      let done = false;
      const stopper = (async () => {
        for (let i = 0; i < 20 && !done; i += 1) {
          await sleep(random.int(0, 2));
          engine.emuStop();
        }
      })();
      try {
        let begin = 0x1000;
        while (begin !== end) {
          seen.runs += 1;
          await engine.emuStartAsync(begin, end, 300000000);
          begin = Number(engine.regRead(X86_REG.RIP));
        }
        seen.registers = engine.regReadBatch([X86_REG.RAX, X86_REG.RSI, X86_REG.ECX]).map(String);
        return seen;
      } finally {
        done = true;
        await stopper;
        engine.close();
      }
    }

    Promise.allSettled(Array.from({ length: engines }, one)).then((outcomes) => {
      const failed = outcomes.find((o) => o.status === 'rejected');
      if (failed) parentPort.postMessage({ error: String(failed.reason && failed.reason.stack) });
      else parentPort.postMessage({ results: outcomes.map((o) => o.value) });
    });
  `;

  it(`each runs engines with hooks and asynchronous runs, then ends normally (seed ${SEED})`, { timeout: 120000 }, async () => {
    const random = new Random(SEED ^ 0x3c3c);
    const outcomes = Array.from({ length: WORKERS }, (_, index) => new Promise((resolve, reject) => {
      const worker = new Worker(WORKER_SOURCE, {
        eval: true,
        workerData: {
          modulePath: MODULE_PATH, randomPath: require.resolve('./helpers/random'), code: interruptLoop(ROUNDS),
          rounds: ROUNDS, engines: ENGINES_PER_WORKER, seed: random.int(0, 2 ** 32 - 1), end: LOOP_END,
        },
      });
      let message;
      worker.on('message', (m) => { message = m; });
      worker.on('error', reject);
      worker.on('exit', (exitCode) => resolve({ index, exitCode, message }));
    }));
    for (const { index, exitCode, message } of await Promise.all(outcomes)) {
      const where = `Worker ${index}, seed ${SEED}`;
      assert.equal(exitCode, 0, where);
      assert.equal(message.error, undefined, message.error);
      assert.equal(message.results.length, ENGINES_PER_WORKER, where);
      for (const seen of message.results) {
        assert.equal(seen.interrupts, ROUNDS, where);
        assert.deepEqual(seen.registers, [String(ROUNDS), String(sumOf(ROUNDS)), '0'], where);
        const interruptions = seen.runs - 1;
        assert.ok(seen.code >= instructionsOf(ROUNDS) && seen.code <= instructionsOf(ROUNDS) + interruptions, `${seen.code} code events, ${where}`);
        assert.ok(seen.blocks >= blocksOf(ROUNDS) && seen.blocks <= blocksOf(ROUNDS) + 2 * interruptions, `${seen.blocks} blocks, ${where}`);
      }
    }
  });
});

describe('a Worker terminated while its guests wait at interrupts', () => {
  // In a child process: a Worker opens three engines whose guests mark their
  // arrival in a shared page and raise int 0x80. The first interrupt
  // callback to run never returns (it spins, or blocks in Atomics.wait), or
  // the Worker's thread blocks right after starting the runs so that no
  // callback runs at all. Once every guest has arrived, the Worker is
  // terminated. Then four asynchronous runs must be inside the worker pool at
  // once (each waits at a gate until all four have arrived): that needs every
  // one of its four threads back. The child closes its engines and must end
  // by itself.
  const CHILD = (callback, afterStart) => `
    process.env.UV_THREADPOOL_SIZE = '4';
    const { Worker } = require('node:worker_threads');
    const { PROT } = unicorn;
    const source = \`
      const { workerData } = require('node:worker_threads');
      const { Unicorn, ARCH, MODE, PROT, HOOK } = require(workerData.modulePath);
      for (let k = 0; k < 3; k += 1) {
        const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
        engine.memMap(0x1000, 0x1000, PROT.ALL);
        engine.memMapPtr(0x3000, Buffer.from(workerData.shared), PROT.RW);
        engine.memWrite(0x1000, Buffer.from([
          0xc6, 0x04, 0x25, 0x00 + k, 0x30, 0x00, 0x00, 0x01, // mov byte ptr [0x3000 + k], 1
          0xcd, 0x80, //                                        int 0x80
          0x90, //                                              nop
        ]));
        engine.hookAdd(HOOK.INTR, ${callback});
        engine.emuStartAsync(0x1000, 0x100b);
      }
      ${afterStart}
    \`;
    const gateCode = [
      0xc6, 0x04, 0x25, 0x01, 0x30, 0x00, 0x00, 0x01, // mov byte ptr [0x3001], 1
      0x80, 0x3c, 0x25, 0x00, 0x30, 0x00, 0x00, 0x00, // wait: cmp byte ptr [0x3000], 0
      0x74, 0xf6, //                                    je wait
    ];
    const arrived = (flags, count) => flags.slice(0, count).every((f) => f === 1);
    (async () => {
      const shared = new SharedArrayBuffer(0x1000);
      const flags = new Uint8Array(shared);
      const worker = new Worker(source, { eval: true, workerData: { shared, modulePath: ${JSON.stringify(MODULE_PATH)} } });
      const exited = new Promise((resolve) => worker.on('exit', resolve));
      worker.on('error', (err) => console.log('worker error', err.message));
      while (!arrived(flags, 3)) await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => setTimeout(r, 50)); // the interrupts are raised
      await worker.terminate();
      console.log('terminated', await exited);

      // Four runs inside the pool at once.
      const gates = Array.from({ length: 4 }, () => {
        const engine = fixtures.x86Engine(gateCode);
        const page = new SharedArrayBuffer(0x1000);
        engine.memMapPtr(0x3000, Buffer.from(page), PROT.RW);
        return { engine, page: new Uint8Array(page) };
      });
      const runs = gates.map(({ engine }) => engine.emuStartAsync(0x1000, 0x1000 + gateCode.length));
      while (!gates.every(({ page }) => Atomics.load(page, 1) === 1)) await new Promise((r) => setTimeout(r, 1));
      for (const { page } of gates) Atomics.store(page, 0, 1);
      await Promise.all(runs);
      for (const { engine } of gates) engine.close();
      console.log('pool free');
    })();
  `;

  const cases = [
    ['its callback spins', '() => { for (;;); }', ''],
    ['its callback blocks in Atomics.wait', '() => { Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0); }', ''],
    ['its thread blocks before any callback runs', '() => {}', 'Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);'],
  ];
  for (const [label, callback, afterStart] of cases) {
    it(`when ${label}, nothing hangs or crashes and the process ends by itself`, { timeout: 60000 }, async () => {
      const result = await runInChild(CHILD(callback, afterStart), { timeoutMs: 30000 });
      assert.equal(result.signal, null, `hung: ${result.stdout} ${result.stderr}`);
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, 'terminated 1\npool free\n');
    });
  }
});

describe('the process ends by itself once every engine is closed', () => {
  // Engines with hooks of every kind, trace rings and breakpoints run
  // asynchronously at once (one stopped by emuStop, one by a breakpoint, one
  // interrupted, one after a synchronous run), and each is closed in its
  // promise's reaction. No process.exit: the child must end on its own.
  const CHILD = `
    const { HOOK, X86_REG, PROT } = unicorn;
    const { TraceRing } = require(${JSON.stringify(TRACE_PATH)});
    const code = ${JSON.stringify(interruptLoop(200))};
    const end = ${LOOP_END};
    const engines = Array.from({ length: 6 }, () => fixtures.x86Engine(code));
    const counts = engines.map(() => ({ code: 0, interrupts: 0 }));
    engines.forEach((engine, i) => {
      engine.hookAdd(HOOK.CODE, () => { counts[i].code += 1; });
      engine.hookAdd(HOOK.BLOCK, () => {});
      engine.hookAdd(HOOK.MEM_ALL, () => {});
      engine.hookAdd(HOOK.UC_HOOK_MEM_INVALID, () => {});
      engine.hookAdd(HOOK.INSN, () => {}, 1, 0, 699);
      engine.hookAdd(HOOK.INTR, () => {
        counts[i].interrupts += 1;
        if (i === 2 && counts[i].interrupts === 50) engine.emuStop();
      });
      new TraceRing({ slotCount: 1024 }).attach(engine);
      engine.memMapPtr(0x8000, Buffer.from(new SharedArrayBuffer(0x1000)), PROT.RW);
    });
    engines[1].breakpointAdd(0x100d);
    engines[5].emuStart(0x1000, end);
    // Engine 0's run may end before the timer fires: it is then closed, and
    // the timer goes with it.
    const stopTimer = setTimeout(() => engines[0].emuStop(), 1);
    const runs = engines.map((engine, i) => engine.emuStartAsync(0x1000, end).then(() => {
      const rip = engine.regRead(X86_REG.RIP);
      if (i === 0) clearTimeout(stopTimer);
      engine.close();
      return String(rip);
    }));
    Promise.all(runs).then((rips) => console.log(JSON.stringify({ rips, interrupts: counts.map((c) => c.interrupts) })));
  `;

  it('after asynchronous runs with hooks, rings and breakpoints', { timeout: 60000 }, async () => {
    const result = await runInChild(CHILD, { timeoutMs: 30000 });
    assert.equal(result.signal, null, `did not end by itself: ${result.stdout} ${result.stderr}`);
    assert.equal(result.status, 0, result.stderr);
    const { rips, interrupts } = JSON.parse(result.stdout);
    assert.equal(rips[1], String(0x100d));
    assert.equal(rips[2], String(0x100a));
    assert.equal(interrupts[1], 1);
    assert.equal(interrupts[2], 50);
    for (const i of [3, 4]) {
      assert.equal(rips[i], String(LOOP_END));
      assert.equal(interrupts[i], 200);
    }
    // Engine 5 ran to its end synchronously first, then from there again.
    assert.equal(interrupts[5], 400);
  });
});
