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

// n iterations: one 8-byte load from 0x2000 each.
function loadCode(n) {
  const code = Buffer.from([
    0xb9, 0, 0, 0, 0, //                               0x1000  mov ecx, n
    0x48, 0x8b, 0x04, 0x25, 0x00, 0x20, 0x00, 0x00, // 0x1005  mov rax, qword ptr [0x2000]
    0xff, 0xc9, //                                     0x100d  dec ecx
    0x75, 0xf4, //                                     0x100f  jnz 0x1005
  ]);
  code.writeUInt32LE(n, 1);
  return code;
}

// The snapshot fuzzing loop: 16 MiB mapped (the code page and the data
// region, whose first page is the input and whose second holds the hash);
// each run hashes the 64-byte input with FNV-1a and stores the hash into
// four pages of the data region.
const FUZZ = {
  DATA: 0x100000,
  DATA_SIZE: 0x1000000 - 0x1000,
  INPUT: 0x100000,
  RESULT: 0x101000,
  CODE: Buffer.from([
    0xbe, 0x00, 0x00, 0x10, 0x00, //             0x1000  mov esi, 0x100000
    0xb9, 0x40, 0x00, 0x00, 0x00, //             0x1005  mov ecx, 64
    0xb8, 0xc5, 0x9d, 0x1c, 0x81, //             0x100a  mov eax, 0x811c9dc5
    0x0f, 0xb6, 0x16, //                         0x100f  movzx edx, byte ptr [rsi]
    0x31, 0xd0, //                               0x1012  xor eax, edx
    0x69, 0xc0, 0x93, 0x01, 0x00, 0x01, //       0x1014  imul eax, eax, 0x01000193
    0x48, 0xff, 0xc6, //                         0x101a  inc rsi
    0xff, 0xc9, //                               0x101d  dec ecx
    0x75, 0xee, //                               0x101f  jnz 0x100f
    0x89, 0x04, 0x25, 0x00, 0x00, 0x40, 0x00, // 0x1021  mov dword ptr [0x400000], eax
    0x89, 0x04, 0x25, 0x00, 0x00, 0x80, 0x00, // 0x1028  mov dword ptr [0x800000], eax
    0x89, 0x04, 0x25, 0x00, 0x00, 0xc0, 0x00, // 0x102f  mov dword ptr [0xc00000], eax
    0x89, 0x04, 0x25, 0x00, 0x10, 0x10, 0x00, // 0x1036  mov dword ptr [0x101000], eax
  ]),
};

// An engine laid out for the fuzzing loop.
function fuzzEngine() {
  const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
  uc.memMap(CODE, 0x1000, PROT.ALL);
  uc.memMap(FUZZ.DATA, FUZZ.DATA_SIZE, PROT.READ | PROT.WRITE);
  uc.memWrite(CODE, FUZZ.CODE);
  return { uc, end: CODE + FUZZ.CODE.length };
}

const loopInstructions = (n) => 2 * n + 1;

// An x86-64 engine with code and data pages mapped and `code` at CODE;
// `end` is the address after the code, where the run stops.
function engineWith(code) {
  const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
  uc.memMap(CODE, 0x2000, PROT.ALL);
  uc.memWrite(CODE, code);
  return { uc, end: CODE + code.length };
}

module.exports = {
  CODE, DATA, BIG, BIG_SIZE, INC_RAX, FUZZ, loopCode, storeCode, loadCode, loopInstructions, engineWith, fuzzEngine,
};
