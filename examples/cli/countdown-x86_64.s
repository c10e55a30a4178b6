# countdown-x86_64.s: counts RCX down from 5 to 1, adds each count to RAX and
# stores every running total into a table of quadwords, then falls off the
# end of the code (where the runner stops a raw file by default).
#
# Assemble into the raw binary beside this file:
#   as --64 -o countdown-x86_64.o countdown-x86_64.s
#   objcopy -O binary -j .text countdown-x86_64.o countdown-x86_64.bin
#
# Run:
#   tindral-run examples/cli/countdown-x86_64.bin --mem-writes
#
# The table is not part of the file: it lies 0x100 bytes after the start, in
# the zero-filled rest of the page the runner maps for the code (at 0x10000 by
# default, so the table is at 0x10100). Expected result: RAX = 15 (0xf),
# RCX = 0, RDI = 0x10128, and the totals 5, 9, 12, 14, 15 in the table.

        .intel_syntax noprefix
        .text
        .globl  _start
_start:
        mov     ecx, 5                  # the count
        xor     eax, eax                # the running total
        lea     rdi, [rip + table]      # where the next total goes
again:
        add     rax, rcx
        mov     [rdi], rax              # 8-byte store of the total
        add     rdi, 8
        dec     ecx
        jnz     again
        mov     rdx, [rip + table]      # read back the first total (5)
end:

        .set    table, _start + 0x100
