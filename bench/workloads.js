'use strict';

// The workloads. Each one's measure(ctx) takes one sample of every
// implementation, one after the other (so that machine noise hits them
// alike), and returns rates in operations per second keyed by name; its
// rows say which medians go in which column of the table and what the
// target is. ratio = module rate / other rate: higher is better.
const { execFileSync } = require('child_process');
const path = require('path');
const { Worker } = require('worker_threads');
const { HOOK, PROT, X86_REG } = require('..');
const { TraceRing } = require('../trace');
const {
  CODE, DATA, BIG, BIG_SIZE, INC_RAX, FUZZ, loopCode, storeCode, loadCode, loopInstructions, engineWith, fuzzEngine,
} = require('./lib/guest');

const now = () => process.hrtime.bigint();
const rate = (ops, ns) => (ops * 1e9) / Number(ns);
const settle = () => { if (typeof global.gc === 'function') global.gc(); };

// Sizes of the full run; --quick divides them by ten. Workloads marked
// `short` take samples of a few tens of milliseconds, which a busy machine
// disturbs more: they get two repeats more.
const LOOP_ITERATIONS = 15_000_000; // 30M instructions
const HOOK_EVENTS = 3_000_000;
// 32 MiB: room for a tenth of a second of events while the reader catches up.
const TRACE_SLOTS = 1 << 20;

// A guest run timed by the module: `prepare(uc)` adds hooks and returns a
// promise of the last callback (or nothing); the time runs until the run
// has returned and that promise has settled.
async function moduleRun(code, { asynchronous, prepare = () => undefined }) {
  const { uc, end } = engineWith(code);
  try {
    const delivered = prepare(uc);
    settle();
    const started = now();
    if (asynchronous) await uc.emuStartAsync(CODE, end);
    else uc.emuStart(CODE, end);
    await delivered;
    return now() - started;
  } finally {
    uc.close();
  }
}

// A hook callback that counts its calls and settles `done` at the last
// expected one; `check()` throws if the count is wrong.
function counter(expected) {
  let calls = 0;
  let resolve;
  const done = new Promise((r) => { resolve = r; });
  const callback = () => { if (++calls === expected) resolve(); };
  const check = () => {
    if (calls !== expected) throw new Error(`expected ${expected} callbacks, got ${calls}`);
  };
  return { callback, done, check };
}

async function hookedRun(code, type, events, asynchronous) {
  const count = counter(events);
  const ns = await moduleRun(code, {
    asynchronous,
    prepare: (uc) => { uc.hookAdd(type, count.callback); return count.done; },
  });
  count.check();
  return rate(events, ns);
}

// `loop(uc, n, state)` makes n calls in a loop of its own, as the C and
// Python loops do (a loop shared by every workload, calling a function per
// call, would time that call as well); it runs a tenth of n untimed first,
// so that the JIT has settled.
function timedLoop(n, loop, uc, state) {
  loop(uc, Math.max(1, Math.floor(n / 10)), state);
  settle();
  const started = now();
  loop(uc, n, state);
  return rate(n, now() - started);
}

function hookWorkload(name, title, { type, code, events, native, python, target }) {
  return {
    name,
    title,
    async measure(ctx) {
      const n = ctx.size(events.iterations);
      const count = events.count(n);
      return {
        c: rate(count, ctx.native([native, n])),
        python: ctx.python([python, n], count),
        sync: await hookedRun(code(n), type, count, false),
        async: await hookedRun(code(n), type, count, true),
      };
    },
    rows: [
      { title: `${title}: emuStart`, unit: 'events/s', c: 'c', python: 'python', module: 'sync', target: { python: target } },
      { title: `${title}: emuStartAsync`, unit: 'events/s', c: 'c', python: 'python', module: 'async', target: { python: 3 } },
    ],
  };
}

// One call measured three ways. `native` and `python` name the workload of
// native.c and unicorn_py.py (with `variant` after the count, if any).
// `forms` are the module's ways of making the call, each a row of its own
// beside the same C and Python samples: { title, loop, setup, target }
// (setup(uc) returns the loop's state).
function microWorkload(name, title, { unit = 'calls/s', counts, native, python, variant = [], forms }) {
  return {
    name,
    title,
    async measure(ctx) {
      const samples = {
        c: rate(ctx.size(counts.c), ctx.native([native, ctx.size(counts.c), ...variant])),
        python: ctx.python([python, ctx.size(counts.python), ...variant], ctx.size(counts.python)),
      };
      for (const [i, form] of forms.entries()) {
        const { uc } = engineWith(INC_RAX);
        try {
          const state = form.setup ? form.setup(uc) : undefined;
          samples[`module${i}`] = timedLoop(ctx.size(counts.module), form.loop, uc, state);
        } finally {
          uc.close();
        }
      }
      return samples;
    },
    rows: forms.map((form, i) => ({
      title: form.title ? `${title}: ${form.title}` : title, unit, c: 'c', python: 'python', module: `module${i}`, target: form.target,
    })),
  };
}

const BATCH = ['RAX', 'RBX', 'RCX', 'RDX', 'RSI', 'RDI', 'RBP', 'RSP',
  'R8', 'R9', 'R10', 'R11', 'R12', 'R13', 'R14', 'R15'].map((name) => X86_REG[name]);

