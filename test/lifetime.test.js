'use strict';

// The lifetime of engines and of what they hold: engines dropped without
// close() give back everything they held, Buffers mapped in place live
// exactly as long as their mapping, and an engine dropped during an
// asynchronous run lives until the run has settled. Needs --expose-gc.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { setImmediate: nextTurn } = require('node:timers/promises');
const { unicorn, x86Engine } = require('./helpers/engine');
const { CollectionWatch } = require('./helpers/collection');
const { runInChild } = require('./helpers/child');

const { HOOK, PROT, X86_REG } = unicorn;

// The guest of the bulk run. The interrupt callback sets RBX to 41, so a run
// from 0x1000 to 0x1010 ends with RAX = 1, RBX = 42 and RAX stored at 0x4000.
const BULK_CODE = [
  0x48, 0xff, 0xc0, //                               0x1000 inc rax
  0x48, 0x89, 0x04, 0x25, 0x00, 0x40, 0x00, 0x00, // 0x1003 mov qword ptr [0x4000], rax
  0xcd, 0x80, //                                     0x100b int 0x80
  0x48, 0xff, 0xc3, //                               0x100d inc rbx
];

// Engines made and dropped in batches, five kinds in turn:
//   0 all kinds of hooks, a synchronous run
//   1 a Buffer mapped in place, a breakpoint that ends a synchronous run,
//     a context and a state saved and restored
//   2 a SharedArrayBuffer mapped in place, a trace ring and hooks, an
//     asynchronous run awaited
//   3 the same, but the engine is dropped while its run is pending
//   4 everything of the above attached, never run
// Every Buffer and ring is written all over, so that its memory is resident:
// a leak of any of them shows in the resident size as much as a leak of the
// engine itself (a library engine that has run holds megabytes). Hook
// callbacks reach their engine through a WeakRef only: a callback holding
// its engine strongly would keep it (and the process) alive for good.
// Prints one line of JSON with the resident sizes after the warm-up and
// after the bulk, the engines made and collected, and what the runs saw.
function bulkScript({ batch, warmupBatches, bulkBatches }) {
  return `
  const { Unicorn, ARCH, MODE, PROT, HOOK, X86_REG } = unicorn;
  const { setImmediate: nextTurn } = require('node:timers/promises');
  const CODE = Buffer.from(${JSON.stringify(BULK_CODE)});
  const END = 0x1010;
  const DATA = 0x4000;
  const BIG = 0x10000;
  const BATCH = ${batch};
  const WARMUP_BATCHES = ${warmupBatches};
  const BULK_BATCHES = ${bulkBatches};

  let made = 0;
  let collected = 0;
  const registry = new FinalizationRegistry(() => { collected += 1; });
  const seen = { code: 0, block: 0, write: 0, interrupt: 0, wrong: [] };
  const counted = { code: 0, block: 0, write: 0, interrupt: 0 };
  const wrong = (what) => { if (seen.wrong.length < 10) seen.wrong.push(what); };

  function open() {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    engine.memMap(0x1000, 0x1000, PROT.ALL);
    engine.memWrite(0x1000, CODE);
    registry.register(engine, made);
    made += 1;
    return engine;
  }

  // Hooks of every kind; the interrupt callback sets RBX to 41.
  function addHooks(engine, counts) {
    const ref = new WeakRef(engine);
    engine.hookAdd(HOOK.CODE, () => { counts.code += 1; });
    engine.hookAdd(HOOK.BLOCK, () => { counts.block += 1; });
    engine.hookAdd(HOOK.MEM_WRITE, () => { counts.write += 1; });
    engine.hookAdd(HOOK.INTR, () => {
      counts.interrupt += 1;
      ref.deref().regWrite(X86_REG.RBX, 41);
    });
  }

  function filled(buffer) {
    buffer.fill(0xa5);
    return buffer;
  }

  function addRing(engine) {
    const ring = new SharedArrayBuffer(64 + BIG);
    new Uint8Array(ring).fill(0x5a);
    engine.hookAddSAB(HOOK.CODE, ring, 32, BIG / 32, []);
    return new Int32Array(ring, 0, 16);
  }

  function checkEnd(engine, label) {
    const [rax, rbx, rip] = engine.regReadBatch([X86_REG.RAX, X86_REG.RBX, X86_REG.RIP]);
    if (rax !== 1n || rbx !== 42n || rip !== BigInt(END)) wrong(label + ' ' + [rax, rbx, rip].join(' '));
  }

  const kinds = [
    function hooksAndSyncRun() {
      const engine = open();
      engine.memMap(DATA, BIG, PROT.RW);
      addHooks(engine, seen);
      engine.emuStart(0x1000, END);
      checkEnd(engine, 'sync');
    },
    function bufferBreakpointSnapshots() {
      const engine = open();
      const data = filled(Buffer.alloc(BIG));
      engine.memMapPtr(DATA, data, PROT.RW);
      engine.hookAdd(HOOK.CODE, () => { seen.code += 1; });
      engine.breakpointAdd(0x100b);
      engine.emuStart(0x1000, END);
      if (engine.regRead(X86_REG.RIP) !== 0x100bn || data.readBigUInt64LE(0) !== 1n) wrong('breakpoint');
      const context = engine.contextSave();
      const state = engine.stateSave();
      engine.regWrite(X86_REG.RAX, 7n);
      engine.contextRestore(context);
      engine.stateRestore(state);
      if (engine.regRead(X86_REG.RAX) !== 1n) wrong('restore');
    },
    async function sharedRingAsyncRun() {
      const engine = open();
      engine.memMapPtr(DATA, filled(Buffer.from(new SharedArrayBuffer(BIG))), PROT.RW);
      const header = addRing(engine);
      addHooks(engine, counted);
      await engine.emuStartAsync(0x1000, END);
      checkEnd(engine, 'async');
      if (Atomics.load(header, 4) !== 4) wrong('ring head ' + Atomics.load(header, 4));
    },
    function droppedWhilePending(pending) {
      const engine = open();
      const shared = new SharedArrayBuffer(BIG);
      engine.memMapPtr(DATA, filled(Buffer.from(shared)), PROT.RW);
      addRing(engine);
      addHooks(engine, counted);
      const view = new BigUint64Array(shared, 0, 1);
      pending.push(engine.emuStartAsync(0x1000, END).then(() => {
        if (view[0] !== 1n) wrong('pending run stored ' + view[0]);
      }));
    },
    function neverRun() {
      const engine = open();
      engine.memMapPtr(DATA, filled(Buffer.alloc(BIG)), PROT.RW);
      engine.memMapPtr(DATA + BIG, filled(Buffer.from(new SharedArrayBuffer(BIG))), PROT.RW);
      addHooks(engine, seen);
      engine.hookAdd(HOOK.UC_HOOK_MEM_READ_UNMAPPED, () => {});
      engine.hookAdd(HOOK.INSN, () => {}, 1, 0, 699);
      addRing(engine);
      engine.breakpointAdd(0x1003);
      engine.contextSave();
    },
  ];

  async function gcRounds(rounds) {
    for (let i = 0; i < rounds; i += 1) {
      global.gc();
      await nextTurn();
    }
  }

  // The makers return nothing, so no frame is left holding an engine.
  async function batch() {
    const pending = [];
    for (let i = 0; i < BATCH; i += 1) {
      await kinds[i % kinds.length](pending);
      if (i % 50 === 49) await gcRounds(1);
    }
    await Promise.all(pending);
    await gcRounds(6);
  }

  (async () => {
    for (let b = 0; b < WARMUP_BATCHES; b += 1) await batch();
    const rssBefore = process.memoryUsage().rss;
    const started = Date.now();
    for (let b = 0; b < BULK_BATCHES; b += 1) await batch();
    for (let i = 0; i < 50 && collected < made; i += 1) await gcRounds(1);
    const rssAfter = process.memoryUsage().rss;
    console.log(JSON.stringify({
      rssBefore, rssAfter, made, collected, ms: Date.now() - started,
      counted, seenInterrupts: seen.interrupt, wrong: seen.wrong,
    }));
  })();
`;
}

