'use strict';

// Workloads of callbacks that hold the guest: a held code hook during
// emuStart against the Python binding's code hook, the round trip of a held
// call during emuStartAsync, and the OS-shim example (a program compiled from
// C whose write and exit system calls are served by a held instruction hook)
// against the same program under Python.
const path = require('path');
const { Writable } = require('stream');
const { HOOK } = require('..');
const { CODE, loopCode, loopInstructions, engineWith } = require('./lib/guest');
const { boot, program } = require('../examples/os-shim');
const { loadElf } = require('../examples/os-shim/elf');

const now = () => process.hrtime.bigint();
const rate = (ops, ns) => (ops * 1e9) / Number(ns);

const HELD_EVENTS = 1_500_000;
const ROUND_TRIPS = 200_000;
const SHIM_CALLS = 100_000;

// The program's write calls, to nowhere.
const sink = new Writable({ write(chunk, encoding, done) { done(); } });

async function heldRun(code, type, asynchronous, onEvent) {
  const { uc, end } = engineWith(code);
  try {
    uc.hookAdd(type, onEvent, { hold: true });
    const started = now();
    if (asynchronous) await uc.emuStartAsync(CODE, end);
    else uc.emuStart(CODE, end);
    return now() - started;
  } finally {
    uc.close();
  }
}

// The gaps between consecutive held calls of an asynchronous run: a round
// trip each (the guest waits, the callback runs, the guest goes on to the
// next block).
async function roundTrips(n) {
  const gaps = new Float64Array(n);
  let count = 0;
  let last = 0n;
  const ns = await heldRun(loopCode(n), HOOK.BLOCK, true, () => {
    const at = now();
    if (last !== 0n && count < n) gaps[count++] = Number(at - last);
    last = now();
  });
  const sorted = gaps.subarray(0, count).sort();
  return {
    rate: rate(n, ns),
    median: sorted[count >> 1] / 1000,
    p99: sorted[Math.floor(count * 0.99)] / 1000,
  };
}

async function shimRun(calls, asynchronous) {
  const { uc, entry, exit } = boot(sink);
  try {
    const { symbols } = loadElfSymbols();
    const count = Buffer.alloc(8);
    count.writeBigInt64LE(BigInt(calls));
    uc.memWrite(symbols.iterations, count);
    const started = now();
    if (asynchronous) await uc.emuStartAsync(entry, 0);
    else uc.emuStart(entry, 0);
    const ns = now() - started;
    if (exit.status !== 42) throw new Error(`the guest exited with ${exit.status}`);
    return rate(calls + 1, ns);
  } finally {
    uc.close();
  }
}

let cachedSymbols;
function loadElfSymbols() {
  if (cachedSymbols === undefined) {
    // The symbols only: an engine to load into, thrown away.
    const { uc } = engineWith(loopCode(1));
    try {
      cachedSymbols = loadElf(uc, program);
    } finally {
      uc.close();
    }
  }
  return cachedSymbols;
}

module.exports = [
  {
    name: 'held-code',
    title: 'held code hook, trivial callback',
    async measure(ctx) {
      const n = ctx.size(HELD_EVENTS / 2);
      const events = loopInstructions(n);
      let calls = 0;
      const ns = await heldRun(loopCode(n), HOOK.CODE, false, () => { calls += 1; });
      if (calls !== events) throw new Error(`expected ${events} held callbacks, got ${calls}`);
      return {
        c: rate(events, ctx.native(['hook-code', n])),
        python: ctx.python(['hook-code', n], events),
        sync: rate(events, ns),
      };
    },
    rows: [
      { title: 'held code hook, trivial callback: emuStart (C, Python: a code hook)', unit: 'events/s', c: 'c', python: 'python', module: 'sync', target: { python: 2 } },
    ],
  },
  {
    name: 'held-roundtrip',
    title: 'held call round trip during emuStartAsync',
    short: true,
    async measure(ctx) {
      const n = ctx.size(ROUND_TRIPS);
      const trips = await roundTrips(n);
      let calls = 0;
      const sync = rate(n, await heldRun(loopCode(n), HOOK.BLOCK, false, () => { calls += 1; }));
      return { asyncRate: trips.rate, median: trips.median, p99: trips.p99, sync };
    },
    rows: [
      { title: 'held block hook: emuStartAsync round trips', unit: 'calls/s', module: 'asyncRate' },
      { title: 'same: emuStart (the callback called directly)', unit: 'calls/s', module: 'sync' },
      { title: 'emuStartAsync round trip, median', unit: 'µs', module: 'median', target: { max: 10 } },
      { title: 'emuStartAsync round trip, 99th percentile', unit: 'µs', module: 'p99' },
    ],
  },
  {
    name: 'os-shim',
    title: 'OS shim (examples/os-shim.js): write and exit served by a held syscall hook',
    async measure(ctx) {
      const calls = ctx.size(SHIM_CALLS);
      return {
        python: ctx.python(['os-shim', calls, path.join(__dirname, '..', 'examples', 'os-shim', 'hello.elf')], calls + 1),
        sync: await shimRun(calls, false),
        async: await shimRun(calls, true),
      };
    },
    rows: [
      { title: 'OS shim, system calls: emuStart', unit: 'calls/s', python: 'python', module: 'sync', target: { python: 1 } },
      { title: 'OS shim, system calls: emuStartAsync', unit: 'calls/s', python: 'python', module: 'async', target: { python: 1 } },
    ],
  },
];