let sink; // results of the timed calls go here, so that none is optimised away

const workloads = [
  {
    name: 'loop',
    short: true,
    title: 'guest loop, no hooks',
    async measure(ctx) {
      const n = ctx.size(LOOP_ITERATIONS);
      const ops = loopInstructions(n);
      return {
        c: rate(ops, ctx.native(['loop', n, 'plain'])),
        cBlock: rate(ops, ctx.native(['loop', n, 'block'])),
        python: ctx.python(['loop', n], ops),
        sync: rate(ops, await moduleRun(loopCode(n), { asynchronous: false })),
        async: rate(ops, await moduleRun(loopCode(n), { asynchronous: true })),
      };
    },
    rows: [
      { title: 'loop, no hooks: emuStart', unit: 'instr/s', c: 'c', python: 'python', module: 'sync', target: { c: 0.95 } },
      { title: 'loop, no hooks: emuStartAsync', unit: 'instr/s', c: 'c', module: 'async', target: { c: 0.95 } },
      { title: 'loop, no hooks: emuStartAsync vs C with empty block hook', unit: 'instr/s', c: 'cBlock', module: 'async' },
    ],
  },
  hookWorkload('code-hook', 'code hook, trivial callback', {
    type: HOOK.CODE,
    code: loopCode,
    events: { iterations: HOOK_EVENTS / 2, count: loopInstructions },
    native: 'hook-code',
    python: 'hook-code',
    target: 10,
  }),
  hookWorkload('block-hook', 'block hook, trivial callback', {
    type: HOOK.BLOCK,
    code: loopCode,
    events: { iterations: HOOK_EVENTS, count: (n) => n },
    native: 'hook-block',
    python: 'hook-block',
    target: 10,
  }),
  hookWorkload('mem-hook', 'memory-write hook, trivial callback', {
    type: HOOK.MEM_WRITE,
    code: storeCode,
    events: { iterations: HOOK_EVENTS, count: (n) => n },
    native: 'hook-mem',
    python: 'hook-mem',
    target: 5,
  }),
  {
    name: 'trace',
    short: true,
    title: 'trace ring on a code hook',
    async measure(ctx) {
      const n = ctx.size(HOOK_EVENTS / 2);
      const events = loopInstructions(n);
      const c = rate(events, ctx.native(['hook-code', n]));
      const asyncRun = await traceAsync(loopCode(n), events);
      const syncRun = await traceWithWorker(loopCode(n), events);
      const producer = await traceProducer(loopCode(n), events);
      return {
        c,
        producer: rate(events, producer),
        async: rate(events, asyncRun.ns),
        sync: rate(events, syncRun.ns),
        asyncDropped: asyncRun.dropped / events,
        syncDropped: syncRun.dropped / events,
      };
    },
    rows: [
      { title: 'trace ring: emuStartAsync, drained on the main thread', unit: 'instr/s', c: 'c', module: 'async', target: { c: 0.8 } },
      { title: 'trace ring: emuStart, drained by a Worker', unit: 'instr/s', c: 'c', module: 'sync', target: { c: 0.8 } },
      { title: 'trace ring: emuStart alone, the ring holds every event', unit: 'instr/s', c: 'c', module: 'producer', target: { c: 0.8 } },
    ],
    notes: (m) => [`trace ring events dropped (ring full): async ${(100 * m.asyncDropped).toFixed(1)}%, ` +
      `sync ${(100 * m.syncDropped).toFixed(1)}% (dropped events count as produced)`],
  },
  {
    name: 'breakpoint',
    short: true,
    title: 'one native breakpoint, never reached',
    async measure(ctx) {
      const n = ctx.size(LOOP_ITERATIONS);
      const ops = loopInstructions(n);
      const prepare = (uc) => { uc.breakpointAdd(0xdead0000); };
      return {
        c: rate(ops, ctx.native(['loop', n, 'compare'])),
        sync: rate(ops, await moduleRun(loopCode(n), { asynchronous: false, prepare })),
        async: rate(ops, await moduleRun(loopCode(n), { asynchronous: true, prepare })),
      };
    },
    rows: [
      { title: 'breakpoint never reached: emuStart (C: address-comparing code hook)', unit: 'instr/s', c: 'c', module: 'sync', target: { c: 0.8 } },
      { title: 'breakpoint never reached: emuStartAsync (C: same)', unit: 'instr/s', c: 'c', module: 'async', target: { c: 0.8 } },
    ],
  },
  microWorkload('reg-read', 'regRead(RAX)', {
    counts: { c: 10_000_000, python: 100_000, module: 2_000_000 },
    native: 'reg-read',
    python: 'reg-read',
    forms: [{
      loop: (uc, n) => { let value; for (let i = 0; i < n; i++) value = uc.regRead(X86_REG.RAX); sink = value; },
      target: { python: 12 },
    }],
  }),
  microWorkload('reg-write', 'regWrite(RAX)', {
    counts: { c: 10_000_000, python: 100_000, module: 2_000_000 },
    native: 'reg-write',
    python: 'reg-write',
    forms: [{ loop: (uc, n) => { for (let i = 0; i < n; i++) uc.regWrite(X86_REG.RAX, i); }, target: { python: 12 } }],
  }),
  microWorkload('reg-batch', 'regReadBatch of 16 registers (C: uc_reg_read_batch; Python: 16 reg_read)', {
    counts: { c: 2_000_000, python: 5_000, module: 500_000 },
    native: 'reg-batch',
    python: 'reg-batch',
    forms: [
      {
        title: 'identifiers in an Int32Array',
        setup: () => Int32Array.from(BATCH),
        loop: (uc, n, ids) => { let values; for (let i = 0; i < n; i++) values = uc.regReadBatch(ids); sink = values; },
        target: { python: 15 },
      },
      {
        title: 'identifiers in an array',
        loop: (uc, n) => { let values; for (let i = 0; i < n; i++) values = uc.regReadBatch(BATCH); sink = values; },
      },
    ],
  }),
  microWorkload('reg-write-batch', 'regWriteBatch of 16 registers (C: uc_reg_write_batch; Python: 16 reg_write)', {
    counts: { c: 2_000_000, python: 5_000, module: 500_000 },
    native: 'reg-write-batch',
    python: 'reg-write-batch',
    forms: [
      {
        title: 'an Int32Array and a BigUint64Array',
        setup: () => ({ ids: Int32Array.from(BATCH), values: new BigUint64Array(16).fill(7n) }),
        loop: (uc, n, { ids, values }) => { for (let i = 0; i < n; i++) uc.regWriteBatch(ids, values); },
      },
      {
        title: 'arrays',
        setup: () => BATCH.map(() => 7n),
        loop: (uc, n, values) => { for (let i = 0; i < n; i++) uc.regWriteBatch(BATCH, values); },
      },
    ],
  }),
  microWorkload('mem-read', 'memRead of 16 bytes', {
    counts: { c: 5_000_000, python: 100_000, module: 1_000_000 },
    native: 'mem-read',
    python: 'mem-read',
    forms: [
      {
        title: 'a new Buffer',
        loop: (uc, n) => { let bytes; for (let i = 0; i < n; i++) bytes = uc.memRead(DATA, 16); sink = bytes; },
        target: { python: 5 },
      },
      {
        title: "into the caller's Buffer",
        setup: () => Buffer.alloc(16),
        loop: (uc, n, target) => { for (let i = 0; i < n; i++) uc.memRead(DATA, 16, target); },
      },
    ],
  }),
  microWorkload('mem-write', 'memWrite of 16 bytes', {
    counts: { c: 5_000_000, python: 100_000, module: 1_000_000 },
    native: 'mem-write',
    python: 'mem-write',
    forms: [{
      setup: () => Buffer.from([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]),
      loop: (uc, n, data) => { for (let i = 0; i < n; i++) { data[0] = i; uc.memWrite(DATA, data); } },
      target: { python: 4 },
    }],
  }),
  microWorkload('mem-read-1m', 'memRead of 1 MiB', {
    unit: 'MiB/s',
    counts: { c: 3_000, python: 200, module: 2_000 },
    native: 'mem-read-1m',
    python: 'mem-read-1m',
    forms: [
      {
        title: "into the caller's Buffer (C: into one buffer)",
        setup: (uc) => { uc.memMap(BIG, BIG_SIZE, PROT.ALL); return Buffer.alloc(BIG_SIZE); },
        loop: (uc, n, target) => { for (let i = 0; i < n; i++) uc.memRead(BIG, BIG_SIZE, target); },
        target: { c: 0.8 },
      },
      {
        title: 'a new Buffer',
        setup: (uc) => { uc.memMap(BIG, BIG_SIZE, PROT.ALL); },
        loop: (uc, n) => { let bytes; for (let i = 0; i < n; i++) bytes = uc.memRead(BIG, BIG_SIZE); sink = bytes; },
      },
    ],
  }),
  microWorkload('emu-one', 'emuStart of one instruction (inc rax)', {
    counts: { c: 30_000, python: 30_000, module: 30_000 },
    native: 'emu-one',
    python: 'emu-one',
    forms: [{ loop: (uc, n) => { for (let i = 0; i < n; i++) uc.emuStart(CODE, CODE + INC_RAX.length); }, target: { c: 0.9 } }],
  }),
  microWorkload('emu-count', 'emuStart of one instruction with count 1', {
    counts: { c: 30_000, python: 30_000, module: 30_000 },
    native: 'emu-one',
    python: 'emu-one',
    variant: ['count'],
    forms: [{ loop: (uc, n) => { for (let i = 0; i < n; i++) uc.emuStart(CODE, CODE + INC_RAX.length, 0, 1); }, target: { c: 0.9 } }],
  }),
  microWorkload('context', 'contextSave (a new context) + contextRestore + free (C: uc_context_alloc, save, restore, free)', {
    counts: { c: 1_000_000, python: 20_000, module: 200_000 },
    native: 'context',
    python: 'context',
    variant: ['new'],
    // Each save makes a new context, freed at once as a careful caller would.
    forms: [{
      loop: (uc, n) => { for (let i = 0; i < n; i++) { const context = uc.contextSave(); uc.contextRestore(context); context.free(); } },
      target: { python: 3 },
    }],
  }),
  microWorkload('context-existing', 'contextSave(existing) + contextRestore (Python: context_update)', {
    counts: { c: 1_000_000, python: 50_000, module: 1_000_000 },
    native: 'context',
    python: 'context-update',
    forms: [{
      setup: (uc) => uc.contextSave(),
      loop: (uc, n, context) => { for (let i = 0; i < n; i++) { uc.contextSave(context); uc.contextRestore(context); } },
    }],
  }),
  {
    name: 'fuzz-restore',
    short: true,
    title: 'snapshot fuzzing loop over 16 MiB: restore, write input, run, read',
    async measure(ctx) {
      const n = ctx.size(20_000);
      const full = ctx.size(300);
      const module = moduleFuzz(n);
      return {
        cContext: rate(n, ctx.native(['fuzz', n, 'context'])),
        cFull: rate(full, ctx.native(['fuzz', full, 'full'])),
        pyContext: ctx.python(['fuzz', ctx.size(5_000), 'context'], ctx.size(5_000)),
        pyFull: ctx.python(['fuzz', ctx.size(100), 'full'], ctx.size(100)),
        moduleContext: module.context,
        moduleContextTracked: module.contextTracked,
        moduleState: module.state,
        moduleStateTracked: module.stateTracked,
      };
    },
    rows: [
      { title: 'fuzz loop, contextRestore (memory left as the runs wrote it)', unit: 'iter/s', c: 'cContext', python: 'pyContext', module: 'moduleContext' },
      { title: 'same, all code translated while writes are tracked', unit: 'iter/s', c: 'cContext', module: 'moduleContextTracked' },
      { title: 'fuzz loop, stateRestore, runs write 5 pages (C, Python: full restore by hand)', unit: 'iter/s', c: 'cFull', python: 'pyFull', module: 'moduleState', target: { python: 3 } },
      { title: 'same, all code translated while writes are tracked', unit: 'iter/s', c: 'cFull', python: 'pyFull', module: 'moduleStateTracked', target: { python: 3 } },
      { title: 'stateRestore loop / contextRestore loop (module)', unit: 'x', module: (m) => m.moduleState / m.moduleContext, noRatio: true, target: { self: 0.8 } },
      { title: 'same, all code translated while writes are tracked', unit: 'x', module: (m) => m.moduleStateTracked / m.moduleContext, noRatio: true },
    ],
  },
  {
    name: 'fuzz-limits',
    short: true,
    title: 'fuzzing loop under a limit: restore a context, write 64 bytes, run FNV-1a over them, read the hash',
    async measure(ctx) {
      const n = ctx.size(20_000);
      // The library's timer costs C and Python a thread per run.
      const timed = ctx.size(2_000);
      const module = moduleFuzzLimits(n, ctx.floor);
      return {
        cCount: rate(n, ctx.native(['fuzz-limits', n, 'count'])),
        cTime: rate(timed, ctx.native(['fuzz-limits', timed, 'time'])),
        cNone: rate(n, ctx.native(['fuzz', n, 'context'])),
        pyCount: ctx.python(['fuzz-limits', ctx.size(5_000), 'count'], ctx.size(5_000)),
        pyTime: ctx.python(['fuzz-limits', timed, 'time'], timed),
        ...module,
        asyncTime: await moduleFuzzAsync(ctx.size(5_000), [10_000]),
      };
    },
    rows: [
      { title: 'fuzz loop, instruction count (1000): emuStart', unit: 'iter/s', c: 'cCount', python: 'pyCount', module: 'count', target: { c: 0.9 } },
      { title: 'same, memRead into a Buffer of the loop', unit: 'iter/s', c: 'cCount', python: 'pyCount', module: 'countInto' },
      { title: 'same, through a binding that checks nothing (floor.c)', unit: 'iter/s', c: 'cCount', module: 'floorCount' },
      { title: 'module counted loop (memRead into) / the same loop through floor.c', unit: 'x', module: (m) => (m.floorCount ? m.countInto / m.floorCount : undefined), noRatio: true },
      { title: 'fuzz loop, 10 ms time limit: emuStart', unit: 'iter/s', c: 'cTime', python: 'pyTime', module: 'time' },
      { title: 'fuzz loop, 10 ms time limit: emuStartAsync', unit: 'iter/s', c: 'cTime', python: 'pyTime', module: 'asyncTime' },
      { title: 'fuzz loop, no limit: emuStart (the fixed cost of an iteration)', unit: 'iter/s', c: 'cNone', module: 'none' },
      { title: 'time-limited loop / count-limited loop (module)', unit: 'x', module: (m) => m.time / m.count, noRatio: true, target: { self: 0.9 } },
      { title: 'module count-limited loop / C time-limited loop', unit: 'x', module: (m) => m.count / m.cTime, noRatio: true, target: { self: 10 } },
    ],
    notes: (m) => [`fuzz loop per iteration, no limit: C ${(1e6 / m.cNone).toFixed(2)} us, module ${(1e6 / m.none).toFixed(2)} us, ` +
      `of which the module's calls alone: contextRestore ${m.restoreUs.toFixed(2)} us, memWrite of 64 bytes ` +
      `${m.writeUs.toFixed(2)} us, emuStart ${m.runUs.toFixed(2)} us, memRead of 4 bytes ${m.readUs.toFixed(2)} us ` +
      `(${m.readIntoUs.toFixed(2)} us into a Buffer of the loop's); ` +
      `C's whole iteration with an instruction count ${(1e6 / m.cCount).toFixed(2)} us, with the library's 10 ms time limit ` +
      `${(1e6 / m.cTime).toFixed(1)} us`],
  },
  {
    name: 'coverage',
    short: true,
    title: 'edge coverage of every block: the native map against the same block hook in C and in Python',
    async measure(ctx) {
      const n = ctx.size(LOOP_ITERATIONS / 5);
      const pythonBlocks = ctx.size(300_000);
      const prepare = (uc) => { uc.hookAddCoverage(new SharedArrayBuffer(1 << 16)); };
      return {
        c: rate(n, ctx.native(['coverage', n])),
        python: ctx.python(['coverage', pythonBlocks], pythonBlocks),
        sync: rate(n, await moduleRun(loopCode(n), { asynchronous: false, prepare })),
        async: rate(n, await moduleRun(loopCode(n), { asynchronous: true, prepare })),
      };
    },
    rows: [
      { title: 'coverage map: emuStart (C, Python: the same edge count in a block hook)', unit: 'blocks/s', c: 'c', python: 'python', module: 'sync', target: { c: 0.8, python: 20 } },
      { title: 'coverage map: emuStartAsync (the map is the control point)', unit: 'blocks/s', c: 'c', python: 'python', module: 'async', target: { c: 0.8, python: 20 } },
    ],
  },
  {
    name: 'time-limits',
    once: true,
    title: 'a million runs of jmp $ in a row, each under a time limit of 1 to 50 us: how late they end',
    async measure(ctx) {
      const n = ctx.size(1_000_000);
      // The library's timer costs a thread per run and loses some stops,
      // each of which the C program waits 10 ms for before it ends the run.
      const cRuns = ctx.size(100_000);
      const [, , cMedian, cP99, cP999, cMax, cLost] = ctx.nativeFields(['time-limits', cRuns]);
      const sync = await moduleTimeLimits(n, false);
      const async = await moduleTimeLimits(n, true);
      return {
        cMedian, cP99, cP999, cMax, cLost, cRuns,
        ...Object.fromEntries(Object.entries(sync).map(([key, value]) => [`sync${key}`, value])),
        ...Object.fromEntries(Object.entries(async).map(([key, value]) => [`async${key}`, value])),
      };
    },
    rows: [
      ...['Median', 'P99', 'P999', 'Max'].map((quantile) => [quantile, {
        Median: 'the median', P99: 'the 99th percentile', P999: 'the 99.9th percentile', Max: 'the worst',
      }[quantile]]).flatMap(([quantile, label]) => [
        { title: `time past the limit at ${label}: emuStart (C: the library's limit)`, unit: 'us', c: `c${quantile}`,
          module: `sync${quantile}`, noRatio: true, target: quantile === 'P999' ? { max: 5000 } : undefined },
        { title: `time past the limit at ${label}: emuStartAsync (settled promise)`, unit: 'us', c: `c${quantile}`,
          module: `async${quantile}`, noRatio: true, target: quantile === 'P999' ? { max: 5000 } : undefined },
      ]),
      { title: 'runs whose stop was lost, per 100,000 (C: ended from outside; module: any not ended by the limit)', unit: 'runs',
        c: (m) => (1e5 * m.cLost) / m.cRuns, module: (m) => (1e5 * (m.syncLost + m.asyncLost)) / (m.syncRuns + m.asyncRuns),
        noRatio: true, target: { max: 0 } },
    ],
    notes: (m) => [`time limits: C ${m.cRuns} runs with the library's timer (lost ${m.cLost}), module ${m.syncRuns} ` +
      `emuStart and ${m.asyncRuns} emuStartAsync runs; times past the limit are measured by the caller, from the call ` +
      'to its return (emuStart) or to the promise settling (emuStartAsync)'],
  },
  {
    name: 'tracking',
    short: true,
    title: 'what tracking guest writes costs a run: a loop of loads',
    async measure(ctx) {
      const n = ctx.size(LOOP_ITERATIONS);
      const code = loadCode(n);
      const engines = { plain: engineWith(code), cold: engineWith(code), warm: engineWith(code) };
      try {
        startTracking(engines.cold.uc);
        engines.warm.uc.emuStart(CODE, engines.warm.end);
        startTracking(engines.warm.uc);
        const samples = {
          c: rate(n, ctx.native(['load-loop', n, 'plain'])),
          cHook: rate(n, ctx.native(['load-loop', n, 'hook'])),
          cLate: rate(n, ctx.native(['load-loop', n, 'late'])),
        };
        for (const [name, { uc, end }] of Object.entries(engines)) {
          settle();
          const started = now();
          uc.emuStart(CODE, end);
          samples[name] = rate(n, now() - started);
        }
        return samples;
      } finally {
        for (const { uc } of Object.values(engines)) uc.close();
      }
    },
    rows: [
      { title: 'load loop: emuStart, writes not tracked', unit: 'loads/s', c: 'c', module: 'plain' },
      { title: 'load loop, translated while writes are tracked (C: an empty write hook)', unit: 'loads/s', c: 'cHook', module: 'cold' },
      { title: 'load loop, translated before the tracking began (C: the hook added after a run)', unit: 'loads/s', c: 'cLate', module: 'warm' },
      { title: 'translated while tracked / not tracked (C: with the hook / without)', unit: 'x', c: (m) => m.cHook / m.c, module: (m) => m.cold / m.plain, noRatio: true },
      { title: 'translated before the tracking began / not tracked (C: hook added late / none)', unit: 'x', c: (m) => m.cLate / m.c, module: (m) => m.warm / m.plain, noRatio: true },
    ],
  },
  {
    name: 'hook-churn',
    title: 'hookAdd + hookDel of a code hook, no run in between',
    async measure(ctx) {
      const samples = {};
      for (const cycles of [5_000, 20_000]) {
        const n = ctx.size(cycles);
        samples[`c${cycles}`] = rate(n, ctx.native(['hook-churn', n]));
        samples[`python${cycles}`] = ctx.python(['hook-churn', n], n);
        const { uc } = engineWith(INC_RAX);
        try {
          const callback = () => {};
          settle();
          const started = now();
          for (let i = 0; i < n; i++) uc.hookDel(uc.hookAdd(HOOK.CODE, callback));
          samples[`module${cycles}`] = rate(n, now() - started);
        } finally {
          uc.close();
        }
      }
      return samples;
    },
    rows: [5_000, 20_000].map((cycles) => ({
      title: `${cycles.toLocaleString('en')} cycles in a row`,
      unit: 'cycles/s', c: `c${cycles}`, python: `python${cycles}`, module: `module${cycles}`,
    })),
  },
  {
    name: 'scaling',
    short: true,
    title: 'K engines running asynchronously at once',
    async measure(ctx) {
      const n = ctx.size(LOOP_ITERATIONS);
      const samples = {};
      for (const k of [1, 2, 4]) {
        samples[`c${k}`] = rate(k * loopInstructions(n), ctx.native(['scaling', n, k, 'block']));
        const engines = Array.from({ length: k }, () => engineWith(loopCode(n)));
        try {
          settle();
          const started = now();
          await Promise.all(engines.map(({ uc, end }) => uc.emuStartAsync(CODE, end)));
          samples[`module${k}`] = rate(k * loopInstructions(n), now() - started);
        } finally {
          for (const { uc } of engines) uc.close();
        }
      }
      return samples;
    },
    rows: [
      ...[1, 2, 4].map((k) => ({
        title: `${k} engine${k > 1 ? 's' : ''} at once, aggregate (C: ${k} thread${k > 1 ? 's' : ''}, empty block hook)`,
        unit: 'instr/s', c: `c${k}`, module: `module${k}`,
      })),
      ...[2, 4].map((k) => ({
        title: `${k} engines at once / 1 engine`,
        unit: 'x',
        c: (m) => m[`c${k}`] / m.c1,
        module: (m) => m[`module${k}`] / m.module1,
        noRatio: true,
        target: k === 4 ? { self: 3.5 } : undefined,
      })),
    ],
  },
  {
    name: 'event-memory',
    title: 'memory held per queued event of a synchronous run with a code hook',
    async measure(ctx) {
      const n = ctx.size(HOOK_EVENTS / 2);
      const hooked = eventMemory('hook', n);
      const plain = eventMemory('plain', n);
      if (hooked.delivered !== hooked.events) {
        throw new Error(`event-memory: ${hooked.delivered} of ${hooked.events} callbacks ran`);
      }
      return {
        rss: (hooked.rssAtReturn - plain.rssAtReturn) / hooked.events,
        heap: (hooked.heapAtReturn - plain.heapAtReturn) / hooked.events,
        kept: (hooked.rssAfterDrain - plain.rssAfterDrain) / hooked.events,
        hookedGrowth: hooked.rssAtReturn,
        plainGrowth: plain.rssAtReturn,
        events: hooked.events,
      };
    },
    rows: [
      { title: 'held per queued event at emuStart return (rss, minus the run without hooks)', unit: 'B/event', module: 'rss', target: { max: 48 } },
      { title: 'same, JS heap + external', unit: 'B/event', module: 'heap' },
      { title: 'rss still grown after the callbacks drained (freed memory the allocator keeps)', unit: 'B/event', module: 'kept' },
    ],
    notes: (m) => [`event memory: rss grew ${(m.hookedGrowth / 2 ** 20).toFixed(1)} MiB by the return of a run that queued ` +
      `${m.events} events, ${(m.plainGrowth / 2 ** 20).toFixed(1)} MiB without hooks`],
  },
];

