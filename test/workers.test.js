'use strict';

// The module in several JavaScript environments of one process at once:
// worker_threads Workers and the main thread each load it, build engines and
// run guest code, independently of each other.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { unicorn } = require('./helpers/engine');

const MODULE_PATH = path.join(__dirname, '..');

// x86-64: RAX = RAX * 3, 9 bytes at 0x1000.
const TRIPLE = [
  0x48, 0x89, 0xc3, // mov rbx, rax
  0x48, 0xd1, 0xe0, // shl rax, 1
  0x48, 0x01, 0xd8, // add rax, rbx
];

// Loads the module, builds an engine with TRIPLE in place and RAX = seed,
// signals `ready[0]` and waits until `parties` environments have done the
// same, then runs the code and posts RAX back.
const WORKER_SOURCE = `
'use strict';
const { parentPort, workerData } = require('node:worker_threads');
const { modulePath, code, seed, ready, parties, closeEngine } = workerData;
try {
  const unicorn = require(modulePath);
  const { Unicorn, UnicornContext, ARCH, MODE, PROT, X86_REG } = unicorn;
  const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
  engine.memMap(0x1000, 0x1000, PROT.ALL);
  engine.memWrite(0x1000, Buffer.from(code));
  engine.memMapPtr(0x4000, Buffer.alloc(0x1000), PROT.RW);
  engine.regWrite(X86_REG.RAX, seed);
  const context = new UnicornContext();

  const counter = new Int32Array(ready);
  Atomics.add(counter, 0, 1);
  Atomics.notify(counter, 0);
  const deadline = Date.now() + 20000;
  for (let seen = Atomics.load(counter, 0); seen < parties; seen = Atomics.load(counter, 0)) {
    if (Date.now() > deadline) throw new Error('the other environments did not get ready');
    Atomics.wait(counter, 0, seen, 100);
  }

  engine.emuStart(0x1000, 0x1000 + code.length);
  parentPort.postMessage({
    rax: engine.regRead(X86_REG.RAX),
    rip: engine.regRead(X86_REG.RIP),
    contextIsOwnClass: context instanceof UnicornContext && context.size === 0,
    exportKeys: Reflect.ownKeys(unicorn),
  });
  if (closeEngine) engine.close();
} catch (err) {
  parentPort.postMessage({ error: String(err && err.stack) });
}
`;

// Starts a Worker and resolves with its one message and its exit code.
function runWorker(workerData) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(WORKER_SOURCE, { eval: true, workerData });
    let message;
    worker.on('message', (m) => { message = m; });
    worker.on('error', reject);
    worker.on('exit', (exitCode) => resolve({ message, exitCode }));
  });
}

function mainThreadEngine(seed) {
  const { Unicorn, ARCH, MODE, PROT, X86_REG } = unicorn;
  const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
  engine.memMap(0x1000, 0x1000, PROT.ALL);
  engine.memWrite(0x1000, Buffer.from(TRIPLE));
  engine.regWrite(X86_REG.RAX, seed);
  return engine;
}

async function waitForParties(counter, parties) {
  const deadline = Date.now() + 20000;
  for (let seen = Atomics.load(counter, 0); seen < parties; seen = Atomics.load(counter, 0)) {
    if (Date.now() > deadline) throw new Error('the Workers did not get ready');
    await Atomics.waitAsync(counter, 0, seen, 100).value;
  }
}

for (const closeEngine of [true, false]) {
  const how = closeEngine ? 'closing their engines' : 'leaving their engines open';
  test(`two Workers and the main thread use the module at once, ${how}`, { timeout: 60000 }, async () => {
    const ready = new SharedArrayBuffer(4);
    const counter = new Int32Array(ready);
    const parties = 3;
    const seeds = [0x1111n, 0x2222n];

    const main = mainThreadEngine(0x3333n);
    try {
      const workers = seeds.map((seed) => runWorker({
        modulePath: MODULE_PATH, code: TRIPLE, seed, ready, parties, closeEngine,
      }));

      // The main thread joins once its engine is built; everyone runs after
      // all three environments hold an open engine.
      Atomics.add(counter, 0, 1);
      Atomics.notify(counter, 0);
      await waitForParties(counter, parties);
      main.emuStart(0x1000, 0x1000 + TRIPLE.length);
      assert.equal(main.regRead(unicorn.X86_REG.RAX), 0x3333n * 3n);

      const results = await Promise.all(workers);
      results.forEach(({ message, exitCode }, i) => {
        assert.equal(message.error, undefined, message.error);
        assert.equal(message.rax, seeds[i] * 3n);
        assert.equal(message.rip, 0x1000n + BigInt(TRIPLE.length));
        assert.equal(message.contextIsOwnClass, true);
        assert.deepEqual(message.exportKeys, Reflect.ownKeys(unicorn));
        assert.equal(exitCode, 0);
      });

      // The main thread's engine and classes are unaffected by the Workers.
      main.regWrite(unicorn.X86_REG.RAX, 5n);
      main.emuStart(0x1000, 0x1000 + TRIPLE.length);
      assert.equal(main.regRead(unicorn.X86_REG.RAX), 15n);
      const context = new unicorn.UnicornContext();
      assert.ok(context instanceof unicorn.UnicornContext);
      assert.equal(context.size, 0);
    } finally {
      main.close();
    }
  });
}

test('a Worker terminated while it holds an open engine leaves the module working', { timeout: 60000 }, async () => {
  const ready = new SharedArrayBuffer(4);
  const counter = new Int32Array(ready);
  // The Worker waits for a second party that never comes, holding its engine.
  const worker = new Worker(WORKER_SOURCE, {
    eval: true,
    workerData: { modulePath: MODULE_PATH, code: TRIPLE, seed: 1n, ready, parties: 2, closeEngine: true },
  });
  const exited = new Promise((resolve, reject) => {
    worker.on('error', reject);
    worker.on('exit', resolve);
  });
  await waitForParties(counter, 1);
  await worker.terminate();
  await exited;

  const engine = mainThreadEngine(7n);
  try {
    engine.emuStart(0x1000, 0x1000 + TRIPLE.length);
    assert.equal(engine.regRead(unicorn.X86_REG.RAX), 21n);
  } finally {
    engine.close();
  }
});
