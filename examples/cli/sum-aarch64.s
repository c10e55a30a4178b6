// sum-aarch64.s: a static AArch64 ELF program. It sums the four quadwords of
// a table in .data with a subroutine that keeps its frame on the stack,
// stores the sum into .bss and ends with the exit system call (svc #0), where
// the runner stops at the interrupt.
//
// Build the ELF file beside this file:
//   aarch64-linux-gnu-as -o sum-aarch64.o sum-aarch64.s
//   aarch64-linux-gnu-ld -static -s --build-id=none -z max-page-size=0x1000 \
//       -z common-page-size=0x1000 -z noseparate-code -Ttext-segment=0x400000 \
//       -e _start -o sum-aarch64.elf sum-aarch64.o
// (aarch64-linux-gnu-as and -ld are in Debian's binutils-aarch64-linux-gnu.)
// Two loadable segments: the headers and .text (read, execute) at 0x400000,
// .data and .bss (read, write) at 0x4010f8; the entry point is 0x4000b0.
//
// Run (the subroutine needs a stack):
//   tindral-run examples/cli/sum-aarch64.elf --stack 0x10000
//
// Expected result: X0 = 26 (0x1a) = 3 + 5 + 7 + 11, X8 = 93 (exit), the sum
// stored at `result` (0x401118), PC just after the svc.

        .text
        .globl  _start
_start:
        adr     x1, values              // x1: the table
        mov     x2, #4                  // x2: entries left
        bl      sum                     // x0 = sum of the table
        ldr     x3, =result
        str     x0, [x3]
        mov     x8, #93                 // exit(sum)
        svc     #0

sum:    stp     x29, x30, [sp, #-16]!   // frame record on the stack
        mov     x29, sp
        mov     x0, #0
1:      ldr     x4, [x1], #8
        add     x0, x0, x4
        subs    x2, x2, #1
        b.ne    1b
        ldp     x29, x30, [sp], #16
        ret

        .data
values: .quad   3, 5, 7, 11

        .bss
        .balign 8
result: .skip   8
