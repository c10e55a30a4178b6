'use strict';

// Hooks and an asynchronous run: the guest asks the host for numbers with
// `int 0x80` and sums them. The interrupt callback holds the guest while it
// answers in EAX; a code hook counts instructions as they run; the promise
// settles once the run has ended and every callback has been called.
const { Unicorn, ARCH, MODE, PROT, HOOK, X86_REG } = require('..');

const CODE = 0x1000;
const code = Buffer.from([
  0xb9, 0x05, 0x00, 0x00, 0x00, // 0x1000  mov ecx, 5
  0x31, 0xdb,                   // 0x1005  xor ebx, ebx
  0xcd, 0x80,                   // 0x1007  int 0x80        ; host puts a number in eax
  0x01, 0xc3,                   // 0x1009  add ebx, eax
  0xff, 0xc9,                   // 0x100b  dec ecx
  0x75, 0xf8,                   // 0x100d  jnz 0x1007
]);
const END = CODE + code.length;   // 0x100f

const SPIN = 0x1100;
const spin = Buffer.from([0xeb, 0xfe]); // 0x1100  jmp $   (never ends by itself)

async function main() {
  const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
  uc.memMap(CODE, 0x1000, PROT.ALL);
  uc.memWrite(CODE, code);
  uc.memWrite(SPIN, spin);

  const answers = [3, 1, 4, 1, 5];
  uc.hookAdd(HOOK.INTR, (intno) => {
    // The guest is paused here, so registers may be read and written.
    const next = answers.shift();
    console.log(`int 0x${intno.toString(16)} at ecx=${uc.regRead(X86_REG.ECX)}: answering ${next}`);
    uc.regWrite(X86_REG.EAX, next);
  });
  let executed = 0;
  const counter = uc.hookAdd(HOOK.CODE, () => { executed += 1; });

  await uc.emuStartAsync(CODE, END);
  console.log(`sum in ebx: ${uc.regRead(X86_REG.EBX)} after ${executed} instructions`);
  uc.hookDel(counter);

  // An endless loop ended from a callback: emuStop works during a run.
  let seen = 0;
  uc.hookAdd(HOOK.CODE, () => { if (++seen === 1000) uc.emuStop(); }, SPIN, SPIN);
  await uc.emuStartAsync(SPIN, SPIN + 2);
  console.log(`spin loop stopped after ${seen >= 1000 ? 'at least 1000' : seen} iterations`);

  uc.close(); // deletes the hooks, so the process can exit
}

main().catch((err) => { console.error(err); process.exit(1); });
