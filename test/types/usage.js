'use strict';

// Plain JavaScript with checkJs: the declarations type `require` of the
// module, JSDoc annotations can name its types, and misuse is reported.
const { Unicorn, ARCH, MODE, PROT, HOOK, X86_REG } = require('tindral_unicorn');

/**
 * Runs `code` at 0x1000 and returns RAX.
 * @param {Buffer} code
 * @returns {bigint}
 */
function run(code) {
  const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
  uc.memMap(0x1000, 0x1000, PROT.ALL);
  uc.memWrite(0x1000, code);
  uc.hookAdd(HOOK.CODE, (address, size, sequence) => {
    /** @type {bigint} */
    const end = address + BigInt(size);
    console.log(sequence, end);
  });
  uc.emuStart(0x1000, 0x1000 + code.length);
  const rax = uc.regRead(X86_REG.RAX);
  /** @type {import('tindral_unicorn').StateObject} */
  const state = uc.stateSave();
  uc.stateRestore(state);
  uc.close();
  return typeof rax === 'bigint' ? rax : 0n;
}

/** @param {import('tindral_unicorn').Unicorn} uc */
function misuse(uc) {
  // @ts-expect-error TS2345: a string is no address
  uc.memMap('0x1000', 0x1000, PROT.ALL);
  // @ts-expect-error TS2365: a register value must be narrowed before arithmetic
  return uc.regRead(X86_REG.EAX) + 1;
}

module.exports = { run, misuse };
