'use strict';

// Known-good guest code for every architecture the fuzzer opens engines of.
// Each target loads PROGRAM at CODE: a bounded counting loop, a store of the
// counter into the data page, an interrupt or system-call instruction, then
// the end of the program. SPIN sits at CODE + SPIN_OFFSET and never ends by
// itself; runs there always carry a limit.
//
// SPARC's `ta` and M68K's `trap` are left out: with an interrupt hook the
// library re-raises them forever (the guest never gets past the trap), and an
// exception loop like that under a time limit crashes libunicorn 2.0.1.
//
// Instruction words are written in the engine's byte order by `words()`.

const CODE = 0x1000;
const DATA = 0x2000;
const SPIN_OFFSET = 0x800;

function words(list, bigEndian, width = 4) {
  const out = [];
  for (const w of list) {
    for (let i = 0; i < width; i += 1) {
      const shift = bigEndian ? (width - 1 - i) * 8 : i * 8;
      out.push((w >>> shift) & 0xff);
    }
  }
  return out;
}

// Builds a target from named pieces; `starts` are the offsets where a run may
// begin (the first instruction of each piece).
function target(name, arch, mode, pieces, spin, extra) {
  const program = [];
  const starts = [];
  for (const piece of pieces) {
    starts.push(program.length);
    program.push(...piece);
  }
  return { name, arch, mode, program, starts, end: program.length, spin, ...extra };
}

const ARCH = { ARM: 1, ARM64: 2, MIPS: 3, X86: 4, PPC: 5, SPARC: 6, M68K: 7 };
const BE = 0x40000000;

