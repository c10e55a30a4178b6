'use strict';

// Guest code for the time-limit tests: x86-64 loops that never end by
// themselves, one that ends after a known number of iterations, and runs of
// either kind that report what ended them. The tests run these in child
// processes, so that a synchronous run whose stop is lost fails the test
// instead of hanging it.
const { Unicorn, ARCH, MODE, PROT, HOOK, X86_REG } = require('../..');

const BASE = 0x1000;

// Each loop: its code at BASE, and the hooks it needs (`seen` counts what
// the loop did, so that a test can tell it ran).
const ENDLESS = {
  'jmp $': {
    code: [0xeb, 0xfe], //                   0x1000  jmp $
    prepare: () => {},
    progress: (uc) => Number(uc.regRead(X86_REG.RIP)) === BASE,
  },
  'a two-block loop': {
    code: [
      0x48, 0xff, 0xc0, //                   0x1000  inc rax
      0xeb, 0x02, //                         0x1003  jmp 0x1007
      0x0f, 0x0b, //                         0x1005  ud2 (never reached)
      0x48, 0xff, 0xc3, //                   0x1007  inc rbx
      0xeb, 0xf4, //                         0x100a  jmp 0x1000
    ],
    prepare: () => {},
    progress: (uc) => uc.regRead(X86_REG.RAX) > 0n && uc.regRead(X86_REG.RBX) > 0n,
  },
  'a loop through an interrupt handler': {
    code: [
      0xcd, 0x80, //                         0x1000  int 0x80
      0xeb, 0xfc, //                         0x1002  jmp 0x1000
    ],
    prepare: (uc, seen) => uc.hookAdd(HOOK.INTR, () => { seen.interrupts += 1; }),
    progress: (uc, seen) => seen.interrupts > 0,
  },
  'an interrupt callback that moves the program counter back to the int': {
    code: [
      0xcd, 0x80, //                         0x1000  int 0x80
      0xf4, //                               0x1002  hlt (never reached)
    ],
    prepare: (uc, seen) => uc.hookAdd(HOOK.INTR, () => {
      seen.interrupts += 1;
      uc.regWrite(X86_REG.RIP, BigInt(BASE));
    }),
    progress: (uc, seen) => seen.interrupts > 0 && Number(uc.regRead(X86_REG.RIP)) === BASE,
  },
};

// `iterations` turns of a two-instruction loop, then FINITE_END.
function finiteCode(iterations) {
  const code = [
    0xb9, 0, 0, 0, 0, //                     0x1000  mov ecx, iterations
    0x48, 0xff, 0xc0, //                     0x1005  inc rax
    0xff, 0xc9, //                           0x1008  dec ecx
    0x75, 0xf9, //                           0x100a  jnz 0x1005
  ];
  const bytes = Buffer.from(code);
  bytes.writeUInt32LE(iterations, 1);
  return [...bytes];
}
const FINITE_END = BASE + 12;

function engineWith(code) {
  const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
  uc.memMap(BASE, 0x1000, PROT.ALL);
  uc.memWrite(BASE, Buffer.from(code));
  return uc;
}

// One run of `kind` ('emuStart' or 'emuStartAsync'): how long it took in
// microseconds, what stopReason said, and the error it ended with (or null).
async function timedRun(uc, kind, args) {
  const started = process.hrtime.bigint();
  let error = null;
  try {
    if (kind === 'emuStart') uc.emuStart(...args);
    else await uc.emuStartAsync(...args);
  } catch (thrown) {
    error = thrown.message;
  }
  const micros = Number(process.hrtime.bigint() - started) / 1000;
  // BigInt addresses as Numbers, so that the result crosses as JSON.
  const reason = JSON.parse(JSON.stringify(uc.stopReason, (key, value) => (typeof value === 'bigint' ? Number(value) : value)));
  return { micros, reason, error };
}

module.exports = { BASE, ENDLESS, finiteCode, FINITE_END, engineWith, timedRun };
