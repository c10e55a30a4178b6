'use strict';

// An OS shim: a program compiled from C (examples/os-shim/hello.c) that
// talks to its OS through `syscall` runs in an engine, and its write and
// exit calls are served in JavaScript by an instruction hook, which holds
// the guest at each call. The same program runs with emuStart and with
// emuStartAsync.
//   node examples/os-shim.js
const fs = require('node:fs');
const path = require('node:path');
const { Unicorn, ARCH, MODE, PROT, HOOK, X86_REG } = require('..');
const { UC_X86_INS_SYSCALL } = require('../constants');
const { loadElf } = require('./os-shim/elf');

const program = fs.readFileSync(path.join(__dirname, 'os-shim', 'hello.elf'));
const STACK_TOP = 0x7fff0000;

// An engine with the program loaded, a stack, and its system calls served:
// write(fd, buffer, length) to stdout or stderr, and exit(status).
function boot(output) {
  const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
  const { entry } = loadElf(uc, program);
  uc.memMap(STACK_TOP - 0x10000, 0x10000, PROT.RW);
  uc.regWrite(X86_REG.RSP, STACK_TOP - 8);
  const exit = { status: undefined };
  uc.hookAdd(HOOK.INSN, () => {
    const [number, a0, a1, a2] = uc.regReadBatch([X86_REG.RAX, X86_REG.RDI, X86_REG.RSI, X86_REG.RDX]);
    switch (number) {
      case 1n: // write
        if (a0 !== 1n && a0 !== 2n) {
          uc.regWrite(X86_REG.RAX, -9n); // -EBADF
          break;
        }
        output.write(uc.memRead(a1, Number(a2)));
        uc.regWrite(X86_REG.RAX, a2);
        break;
      case 60n: // exit
        exit.status = Number(a0);
        uc.emuStop();
        break;
      default:
        uc.regWrite(X86_REG.RAX, -38n); // -ENOSYS
    }
  }, { instruction: UC_X86_INS_SYSCALL });
  return { uc, entry, exit };
}

async function main() {
  const first = boot(process.stdout);
  first.uc.emuStart(first.entry, 0, 1_000_000);
  console.log(`emuStart: the guest exited with ${first.exit.status}`);
  first.uc.close();

  const second = boot(process.stdout);
  await second.uc.emuStartAsync(second.entry, 0, 1_000_000);
  console.log(`emuStartAsync: the guest exited with ${second.exit.status}`);
  second.uc.close();
}

if (require.main === module) main();

module.exports = { boot, program };