const TARGETS = [
  target('x86-64', ARCH.X86, 8, [
    [
      0xb9, 0x05, 0x00, 0x00, 0x00, //             mov ecx, 5
      0x48, 0xff, 0xc0, //                         l: inc rax
      0xff, 0xc9, //                               dec ecx
      0x75, 0xf9, //                               jnz l
    ],
    [0x48, 0x89, 0x04, 0x25, 0x00, 0x20, 0x00, 0x00], // mov qword ptr [0x2000], rax
    [0xcd, 0x80], //                               int 0x80
    [0x0f, 0x05], //                               syscall
    [0x90], //                                     nop
  ], [0xeb, 0xfe], //                              jmp $
  { pc: 41, counter: 35, safeRegs: [35, 37, 38, 40, 43, 39, 106, 107, 122] }),

  target('x86-32', ARCH.X86, 4, [
    [
      0xb9, 0x05, 0x00, 0x00, 0x00, //             mov ecx, 5
      0x40, //                                     l: inc eax
      0x49, //                                     dec ecx
      0x75, 0xfc, //                               jnz l
    ],
    [0xa3, 0x00, 0x20, 0x00, 0x00], //             mov dword ptr [0x2000], eax
    [0xcd, 0x80], //                               int 0x80
    [0x90], //                                     nop
  ], [0xeb, 0xfe], //                              jmp $
  { pc: 26, counter: 19, safeRegs: [19, 21, 22, 24, 29, 23, 122] }),

  target('x86-16', ARCH.X86, 2, [
    [
      0xb9, 0x05, 0x00, //                         mov cx, 5
      0x40, //                                     l: inc ax
      0x49, //                                     dec cx
      0x75, 0xfc, //                               jnz l
    ],
    [0xa3, 0x00, 0x20], //                         mov word ptr [0x2000], ax
    [0xcd, 0x80], //                               int 0x80
    [0x90], //                                     nop
  ], [0xeb, 0xfe], //                              jmp $
  { pc: 34, counter: 3, safeRegs: [3, 8, 12, 18, 45, 14] }),

  target('arm', ARCH.ARM, 0, [
    words([
      0xe3a01005, //                               mov r1, #5
      0xe2800001, //                               l: add r0, r0, #1
      0xe2511001, //                               subs r1, r1, #1
      0x1afffffc, //                               bne l
    ], false),
    words([
      0xe3a02a02, //                               mov r2, #0x2000
      0xe5820000, //                               str r0, [r2]
    ], false),
    words([0xef000000], false), //                 svc #0
    words([0xe1a00000], false), //                 nop (mov r0, r0)
  ], words([0xeafffffe], false), //                b .
  { pc: 11, counter: 66, safeRegs: [66, 67, 68, 69, 70, 71] }),

  target('thumb', ARCH.ARM, 16, [
    words([
      0x2105, //                                   movs r1, #5
      0x3001, //                                   l: adds r0, #1
      0x3901, //                                   subs r1, #1
      0xd1fc, //                                   bne l
    ], false, 2),
    words([0xdf00], false, 2), //                  svc #0
    words([0xbf00], false, 2), //                  nop
  ], words([0xe7fe], false, 2), //                 b .
  { pc: 11, counter: 66, safeRegs: [66, 67, 68, 69, 70, 71], thumb: true }),

  target('arm64', ARCH.ARM64, 0, [
    words([
      0xd28000a1, //                               movz x1, #5
      0x91000400, //                               l: add x0, x0, #1
      0xf1000421, //                               subs x1, x1, #1
      0x54ffffc1, //                               b.ne l
    ], false),
    words([
      0xd2840002, //                               movz x2, #0x2000
      0xf9000040, //                               str x0, [x2]
    ], false),
    words([0xd4000001], false), //                 svc #0
    words([0xd503201f], false), //                 nop
  ], words([0x14000000], false), //                b .
  { pc: 260, counter: 199, safeRegs: [199, 200, 201, 202, 168, 104] }),

  ...[['mips32', 4, false], ['mips32be', 4 | BE, true]].map(([name, mode, bigEndian]) => target(name, ARCH.MIPS, mode, [
    words([
      0x24090005, //                               addiu $t1, $zero, 5
      0x24420001, //                               l: addiu $v0, $v0, 1
      0x2529ffff, //                               addiu $t1, $t1, -1
      0x1520fffd, //                               bne $t1, $zero, l
      0x00000000, //                               nop (delay slot)
    ], bigEndian),
    words([
      0x240a2000, //                               addiu $t2, $zero, 0x2000
      0xad420000, //                               sw $v0, 0($t2)
    ], bigEndian),
    words([0x0000000c], bigEndian), //             syscall
    words([0x00000000], bigEndian), //             nop
  ], words([
    0x1000ffff, //                                 b .
    0x00000000, //                                 nop (delay slot)
  ], bigEndian),
  { pc: 1, counter: 4, safeRegs: [4, 5, 6, 7, 10, 11] })),

  target('ppc32', ARCH.PPC, 4 | BE, [
    words([
      0x38800005, //                               li r4, 5
      0x7c8903a6, //                               mtctr r4
      0x38630001, //                               l: addi r3, r3, 1
      0x4200fffc, //                               bdnz l
    ], true),
    words([
      0x38a02000, //                               li r5, 0x2000
      0x90650000, //                               stw r3, 0(r5)
    ], true),
    words([0x44000002], true), //                  sc
    words([0x60000000], true), //                  nop
  ], words([0x48000000], true), //                 b .
  { pc: 1, counter: 5, safeRegs: [2, 5, 6, 7, 8] }),

  target('sparc32', ARCH.SPARC, 4 | BE, [
    words([
      0x82102005, //                               mov 5, %g1
      0x90022001, //                               l: add %o0, 1, %o0
      0x82a06001, //                               subcc %g1, 1, %g1
      0x12bffffe, //                               bne l
      0x01000000, //                               nop (delay slot)
    ], true),
    words([
      0x05000008, //                               sethi %hi(0x2000), %g2
      0xd0208000, //                               st %o0, [%g2]
    ], true),
    words([0x01000000], true), //                  nop
  ], words([
    0x10800000, //                                 ba .
    0x01000000, //                                 nop (delay slot)
  ], true),
  { pc: 88, counter: 78, safeRegs: [54, 55, 78, 79], fragile: true }),

  target('m68k', ARCH.M68K, BE, [
    words([
      0x7205, //                                   moveq #5, d1
      0x5280, //                                   l: addq.l #1, d0
      0x5381, //                                   subq.l #1, d1
      0x66fa, //                                   bne.s l
    ], true, 2),
    words([0x21c0, 0x2000], true, 2), //           move.l d0, (0x2000).w
    words([0x4e71], true, 2), //                   nop
  ], words([0x60fe], true, 2), //                  bra.s .
  { pc: 18, counter: 9, safeRegs: [1, 2, 9, 10, 11] , fragile: true }),
];

module.exports = { CODE, DATA, SPIN_OFFSET, TARGETS };