describe('engines dropped without close()', () => {
  it('give back their library state, Buffers, rings, hooks, contexts and snapshots', { timeout: 120000 }, async () => {
    const batch = 250;
    const bulkBatches = 12;
    const engines = batch * bulkBatches;
    // Growth allowed over the 3000 engines of the bulk. A leak per engine of
    // one kind (600 engines) of its library state (about 60 KiB before any
    // run, megabytes after one), of one 64 KiB Buffer or of one 64 KiB ring
    // grows past it. An instrumented build holds freed memory in its
    // quarantine and shadow for a while, so the figure there is looser; its
    // leak checker covers what is never given back.
    const bound = (process.env.TINDRAL_SANITIZE === '1' ? 96 : 32) * 1024 * 1024;
    const result = await runInChild(bulkScript({ batch, warmupBatches: 2, bulkBatches }), {
      timeoutMs: 90000, execArgv: ['--expose-gc'],
    });
    const line = result.stdout.trim().split('\n').at(-1);
    assert.ok(line && line.startsWith('{'), `no report: ${result.stdout} ${result.stderr}`);
    const report = JSON.parse(line);
    assert.deepEqual(report.wrong, []);
    assert.equal(report.made, engines + 2 * batch);
    assert.equal(report.collected, report.made, 'engines left uncollected');
    // Kinds 2 and 3 run asynchronously: their promises waited for every event.
    const asyncRuns = (2 * report.made) / 5;
    assert.deepEqual(report.counted, { code: 4 * asyncRuns, block: 2 * asyncRuns, write: asyncRuns, interrupt: asyncRuns });
    // Interrupt callbacks of synchronous runs are called during the run.
    assert.equal(report.seenInterrupts, report.made / 5);
    const growth = report.rssAfter - report.rssBefore;
    assert.ok(growth < bound,
      `resident size grew by ${(growth / 1048576).toFixed(1)} MiB over ${engines} engines ` +
      `(${(report.rssBefore / 1048576).toFixed(1)} -> ${(report.rssAfter / 1048576).toFixed(1)} MiB)`);
    // With every engine collected, nothing keeps the child alive.
    assert.equal(result.signal, null, 'the child did not exit by itself');
    assert.equal(result.status, 0, result.stderr);
  });
});

