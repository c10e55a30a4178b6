# squares-mips.s: a static big-endian MIPS32 ELF program. It stores the
# squares of 1 to 4 into a table in .bss (each word store sits in the delay
# slot of the loop's branch), adds them up in $v1 and ends with the exit system
# call, where the runner stops at the interrupt (the MIPS system call
# exception, number 17).
#
# Build the ELF file beside this file:
#   mips-linux-gnu-as -EB -mips32 -o squares-mips.o squares-mips.s
#   mips-linux-gnu-ld -EB -static -s --build-id=none -z max-page-size=0x1000 \
#       -z common-page-size=0x1000 -z noseparate-code -Ttext-segment=0x400000 \
#       -e _start -o squares-mips.elf squares-mips.o
# (mips-linux-gnu-as and -ld are in Debian's binutils-mips-linux-gnu.)
# Two loadable segments: the headers and .text (read, execute) at 0x400000,
# .bss alone (read, write, no file bytes) at 0x401130; the entry point is
# 0x4000f0.
#
# Run:
#   tindral-run examples/cli/squares-mips.elf --mem-writes
#
# Expected result: V1 = 30 (0x1e) = 1 + 4 + 9 + 16, V0 = 4001 (0xfa1, exit),
# A0 = 30, T0 = 5, four word writes of 1, 4, 9 and 16 into the table at
# 0x401130, PC just after the syscall.

        .set    noreorder
        .text
        .globl  _start
_start:
        lui     $t1, %hi(table)
        addiu   $t1, $t1, %lo(table)    # $t1: next table entry
        li      $t0, 1                  # $t0: n
        li      $t2, 5                  # stop when n reaches 5
        li      $v1, 0                  # $v1: sum of the squares
again:
        mul     $t3, $t0, $t0           # n * n
        addu    $v1, $v1, $t3
        addiu   $t0, $t0, 1
        addiu   $t1, $t1, 4
        bne     $t0, $t2, again
        sw      $t3, -4($t1)            # delay slot: store the square
        move    $a0, $v1                # exit(sum)
        li      $v0, 4001
        syscall

        .bss
        .balign 4
table:  .space  16
