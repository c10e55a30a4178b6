# Unicorn's official Python binding, measured on the same x86-64 guest code as
# the C program and the module. Runs one measurement of one workload and
# prints "<nanoseconds> <ops>". Usage: unicorn_py.py <workload> <count> [variant]
# (the workloads of native.c that the binding can do).
import sys
import time

from unicorn import Uc, UC_ARCH_X86, UC_MODE_64, UC_PROT_ALL, UC_PROT_READ, UC_PROT_WRITE, UC_PROT_EXEC, UC_HOOK_CODE, UC_HOOK_BLOCK, UC_HOOK_MEM_WRITE, UC_HOOK_INSN
from unicorn import x86_const as x86

CODE = 0x1000
DATA = 0x2000
BIG = 0x100000
BIG_SIZE = 1 << 20


def loop_code(n):
    return bytes([
        0xb9, *n.to_bytes(4, 'little'),  # 0x1000  mov ecx, n
        0xff, 0xc9,                      # 0x1005  dec ecx
        0x75, 0xfc,                      # 0x1007  jnz 0x1005
    ])


def store_code(n):
    return bytes([
        0xb9, *n.to_bytes(4, 'little'),  # 0x1000  mov ecx, n
        0xbf, 0x00, 0x20, 0x00, 0x00,    # 0x1005  mov edi, 0x2000
        0x89, 0x0f,                      # 0x100a  mov [rdi], ecx
        0xff, 0xc9,                      # 0x100c  dec ecx
        0x75, 0xfa,                      # 0x100e  jnz 0x100a
    ])


INC_RAX = bytes([0x48, 0xff, 0xc0])  # 0x1000  inc rax

# The snapshot fuzzing loop (see native.c): 16 MiB mapped, FNV-1a over a
# 64-byte input at FUZZ_INPUT, the hash stored into four pages.
FUZZ_DATA = 0x100000
FUZZ_DATA_SIZE = 0x1000000 - 0x1000
FUZZ_INPUT = FUZZ_DATA
FUZZ_RESULT = FUZZ_DATA + 0x1000
FUZZ_CODE = bytes([
    0xbe, 0x00, 0x00, 0x10, 0x00,              # 0x1000  mov esi, 0x100000
    0xb9, 0x40, 0x00, 0x00, 0x00,              # 0x1005  mov ecx, 64
    0xb8, 0xc5, 0x9d, 0x1c, 0x81,              # 0x100a  mov eax, 0x811c9dc5
    0x0f, 0xb6, 0x16,                          # 0x100f  movzx edx, byte ptr [rsi]
    0x31, 0xd0,                                # 0x1012  xor eax, edx
    0x69, 0xc0, 0x93, 0x01, 0x00, 0x01,        # 0x1014  imul eax, eax, 0x01000193
    0x48, 0xff, 0xc6,                          # 0x101a  inc rsi
    0xff, 0xc9,                                # 0x101d  dec ecx
    0x75, 0xee,                                # 0x101f  jnz 0x100f
    0x89, 0x04, 0x25, 0x00, 0x00, 0x40, 0x00,  # 0x1021  mov dword ptr [0x400000], eax
    0x89, 0x04, 0x25, 0x00, 0x00, 0x80, 0x00,  # 0x1028  mov dword ptr [0x800000], eax
    0x89, 0x04, 0x25, 0x00, 0x00, 0xc0, 0x00,  # 0x102f  mov dword ptr [0xc00000], eax
    0x89, 0x04, 0x25, 0x00, 0x10, 0x10, 0x00,  # 0x1036  mov dword ptr [0x101000], eax
])


def fuzz_engine():
    uc = Uc(UC_ARCH_X86, UC_MODE_64)
    uc.mem_map(CODE, 0x1000, UC_PROT_ALL)
    uc.mem_map(FUZZ_DATA, FUZZ_DATA_SIZE, UC_PROT_READ | UC_PROT_WRITE)
    uc.mem_write(CODE, FUZZ_CODE)
    return uc, uc.context_save()


def fuzz(n, full):
    uc, context = fuzz_engine()
    # A full restore by hand: every region's bytes, saved once.
    saved = [(begin, bytes(uc.mem_read(begin, end - begin + 1))) for begin, end, _ in uc.mem_regions()]
    started = time.perf_counter_ns()
    for i in range(n):
        if full:
            for begin, data in saved:
                uc.mem_write(begin, data)
        uc.context_restore(context)
        uc.mem_write(FUZZ_INPUT, i.to_bytes(4, 'little') + bytes(60))
        uc.emu_start(CODE, CODE + len(FUZZ_CODE), 0, 0)
        uc.mem_read(FUZZ_RESULT, 4)
    return time.perf_counter_ns() - started