describe('engines dropped in a loop without explicit collections', () => {
  // Each engine holds about 3 MiB natively; the module reports that to V8,
  // so that the collector runs for it. The loop yields to the event loop
  // every 50 engines (finalisers run there) and never calls gc() itself.
  // Each engine has hooks, a Buffer mapped in place, a trace ring, a
  // breakpoint, a context and a state, runs once, and one in three is
  // closed. The child gives up once it has grown past twice the bound.
  it('stay within a small bound of resident memory', { timeout: 120000 }, async () => {
    const bound = 256 * 1024 * 1024;
    const result = await runInChild(`
      const { Unicorn, ARCH, MODE, PROT, HOOK } = unicorn;
      const { setImmediate: nextTurn } = require('node:timers/promises');
      const CODE = Buffer.from([
        0x48, 0xff, 0xc0, //                               0x1000 inc rax
        0x48, 0x89, 0x04, 0x25, 0x00, 0x40, 0x00, 0x00, // 0x1003 mov qword ptr [0x4000], rax
      ]);
      function dropped(i) {
        const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
        engine.memMap(0x1000, 0x1000, PROT.ALL);
        engine.memWrite(0x1000, CODE);
        engine.memMapPtr(0x4000, Buffer.alloc(0x1000), PROT.RW);
        engine.hookAdd(HOOK.CODE, () => {});
        engine.hookAdd(HOOK.MEM_WRITE, () => {});
        engine.hookAddSAB(HOOK.CODE, new SharedArrayBuffer(64 + 32 * 64), 32, 64, []);
        engine.breakpointAdd(0x2000);
        engine.contextSave();
        const state = engine.stateSave();
        engine.emuStart(0x1000, 0x1000 + CODE.length);
        engine.stateRestore(state);
        if (i % 3 === 0) engine.close();
      }
      (async () => {
        const ENGINES = 6000;
        let i = 0;
        for (; i < 500; i++) { dropped(i); if (i % 50 === 49) await nextTurn(); }
        const base = process.memoryUsage().rss;
        let peak = base;
        for (; i < 500 + ENGINES && peak - base < ${2 * bound}; i++) {
          dropped(i);
          if (i % 50 === 49) {
            await nextTurn();
            peak = Math.max(peak, process.memoryUsage().rss);
          }
        }
        console.log(JSON.stringify({ engines: i - 500, growth: peak - base }));
        process.exit(0);
      })();
    `, { timeoutMs: 100000 });
    assert.equal(result.status, 0, result.stderr);
    const report = JSON.parse(result.stdout.trim().split('\n').at(-1));
    assert.ok(report.growth < bound,
      `resident size grew by ${(report.growth / 1048576).toFixed(0)} MiB within ${report.engines} engines`);
    assert.equal(report.engines, 6000);
  });
});