// Has `uc` track guest writes from now on: its write hook goes in at its
// second stateRestore.
function startTracking(uc) {
  const state = uc.stateSave();
  uc.stateRestore(state);
  uc.stateRestore(state);
  return state;
}

// The snapshot fuzzing loop, four ways: contextRestore on an engine that
// tracks no writes, and on one that tracks them from before its first run
// (so that all its code is translated with the write hook in place);
// stateRestore of a state saved before the loop (the hook goes in at the
// second restore, after the first run), and the same on an engine that
// tracks from before its first run. The four take turns in rounds of a few
// hundred iterations, so that the machine's load hits them alike; each
// returns iterations per second.
function moduleFuzz(n) {
  const ROUND = 500;
  const variants = ['context', 'contextTracked', 'state', 'stateTracked'].map((name) => {
    const { uc, end } = fuzzEngine();
    const context = uc.contextSave();
    let state = null;
    if (name.endsWith('Tracked')) state = startTracking(uc);
    else if (name === 'state') state = uc.stateSave();
    const restore = name.startsWith('state') ? () => uc.stateRestore(state) : () => uc.contextRestore(context);
    return { name, uc, end, restore, ns: 0n, done: 0 };
  });
  const input = Buffer.alloc(64);
  const rounds = (variant, count) => {
    const { uc, end, restore } = variant;
    const started = now();
    for (let i = 0; i < count; i++) {
      restore();
      input.writeUInt32LE(variant.done + i, 0);
      uc.memWrite(FUZZ.INPUT, input);
      uc.emuStart(CODE, end);
      sink = uc.memRead(FUZZ.RESULT, 4);
    }
    return now() - started;
  };
  try {
    for (const variant of variants) rounds(variant, Math.min(ROUND, n)); // warm-up
    settle();
    while (variants[0].done < n) {
      const count = Math.min(ROUND, n - variants[0].done);
      for (const variant of variants) {
        variant.ns += rounds(variant, count);
        variant.done += count;
      }
    }
    return Object.fromEntries(variants.map((variant) => [variant.name, rate(variant.done, variant.ns)]));
  } finally {
    for (const { uc } of variants) uc.close();
  }
}