def fuzz_limits(n, counted):
    # The loop of fuzz() with the context restore only, each run under an
    # instruction count of 1000 or a 10 ms time limit (see native.c).
    uc, context = fuzz_engine()
    timeout, count = (0, 1000) if counted else (10000, 0)
    started = time.perf_counter_ns()
    for i in range(n):
        uc.context_restore(context)
        uc.mem_write(FUZZ_INPUT, i.to_bytes(4, 'little') + bytes(60))
        uc.emu_start(CODE, CODE + len(FUZZ_CODE), timeout, count)
        uc.mem_read(FUZZ_RESULT, 4)
    return time.perf_counter_ns() - started


def coverage(n):
    # The edge-coverage block hook of native.c, in Python.
    code = loop_code(n)
    uc = engine(code)
    edges = bytearray(1 << 16)
    previous = [0]

    def on_block(uc, address, size, data):
        current = ((address * 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF) >> 48
        index = current ^ previous[0]
        hits = edges[index]
        if hits != 255:
            edges[index] = hits + 1
        previous[0] = current >> 1

    uc.hook_add(UC_HOOK_BLOCK, on_block)
    return timed_run(uc, code)


# mov ecx, n ; loop: mov rax, [0x2000] ; dec ecx ; jnz loop
def load_code(n):
    return bytes([
        0xb9, *n.to_bytes(4, 'little'),                 # 0x1000  mov ecx, n
        0x48, 0x8b, 0x04, 0x25, 0x00, 0x20, 0x00, 0x00,  # 0x1005  mov rax, qword ptr [0x2000]
        0xff, 0xc9,                                     # 0x100d  dec ecx
        0x75, 0xf4,                                     # 0x100f  jnz 0x1005
    ])

BATCH = [x86.UC_X86_REG_RAX, x86.UC_X86_REG_RBX, x86.UC_X86_REG_RCX, x86.UC_X86_REG_RDX,
         x86.UC_X86_REG_RSI, x86.UC_X86_REG_RDI, x86.UC_X86_REG_RBP, x86.UC_X86_REG_RSP,
         x86.UC_X86_REG_R8, x86.UC_X86_REG_R9, x86.UC_X86_REG_R10, x86.UC_X86_REG_R11,
         x86.UC_X86_REG_R12, x86.UC_X86_REG_R13, x86.UC_X86_REG_R14, x86.UC_X86_REG_R15]


def engine(code):
    uc = Uc(UC_ARCH_X86, UC_MODE_64)
    uc.mem_map(CODE, 0x2000, UC_PROT_ALL)
    uc.mem_write(CODE, code)
    return uc


def timed_run(uc, code):
    started = time.perf_counter_ns()
    uc.emu_start(CODE, CODE + len(code), 0, 0)
    return time.perf_counter_ns() - started


def elf_load(uc, path):
    # The loadable segments of a static 64-bit little-endian ELF file, and
    # its symbols; as examples/os-shim/elf.js does.
    import struct
    with open(path, 'rb') as f:
        data = f.read()
    entry, phoff, shoff = struct.unpack_from('<QQQ', data, 0x18)
    phentsize, phnum, shentsize, shnum = struct.unpack_from('<HHHH', data, 0x36)
    for i in range(phnum):
        ptype, flags, offset, vaddr, _, filesz, memsz, _ = struct.unpack_from('<IIQQQQQQ', data, phoff + i * phentsize)
        if ptype != 1:
            continue
        start = vaddr // 0x1000 * 0x1000
        end = (vaddr + memsz + 0xfff) // 0x1000 * 0x1000
        perms = (UC_PROT_READ if flags & 4 else 0) | (UC_PROT_WRITE if flags & 2 else 0) | (UC_PROT_EXEC if flags & 1 else 0)
        uc.mem_map(start, end - start, perms)
        uc.mem_write(vaddr, data[offset:offset + filesz])
    symbols = {}
    sections = [struct.unpack_from('<IIQQQQIIQQ', data, shoff + i * shentsize) for i in range(shnum)]
    for _, stype, _, _, offset, size, link, _, _, entsize in sections:
        if stype != 2:
            continue
        strtab = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name_at = strtab + struct.unpack_from('<I', data, at)[0]
            name = data[name_at:data.index(b'\0', name_at)].decode('latin1')
            symbols[name] = struct.unpack_from('<Q', data, at + 8)[0]
    return entry, symbols


def os_shim(calls, path):
    # The program of examples/os-shim.js, its write and exit calls served by
    # a syscall hook, its output to nowhere.
    uc = Uc(UC_ARCH_X86, UC_MODE_64)
    entry, symbols = elf_load(uc, path)
    uc.mem_write(symbols['iterations'], calls.to_bytes(8, 'little'))
    uc.mem_map(0x7fff0000 - 0x10000, 0x10000, UC_PROT_READ | UC_PROT_WRITE)
    uc.reg_write(x86.UC_X86_REG_RSP, 0x7fff0000 - 8)
    status = [None]

    def on_syscall(uc, data):
        number = uc.reg_read(x86.UC_X86_REG_RAX)
        if number == 1:
            fd = uc.reg_read(x86.UC_X86_REG_RDI)
            length = uc.reg_read(x86.UC_X86_REG_RDX)
            if fd in (1, 2):
                uc.mem_read(uc.reg_read(x86.UC_X86_REG_RSI), length)
                uc.reg_write(x86.UC_X86_REG_RAX, length)
            else:
                uc.reg_write(x86.UC_X86_REG_RAX, -9 & 0xffffffffffffffff)
        elif number == 60:
            status[0] = uc.reg_read(x86.UC_X86_REG_RDI)
            uc.emu_stop()
        else:
            uc.reg_write(x86.UC_X86_REG_RAX, -38 & 0xffffffffffffffff)

    uc.hook_add(UC_HOOK_INSN, on_syscall, None, 1, 0, x86.UC_X86_INS_SYSCALL)
    started = time.perf_counter_ns()
    uc.emu_start(entry, 0)
    elapsed = time.perf_counter_ns() - started
    if status[0] != 42:
        raise SystemExit('the guest exited with %r' % (status[0],))
    return elapsed


def main():
    workload = sys.argv[1]
    n = int(sys.argv[2], 0)
    ops = n
    count = [0]

    def on_code(uc, address, size, data):
        count[0] += 1

    def on_memory(uc, access, address, size, value, data):
        count[0] += 1

    if workload == 'loop':
        code = loop_code(n)
        elapsed = timed_run(engine(code), code)
        ops = 2 * n + 1
    elif workload == 'hook-code':
        code = loop_code(n)
        uc = engine(code)
        uc.hook_add(UC_HOOK_CODE, on_code)
        elapsed = timed_run(uc, code)
        ops = 2 * n + 1
    elif workload == 'hook-block':
        code = loop_code(n)
        uc = engine(code)
        uc.hook_add(UC_HOOK_BLOCK, on_code)
        elapsed = timed_run(uc, code)
    elif workload == 'hook-mem':
        code = store_code(n)
        uc = engine(code)
        uc.hook_add(UC_HOOK_MEM_WRITE, on_memory)
        elapsed = timed_run(uc, code)
    elif workload == 'os-shim':
        elapsed = os_shim(n, sys.argv[3])
        ops = n + 1
    elif workload == 'fuzz':
        elapsed = fuzz(n, sys.argv[3] == 'full')
    elif workload == 'fuzz-limits':
        elapsed = fuzz_limits(n, sys.argv[3] == 'count')
    elif workload == 'coverage':
        elapsed = coverage(n)
    elif workload == 'hook-churn':
        uc = engine(INC_RAX)
        started = time.perf_counter_ns()
        for _ in range(n):
            uc.hook_del(uc.hook_add(UC_HOOK_CODE, on_code))
        elapsed = time.perf_counter_ns() - started
    else:
        uc = engine(INC_RAX)
        if workload == 'reg-read':
            started = time.perf_counter_ns()
            for _ in range(n):
                uc.reg_read(x86.UC_X86_REG_RAX)
        elif workload == 'reg-write':
            started = time.perf_counter_ns()
            for i in range(n):
                uc.reg_write(x86.UC_X86_REG_RAX, i)
        elif workload == 'reg-batch':
            # The binding has no batch read: 16 single reads per op.
            started = time.perf_counter_ns()
            for _ in range(n):
                for reg in BATCH:
                    uc.reg_read(reg)
        elif workload == 'reg-write-batch':
            # The binding has no batch write: 16 single writes per op.
            started = time.perf_counter_ns()
            for _ in range(n):
                for reg in BATCH:
                    uc.reg_write(reg, 7)
        elif workload == 'mem-read':
            started = time.perf_counter_ns()
            for _ in range(n):
                uc.mem_read(DATA, 16)
        elif workload == 'mem-write':
            data = bytes(range(16))
            started = time.perf_counter_ns()
            for _ in range(n):
                uc.mem_write(DATA, data)
        elif workload == 'mem-read-1m':
            uc.mem_map(BIG, BIG_SIZE, UC_PROT_ALL)
            started = time.perf_counter_ns()
            for _ in range(n):
                uc.mem_read(BIG, BIG_SIZE)
        elif workload == 'emu-one':
            count = 1 if sys.argv[3:] == ['count'] else 0
            started = time.perf_counter_ns()
            for _ in range(n):
                uc.emu_start(CODE, CODE + len(INC_RAX), 0, count)
        elif workload == 'context':
            started = time.perf_counter_ns()
            for _ in range(n):
                context = uc.context_save()
                uc.context_restore(context)
        elif workload == 'context-update':
            context = uc.context_save()
            started = time.perf_counter_ns()
            for _ in range(n):
                uc.context_update(context)
                uc.context_restore(context)
        else:
            sys.exit(f'unknown workload {workload}')
        elapsed = time.perf_counter_ns() - started
    print(elapsed, ops)


main()