describe('engines and contexts found by the calls made on them', () => {
  // The module remembers the native object of the last engine and context
  // called on, and calls a lone engine's methods without looking it up. In a
  // fresh process, so that the test alone decides which objects are alive:
  // engines and contexts come and go, and every call must reach its own.
  it('while objects are made, called in turn and collected', { timeout: 60000 }, async () => {
    const result = await runInChild(`
      const { Unicorn, ARCH, MODE, X86_REG } = unicorn;
      const { setImmediate: nextTurn } = require('node:timers/promises');
      const collected = new Set();
      const registry = new FinalizationRegistry((label) => collected.add(label));
      const RAX = X86_REG.RAX;
      // The objects live in \`live\` only, and every use of them is a
      // function that has returned before the next await: no suspended
      // frame keeps one alive.
      const live = {};
      const seen = [];
      const step = (act) => act(live);
      const make = (name, value) => step((o) => {
        o[name] = new Unicorn(ARCH.X86, MODE.MODE_64);
        o[name].regWrite(RAX, value);
      });
      // Until the object is collected, and a few turns more: its native
      // finaliser runs on a later turn of the event loop.
      async function drop(name) {
        step((o) => { registry.register(o[name], name); delete o[name]; });
        for (let i = 0; i < 30 && !collected.has(name); i += 1) { global.gc(); await nextTurn(); }
        for (let i = 0; i < 3; i += 1) await nextTurn();
        if (!collected.has(name)) throw new Error(name + ' was not collected');
      }
      (async () => {
        make('a', 1n);
        step((o) => seen.push(o.a.regRead(RAX), o.a.arch));
        make('b', 2n);
        step((o) => { for (const engine of [o.a, o.b, o.b, o.a, o.b]) seen.push(engine.regRead(RAX)); });
        await drop('a');
        step((o) => seen.push(o.b.regRead(RAX), o.b.mode));
        make('c', 3n);
        step((o) => seen.push(o.c.regRead(RAX), o.b.regRead(RAX)));
        await drop('b');
        step((o) => {
          seen.push(o.c.regRead(RAX));
          o.first = o.c.contextSave();
          o.c.regWrite(RAX, 4n);
          o.second = o.c.contextSave();
          for (const context of [o.first, o.second, o.second, o.first]) {
            o.c.contextRestore(context);
            seen.push(o.c.regRead(RAX));
          }
          seen.push(o.first.regRead(RAX), o.second.regRead(RAX));
        });
        await drop('first');
        step((o) => {
          seen.push(o.second.regRead(RAX));
          o.c.contextRestore(o.second);
          seen.push(o.c.regRead(RAX), o.second.size > 0);
        });
        console.log(JSON.stringify(seen.map(String)));
      })().catch((error) => { console.error(error); process.exit(1); });
    `, { timeoutMs: 50000, execArgv: ['--expose-gc'] });
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stdout.trim().split('\n').at(-1)), [
      '1', '4', '1', '2', '2', '1', '2', // a alone, then a and b in turn
      '2', '8', // b alone once a is gone
      '3', '2', '3', // c beside b, then alone
      '3', '4', '4', '3', '3', '4', // two contexts in turn, restored and read
      '4', '4', 'true', // the second alone once the first is gone
    ]);
  });
});

describe('a Buffer mapped in place', () => {
  // Reads the mapped page into RAX: the engine still uses the Buffer's bytes.
  const READ_DATA = [
    0x48, 0x8b, 0x04, 0x25, 0x00, 0x40, 0x00, 0x00, // 0x1000 mov rax, qword ptr [0x4000]
  ];
  const READ_END = 0x1008;
  const DATA = 0x4000;
  const PATTERN = 0x1122334455667788n;

  const kinds = {
    'an ordinary Buffer': () => Buffer.alloc(0x2000),
    'a Buffer over a SharedArrayBuffer': () => Buffer.from(new SharedArrayBuffer(0x2000)),
  };
  const releases = {
    'memUnmap of its whole region': (engine) => engine.memUnmap(DATA, 0x2000),
    'memUnmap of its two pages one by one': (engine) => {
      engine.memUnmap(DATA + 0x1000, 0x1000);
      engine.memUnmap(DATA, 0x1000);
    },
    'close()': (engine) => engine.close(),
  };

  for (const [kind, allocate] of Object.entries(kinds)) {
    for (const [release, act] of Object.entries(releases)) {
      it(`${kind} lives while mapped and is collectable after ${release}`, { timeout: 30000 }, async () => {
        const watch = new CollectionWatch();
        const engine = x86Engine(READ_DATA);
        (() => {
          const data = watch.watch(allocate(), 'buffer');
          data.writeBigUInt64LE(PATTERN, 0);
          engine.memMapPtr(DATA, data, PROT.RW);
        })();

        assert.equal(await watch.survives('buffer'), true, 'collected while mapped');
        engine.emuStart(0x1000, READ_END);
        assert.equal(engine.regRead(X86_REG.RAX), PATTERN);
        if (kind.includes('Shared')) {
          engine.regWrite(X86_REG.RAX, 0n);
          await engine.emuStartAsync(0x1000, READ_END);
          assert.equal(engine.regRead(X86_REG.RAX), PATTERN);
          assert.equal(await watch.survives('buffer'), true, 'collected after an asynchronous run');
        }

        act(engine);
        assert.equal(await watch.collect('buffer', 40), true, `still held after ${release}`);
        engine.close();
      });
    }
  }

  it('a partial unmap keeps the Buffer for the part still mapped', { timeout: 30000 }, async () => {
    const watch = new CollectionWatch();
    const engine = x86Engine(READ_DATA);
    (() => {
      const data = watch.watch(Buffer.alloc(0x2000), 'buffer');
      data.writeBigUInt64LE(PATTERN, 0);
      engine.memMapPtr(DATA, data, PROT.RW);
    })();
    engine.memUnmap(DATA + 0x1000, 0x1000);
    assert.equal(await watch.survives('buffer'), true, 'collected while its first page is mapped');
    engine.emuStart(0x1000, READ_END);
    assert.equal(engine.regRead(X86_REG.RAX), PATTERN);
    engine.close();
    assert.equal(await watch.collect('buffer', 40), true);
  });
});