// The fuzzing loop (restore a context, write the 64-byte input, run FNV-1a
// over it, read the hash) several ways, one engine each (a run without a
// count after one with a count flushes the library's translations): under
// an instruction count, the same reading the hash into a Buffer of the
// loop's, under a 10 ms time limit, and with no limit; and, where `floor`
// (floor.c) built, the counted loop through a binding that checks nothing,
// reading into the loop's Buffer too. The variants take turns in rounds of
// a few hundred iterations. Also the module's calls of an iteration alone,
// in microseconds each.
function moduleFuzzLimits(n, floor) {
  const ROUND = 500;
  const input = Buffer.alloc(64);
  const hash = Buffer.alloc(4);
  const moduleVariant = (name, limits, into) => {
    const { uc, end } = fuzzEngine();
    const context = uc.contextSave();
    const read = into ? () => uc.memRead(FUZZ.RESULT, 4, hash) : () => uc.memRead(FUZZ.RESULT, 4);
    return { name, uc, end, limits, context, read, ns: 0n, done: 0, close: () => uc.close() };
  };
  const variants = [
    moduleVariant('count', [0, 1000], false),
    moduleVariant('countInto', [0, 1000], true),
    moduleVariant('time', [10_000], false),
    moduleVariant('none', [], false),
  ];
  if (floor) {
    floor.open(CODE, FUZZ.CODE, FUZZ.DATA, FUZZ.DATA_SIZE);
    const end = CODE + FUZZ.CODE.length;
    variants.push({ name: 'floorCount', uc: floor, end, limits: [0, 1000], context: undefined,
      read: () => floor.memRead(FUZZ.RESULT, 4, hash), ns: 0n, done: 0, close: () => floor.close() });
  }
  const rounds = (variant, count) => {
    const { uc, end, limits, context, read } = variant;
    const started = now();
    for (let i = 0; i < count; i++) {
      uc.contextRestore(context);
      input.writeUInt32LE(variant.done + i, 0);
      uc.memWrite(FUZZ.INPUT, input);
      uc.emuStart(CODE, end, ...limits);
      sink = read();
    }
    return now() - started;
  };
  try {
    for (const variant of variants) rounds(variant, Math.min(ROUND, n)); // warm-up
    settle();
    while (variants[0].done < n) {
      const count = Math.min(ROUND, n - variants[0].done);
      for (const variant of variants) {
        variant.ns += rounds(variant, count);
        variant.done += count;
      }
    }
    const result = Object.fromEntries(variants.map((variant) => [variant.name, rate(variant.done, variant.ns)]));
    // Each call of the loop alone, on the engine without a limit.
    const { uc, end, context } = variants[3];
    const micros = (call) => 1e6 / timedLoop(n, (_, count) => { for (let i = 0; i < count; i++) call(); });
    result.restoreUs = micros(() => uc.contextRestore(context));
    result.writeUs = micros(() => uc.memWrite(FUZZ.INPUT, input));
    result.readUs = micros(() => { sink = uc.memRead(FUZZ.RESULT, 4); });
    result.readIntoUs = micros(() => { sink = uc.memRead(FUZZ.RESULT, 4, hash); });
    result.runUs = micros(() => { uc.contextRestore(context); uc.emuStart(CODE, end); }) - result.restoreUs;
    return result;
  } finally {
    for (const variant of variants) variant.close();
  }
}

