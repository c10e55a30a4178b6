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

describe('a run stopped while it waits for a worker-pool thread', () => {
  // In a child with a single pool thread, held by a guest spinning at a
  // gate: a second engine's run is queued behind it, and emuStop reaches it
  // before it has begun. It begins nothing, and leaves the program counter
  // at its begin address (not where the engine's previous run ended), so
  // that resuming from there runs what it did not. [mode, PC register]
  const cases = [
    ['MODE_64', 'RIP'],
    ['MODE_32', 'EIP'],
  ];
  for (const [mode, pc] of cases) {
    it(`${mode}: the stopped run leaves ${pc} at its begin address`, { timeout: 60000 }, async () => {
      const result = await runInChild(`
        process.env.UV_THREADPOOL_SIZE = '1';
        const { gatedEngine } = require(${JSON.stringify(require.resolve('./helpers/gate'))});
        const { X86_REG, MODE } = unicorn;
        (async () => {
          const gated = gatedEngine();
          const holding = gated.engine.emuStartAsync(gated.begin, gated.until);
          if (!(await gated.arrived())) throw new Error('the gate guest never ran');
          const engine = fixtures.x86Engine([
            0x90, 0x90, 0x90, //       0x1000 nop; nop; nop
            0x83, 0xc3, 0x05, //       0x1003 add ebx, 5
            0x83, 0xc3, 0x07, //       0x1006 add ebx, 7
          ], { mode: MODE.${mode} });
          engine.emuStart(0x1000, 0x1003);
          const queued = engine.emuStartAsync(0x1006, 0x1009);
          engine.emuStop();
          gated.open();
          await Promise.all([holding, queued]);
          const stoppedAt = engine.regRead(X86_REG.${pc});
          const untouched = engine.regRead(X86_REG.EBX);
          await engine.emuStartAsync(Number(stoppedAt), 0x1009);
          console.log(JSON.stringify([String(stoppedAt), untouched, engine.regRead(X86_REG.EBX), String(engine.regRead(X86_REG.${pc}))]));
          engine.close();
          gated.engine.close();
        })();
      `, { timeoutMs: 30000 });
      assert.equal(result.signal, null, `hung: ${result.stdout} ${result.stderr}`);
      assert.equal(result.status, 0, result.stderr);
      assert.deepEqual(JSON.parse(result.stdout), [String(0x1006), 0, 7, String(0x1009)]);
    });
  }
});