describe('an engine dropped during a pending asynchronous run', () => {
  // 2000 interrupts in a loop, then a read of the mapped page.
  const LOOP = [
    0xb9, 0xd0, 0x07, 0x00, 0x00, //                   0x1000 mov ecx, 2000
    0x48, 0xff, 0xc0, //                               0x1005 loop: inc rax
    0xcd, 0x80, //                                     0x1008 int 0x80
    0xff, 0xc9, //                                     0x100a dec ecx
    0x75, 0xf7, //                                     0x100c jnz loop
    0x48, 0x8b, 0x04, 0x25, 0x00, 0x40, 0x00, 0x00, // 0x100e mov rax, qword ptr [0x4000]
  ];
  const LOOP_END = 0x1016;
  const ROUNDS = 2000;

  it('is not torn down under the run: collections while its hooks fire, the promise resolves', { timeout: 60000 }, async () => {
    const watch = new CollectionWatch();
    const seen = { interrupts: 0, raxFaults: 0, decrements: 0, blocks: 0, collectionsInside: 0 };
    let settled = false;
    const run = (() => {
      const engine = watch.watch(x86Engine(LOOP), 'engine');
      const shared = new SharedArrayBuffer(0x1000);
      new BigUint64Array(shared)[0] = 0xabcdn;
      engine.memMapPtr(0x4000, Buffer.from(shared), PROT.RW);
      const ref = new WeakRef(engine);
      // The guest waits in each interrupt; the callback reads the engine
      // through the WeakRef and collects now and then.
      engine.hookAdd(HOOK.INTR, () => {
        seen.interrupts += 1;
        if (ref.deref().regRead(X86_REG.RAX) !== BigInt(seen.interrupts)) seen.raxFaults += 1;
        if (seen.interrupts % 100 === 0) {
          global.gc();
          seen.collectionsInside += 1;
        }
      });
      engine.hookAdd(HOOK.CODE, () => { seen.decrements += 1; }, 0x100a, 0x100a);
      engine.hookAdd(HOOK.BLOCK, () => { seen.blocks += 1; });
      return engine.emuStartAsync(0x1000, LOOP_END).then(() => {
        settled = true;
        return ref.deref().regRead(X86_REG.RAX);
      });
    })();

    // Collections between deliveries too, while the guest runs: on each of
    // the first turns of the event loop, then every tenth. The runtime
    // delivers at most 1000 calls of one thread-safe function a turn, so the
    // 2000 interrupts take three turns at least, however many come in each.
    let collectionsOutside = 0;
    for (let turn = 0; !settled; turn += 1) {
      if (turn < 3 || turn % 10 === 0) {
        global.gc();
        collectionsOutside += 1;
      }
      await nextTurn();
      assert.equal(watch.collected.has('engine'), false, 'collected during its run');
    }
    assert.equal(await run, 0xabcdn);
    assert.deepEqual(seen, {
      interrupts: ROUNDS, raxFaults: 0, decrements: ROUNDS, blocks: 2 * ROUNDS + 1, collectionsInside: ROUNDS / 100,
    });
    assert.ok(collectionsOutside > 1);
    assert.equal(await watch.collect('engine', 40), true, 'still held after its run settled');
  });
});