// The same loop with emuStartAsync.
async function moduleFuzzAsync(n, limits) {
  const { uc, end } = fuzzEngine();
  const context = uc.contextSave();
  const input = Buffer.alloc(64);
  try {
    const iteration = async (i) => {
      uc.contextRestore(context);
      input.writeUInt32LE(i, 0);
      uc.memWrite(FUZZ.INPUT, input);
      await uc.emuStartAsync(CODE, end, ...limits);
      sink = uc.memRead(FUZZ.RESULT, 4);
    };
    for (let i = 0; i < Math.min(500, n); i++) await iteration(i);
    settle();
    const started = now();
    for (let i = 0; i < n; i++) await iteration(i);
    return rate(n, now() - started);
  } finally {
    uc.close();
  }
}

// n runs of jmp $ in a row under time limits of 1 to 50 us, each timed by
// the caller; every one must end by its limit. Times past the limit in
// microseconds at the median, 99th and 99.9th percentile and the worst.
async function moduleTimeLimits(n, asynchronous) {
  const { uc } = engineWith(Buffer.from([0xeb, 0xfe])); // 0x1000  jmp $
  const late = new Float64Array(n);
  let lost = 0;
  try {
    settle();
    for (let i = 0; i < n; i++) {
      const limit = 1 + (i % 50);
      const started = now();
      if (asynchronous) await uc.emuStartAsync(CODE, CODE + 0x800, limit);
      else uc.emuStart(CODE, CODE + 0x800, limit);
      late[i] = Number(now() - started) / 1000 - limit;
      if (uc.stopReason.kind !== 'timeLimit') lost++;
    }
  } finally {
    uc.close();
  }
  late.sort();
  const at = (fraction) => late[Math.min(n - 1, Math.floor(fraction * n))];
  return { Median: at(0.5), P99: at(0.99), P999: at(0.999), Max: late[n - 1], Lost: lost, Runs: n };
}

