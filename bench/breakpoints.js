'use strict';

// What native breakpoints cost: the same guest loop (~30M instructions) run
// by the C library alone (plain, with an empty block hook, and with an
// address-comparing code hook), by emuStart and emuStartAsync without
// breakpoints, and with one breakpoint that is never reached. Asynchronous
// runs carry a block hook as their control point, so that emuStop and
// breakpoints added during the run stop the guest exactly. Prints medians and
// ratios against the C library measured in the same run.
// Usage: node bench/breakpoints.js
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Unicorn, ARCH, MODE, PROT } = require('..');

const ITERATIONS = 15_000_000; // two instructions each
const REPEATS = 7;

function buildNative() {
  const binary = path.join(os.tmpdir(), `tindral-bench-loop-${process.pid}`);
  execFileSync('gcc', ['-O2', '-o', binary, path.join(__dirname, 'loop.c'), '-lunicorn']);
  return binary;
}

function nativeMedian(binary, mode) {
  const args = [String(ITERATIONS), String(REPEATS)];
  if (mode) args.push(mode);
  return Number(execFileSync(binary, args, { encoding: 'utf8' }).trim());
}

function engine() {
  const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
  uc.memMap(0x1000, 0x1000, PROT.ALL);
  const code = Buffer.from([0xb9, 0, 0, 0, 0, 0xff, 0xc9, 0x75, 0xfc]); // mov ecx, n; dec ecx; jnz
  code.writeUInt32LE(ITERATIONS, 1);
  uc.memWrite(0x1000, code);
  return { uc, end: 0x1000 + code.length };
}

async function moduleMedian(run) {
  const times = [];
  for (let i = 0; i < REPEATS; i++) {
    const { uc, end } = engine();
    const started = process.hrtime.bigint();
    await run(uc, end);
    times.push(Number(process.hrtime.bigint() - started));
    uc.close();
  }
  return times.sort((a, b) => a - b)[REPEATS >> 1];
}

async function main() {
  const binary = buildNative();
  try {
    const rows = [
      ['C library, no hook', nativeMedian(binary)],
      ['C library, address-comparing hook', nativeMedian(binary, 'hook')],
      ['C library, empty block hook', nativeMedian(binary, 'block')],
      ['emuStart, no breakpoint', await moduleMedian((uc, end) => uc.emuStart(0x1000, end))],
      ['emuStartAsync, no breakpoint', await moduleMedian((uc, end) => uc.emuStartAsync(0x1000, end))],
      ['emuStart, breakpoint never reached', await moduleMedian((uc, end) => {
        uc.breakpointAdd(0xdead0000);
        uc.emuStart(0x1000, end);
      })],
      ['emuStartAsync, breakpoint never reached', await moduleMedian((uc, end) => {
        uc.breakpointAdd(0xdead0000);
        return uc.emuStartAsync(0x1000, end);
      })],
    ];
    const base = rows[0][1];
    const hooked = rows[1][1];
    console.log(`${os.cpus().length} cores, ${ITERATIONS * 2} guest instructions, median of ${REPEATS}`);
    console.log('workload'.padEnd(42), 'ms'.padStart(8), 'C/module'.padStart(10), 'C hook/module'.padStart(14));
    for (const [name, ns] of rows) {
      console.log(name.padEnd(42), (ns / 1e6).toFixed(1).padStart(8), (base / ns).toFixed(2).padStart(10),
        (hooked / ns).toFixed(2).padStart(14));
    }
  } finally {
    fs.rmSync(binary, { force: true });
  }
}

main().catch((err) => { console.error(err); process.exit(1); });
