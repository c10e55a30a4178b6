'use strict';

// The guest code every implementation runs, and engines with it in place.
// native.c and unicorn_py.py carry the same bytes.
const { Unicorn, ARCH, MODE, PROT } = require('../..');

const CODE = 0x1000;
const DATA = 0x2000;
const BIG = 0x100000;
const BIG_SIZE = 1 << 20;

// n iterations: 2n + 1 instructions in n blocks.
function loopCode(n) {
  const code = Buffer.from([
    0xb9, 0, 0, 0, 0, // 0x1000  mov ecx, n
    0xff, 0xc9,       // 0x1005  dec ecx
    0x75, 0xfc,       // 0x1007  jnz 0x1005
  ]);
  code.writeUInt32LE(n, 1);
  return code;
}

// n iterations: one 4-byte store to 0x2000 each.
function storeCode(n) {
  const code = Buffer.from([
    0xb9, 0, 0, 0, 0,             // 0x1000  mov ecx, n
    0xbf, 0x00, 0x20, 0x00, 0x00, // 0x1005  mov edi, 0x2000
    0x89, 0x0f,                   // 0x100a  mov [rdi], ecx
    0xff, 0xc9,                   // 0x100c  dec ecx
    0x75, 0xfa,                   // 0x100e  jnz 0x100a
  ]);
  code.writeUInt32LE(n, 1);
  return code;
}

const INC_RAX = Buffer.from([0x48, 0xff, 0xc0]); // 0x1000  inc rax

const loopInstructions = (n) => 2 * n + 1;

// An x86-64 engine with code and data pages mapped and `code` at CODE;
// `end` is the address after the code, where the run stops.
function engineWith(code) {
  const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
  uc.memMap(CODE, 0x2000, PROT.ALL);
  uc.memWrite(CODE, code);
  return { uc, end: CODE + code.length };
}

module.exports = { CODE, DATA, BIG, BIG_SIZE, INC_RAX, loopCode, storeCode, loopInstructions, engineWith };