// A ring whose pages are already faulted in, so that no run pays for the
// first touch of fresh shared memory (hookAddSAB rewrites the header).
function touchedRing(slotCount) {
  const ring = new TraceRing({ slotCount });
  new Uint8Array(ring.buffer).fill(0xff, 64);
  return ring;
}

// The trace ring filled during an asynchronous run and drained on this
// thread between turns of the event loop; timed until the run has ended and
// the ring is empty.
async function traceAsync(code, events) {
  const ring = touchedRing(TRACE_SLOTS);
  const { uc, end } = engineWith(code);
  const noop = () => {};
  try {
    ring.attach(uc);
    settle();
    let consumed = 0;
    let finished = false;
    const started = now();
    const run = uc.emuStartAsync(CODE, end).then(() => { finished = true; });
    while (!finished) {
      consumed += ring.drainEach(noop);
      await new Promise((resolve) => setImmediate(resolve));
    }
    await run;
    consumed += ring.drainEach(noop);
    const ns = now() - started;
    checkTrace(consumed, ring.dropped, events);
    return { ns, dropped: ring.dropped };
  } finally {
    uc.close();
  }
}

// The trace ring filled during emuStart while a Worker drains it; timed until
// the Worker has seen every event.
async function traceWithWorker(code, events) {
  const ring = touchedRing(TRACE_SLOTS);
  const control = new SharedArrayBuffer(4);
  const worker = new Worker(path.join(__dirname, 'trace-drain.js'), { workerData: { buffer: ring.buffer, control } });
  const messages = [];
  let wake = () => {};
  worker.on('message', (message) => { messages.push(message); wake(); });
  const next = () => new Promise((resolve, reject) => {
    if (messages.length > 0) return resolve(messages.shift());
    wake = () => resolve(messages.shift());
    worker.once('error', reject);
    return undefined;
  });
  const { uc, end } = engineWith(code);
  try {
    ring.attach(uc);
    await next(); // 'ready'
    settle();
    const started = now();
    uc.emuStart(CODE, end);
    Atomics.store(new Int32Array(control), 0, events);
    Atomics.notify(new Int32Array(control), 0);
    const { consumed, dropped } = await next();
    const ns = now() - started;
    checkTrace(consumed, dropped, events);
    return { ns, dropped };
  } finally {
    uc.close();
    await worker.terminate();
  }
}

// The producer's side alone: emuStart into a ring with a slot for every
// event, read by nobody.
async function traceProducer(code, events) {
  let slotCount = 1;
  while (slotCount <= events) slotCount *= 2;
  const ring = touchedRing(slotCount);
  const { uc, end } = engineWith(code);
  try {
    ring.attach(uc);
    settle();
    const started = now();
    uc.emuStart(CODE, end);
    const ns = now() - started;
    checkTrace(ring.pending, ring.dropped, events);
    return ns;
  } finally {
    uc.close();
  }
}

function checkTrace(consumed, dropped, events) {
  if (consumed + dropped !== events) {
    throw new Error(`trace: ${consumed} consumed + ${dropped} dropped, expected ${events} events`);
  }
}

function eventMemory(mode, iterations) {
  const output = execFileSync(process.execPath, ['--expose-gc', path.join(__dirname, 'event-memory.js'), mode, String(iterations)],
    { encoding: 'utf8' });
  return JSON.parse(output);
}

workloads.push(...require('./held'));

module.exports = { workloads };
