#!/usr/bin/env node
'use strict';

// tindral-run: loads raw machine code or a static ELF executable into a new
// Unicorn engine, runs it and prints the final registers.
//
// The same file is also the body of the Worker that drains the trace ring
// while the guest runs (see traceWorkerMain below); the main thread does
// everything else.

const { isMainThread } = require('node:worker_threads');

const USAGE = `\
Usage: tindral-run [options] FILE

Loads FILE into a new Unicorn engine, runs it and prints the final registers.
FILE is a static ELF executable (32- or 64-bit, either byte order; found by its
magic number, loadable segments only) or raw machine code.

Options:
  --arch ARCH       x86, arm, arm64, mips, ppc, sparc or m68k
                    (default: from the ELF header; x86 for raw files)
  --mode MODE       one or more of 16, 32, 64, arm, thumb, mclass, v8, armbe8,
                    big, little (or mips32, mips64, ppc32, ppc64, sparc32,
                    sparc64), joined with ","; or a number
                    (defaults: x86 64; arm arm,little; arm64 little;
                    mips 32,big; ppc 32,big; sparc 32,big; m68k big;
                    an ELF file's width and byte order come from its header,
                    and an odd ARM entry point selects thumb)
  --base ADDR       load address of a raw file (default 0x10000; 0x7c00 in
                    x86 16-bit mode)
  --entry ADDR      start address (default: the ELF entry point, or the base)
  --until ADDR      stop when execution reaches ADDR (default: the end of a raw
                    file's code; none for an ELF file)
  --count N         stop after N instructions (default: no limit)
  --timeout MS      time limit in milliseconds, 0 for none (default: 10000
                    for an ELF file run without --until and for --call,
                    otherwise none)
  --stack SIZE      map SIZE bytes of stack (read, write; whole pages) below
                    the stack top and point the stack pointer at the top
  --stack-top ADDR  top of that stack (default 0x7fff0000; 0x7c00 in x86
                    16-bit mode)
  --trace           print the address and size of each executed instruction
  --mem-writes      print each memory write: address, size and value
  --call FUNCTION   call FUNCTION, a symbol of the ELF file (or an address),
                    instead of running from the entry point: the arguments go
                    where its calling convention puts them, on a stack of its
                    own (--stack, default 1 MiB), with a return address that
                    ends the run; prints what it returns (x86-64, 32-bit x86,
                    ARM and Thumb, ARM64, 32-bit MIPS)
  --args A,B,...    the arguments of --call: numbers (negative ones with a
                    leading -, then written --args=-1,2) or symbols of the ELF
                    file (their addresses)
  -h, --help        print this help and exit

Numbers are decimal or 0x-prefixed hexadecimal. The run ends at --until, after
--count instructions, at the time limit, at the first interrupt or CPU
exception the guest raises (int, svc, trap, ...), right after an x86 syscall
or sysenter, at an x86 hlt, or at Ctrl-C. Trace lines and memory-write lines
are each in execution order; how the two kinds interleave is approximate.

Exit status: 0 when the run ended, 1 when loading or the emulation failed
(or a function called with --call did not return), 2 for bad options, 130
after Ctrl-C.
`;

// Slots of the trace ring (a power of two) and the bytes of one slot.
const TRACE_SLOT_COUNT = 1 << 20;
const TRACE_SLOT_SIZE = 32;

class UsageError extends Error {}
class LoadError extends Error {}

// ---------------------------------------------------------------------------
// Numbers and options

// Decimal or 0x-hexadecimal text to a BigInt; `what` names the option.
function parseNumber(text, what) {
  const t = String(text).trim();
  if (/^0x[0-9a-f]+$/i.test(t) || /^[0-9]+$/.test(t)) return BigInt(t);
  throw new UsageError(`${what}: not a number: ${JSON.stringify(text)}`);
}

function parseNumberBelow(text, what, limit) {
  const value = parseNumber(text, what);
  if (value >= limit) throw new UsageError(`${what}: ${text} is too large`);
  return value;
}

const hex = (value, digits = 0) => `0x${BigInt(value).toString(16).padStart(digits, '0')}`;

function parseOptions(argv) {
  const { parseArgs } = require('node:util');
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      strict: true,
      options: {
        arch: { type: 'string' },
        mode: { type: 'string' },
        base: { type: 'string' },
        entry: { type: 'string' },
        until: { type: 'string' },
        count: { type: 'string' },
        timeout: { type: 'string' },
        stack: { type: 'string' },
        'stack-top': { type: 'string' },
        trace: { type: 'boolean' },
        'mem-writes': { type: 'boolean' },
        call: { type: 'string' },
        args: { type: 'string' },
        help: { type: 'boolean', short: 'h' },
      },
    });
  } catch (err) {
    // The first sentence says it all ("Unknown option '--bogus'").
    throw new UsageError(err.message.split(/\.\s/)[0]);
  }
  const { values, positionals } = parsed;
  if (values.help) return { help: true };
  if (positionals.length !== 1) {
    throw new UsageError(positionals.length === 0 ? 'no input file' : 'more than one input file');
  }
  const U64 = 1n << 64n;
  const options = {
    file: positionals[0],
    arch: values.arch,
    mode: values.mode,
    trace: Boolean(values.trace),
    memWrites: Boolean(values['mem-writes']),
  };
  if (options.arch !== undefined && !Object.hasOwn(ARCHES, options.arch)) {
    throw new UsageError(`--arch: unknown architecture ${JSON.stringify(options.arch)}`);
  }
  for (const name of ['base', 'entry', 'until', 'stack-top']) {
    if (values[name] !== undefined) options[name] = parseNumberBelow(values[name], `--${name}`, U64);
  }
  if (values.count !== undefined) {
    options.count = parseNumberBelow(values.count, '--count', 1n << 32n);
  }
  if (values.timeout !== undefined) {
    // The library takes microseconds; keep the product exact.
    options.timeout = parseNumberBelow(values.timeout, '--timeout', U64 / 1000n);
  }
  if (values.stack !== undefined) {
    options.stack = parseNumberBelow(values.stack, '--stack', 1n << 48n);
    if (options.stack === 0n) throw new UsageError('--stack: the size must not be 0');
  }
  // The words of --mode are checked now when the architecture is known; an
  // ELF file's defaults are applied later.
  if (options.arch !== undefined && options.mode !== undefined) resolveMode(options.arch, options.mode, null);
  if (options['stack-top'] !== undefined && options.stack === undefined && values.call === undefined) {
    throw new UsageError('--stack-top needs --stack');
  }
  if (values.args !== undefined && values.call === undefined) throw new UsageError('--args needs --call');
  if (values.call !== undefined) {
    if (values.call.trim() === '') throw new UsageError('--call: no function named');
    for (const name of ['entry', 'until']) {
      if (values[name] !== undefined) throw new UsageError(`--call sets where the run starts and ends: --${name} does not apply`);
    }
    options.call = values.call.trim();
    options.args = values.args === undefined || values.args.trim() === '' ? [] : values.args.split(',').map((a) => a.trim());
    for (const arg of options.args) {
      if (!/^-?(0x[0-9a-f]+|[0-9]+)$/i.test(arg) && !/^[A-Za-z_.$][\w.$]*$/.test(arg)) {
        throw new UsageError(`--args: ${JSON.stringify(arg)} is neither a number nor a symbol name`);
      }
    }
  }
  return options;
}

// ---------------------------------------------------------------------------
// Architectures: modes, registers, the program counter and the stack pointer

// Mode bits of the library (unicorn/unicorn.h).
const MODE_BITS = {
  BIG: 1 << 30, THUMB: 1 << 4, MCLASS: 1 << 5, V8: 1 << 6, ARMBE8: 1 << 10,
  W16: 1 << 1, W32: 1 << 2, W64: 1 << 3,
};

// Register identifiers of the architectures the module has no table for
// (unicorn/ppc.h, unicorn/sparc.h, unicorn/m68k.h).
const PPC = { PC: 1, R0: 2, LR: 74, XER: 75, CTR: 76, MSR: 77, CR: 79 };
const SPARC = { G0: 53, I0: 61, ICC: 69, L0: 70, O0: 78, SP: 84, Y: 86, XCC: 87, PC: 88 };
const M68K = { A0: 1, D0: 9, SR: 17, PC: 18 };
// x86 instruction identifiers of the library (UC_X86_INS_*).
const SYSCALL = 699;
const SYSENTER = 700;

const range = (n, f) => Array.from({ length: n }, (_, i) => f(i));

// Names of the set bits of `value`, from a table of [bit, name].
const bitNames = (table) => (value) =>
  table.filter(([bit]) => (BigInt(value) >> BigInt(bit)) & 1n).map(([, name]) => name).join(' ');

const X86_FLAGS = bitNames([[0, 'CF'], [2, 'PF'], [4, 'AF'], [6, 'ZF'], [7, 'SF'], [8, 'TF'], [9, 'IF'], [10, 'DF'], [11, 'OF']]);
const NZCV_FLAGS = bitNames([[31, 'N'], [30, 'Z'], [29, 'C'], [28, 'V']]);
const ARM_MODES = { 0x10: 'usr', 0x11: 'fiq', 0x12: 'irq', 0x13: 'svc', 0x16: 'mon', 0x17: 'abt', 0x1a: 'hyp', 0x1b: 'und', 0x1f: 'sys' };
const CPSR_FLAGS = (value) => {
  const v = Number(BigInt(value) & 0xffffffffn);
  const names = [NZCV_FLAGS(v), bitNames([[27, 'Q'], [9, 'E'], [5, 'T']])(v)].filter(Boolean);
  names.push(ARM_MODES[v & 0x1f] || `mode ${hex(v & 0x1f)}`);
  return names.join(' ');
};
const M68K_FLAGS = bitNames([[15, 'T'], [13, 'S'], [4, 'X'], [3, 'N'], [2, 'Z'], [1, 'V'], [0, 'C']]);

// `reg(name, id, bytes[, flags])`: one register of the table; `bytes` is the
// width shown, `flags` decodes the value into names.
const reg = (name, id, bytes, flags) => ({ name, id, bytes, flags });

// Each architecture: the library's number, which --mode words it takes, its
// default mode, the registers to print, the program counter, the stack
// pointer, and how wide its addresses are.
const ARCHES = {
  x86: {
    words: ['16', '32', '64'],
    defaultMode: MODE_BITS.W64,
    registers(mode, { X86_REG: R }) {
      if (mode === MODE_BITS.W64) {
        return [
          ...['RAX', 'RBX', 'RCX', 'RDX', 'RSI', 'RDI', 'RBP', 'RSP'].map((n) => reg(n, R[n], 8)),
          ...range(8, (i) => reg(`R${i + 8}`, R[`R${i + 8}`], 8)),
          reg('RIP', R.RIP, 8), reg('RFLAGS', R.RFLAGS, 8, X86_FLAGS),
        ];
      }
      if (mode === MODE_BITS.W32) {
        return [
          ...['EAX', 'EBX', 'ECX', 'EDX', 'ESI', 'EDI', 'EBP', 'ESP', 'EIP'].map((n) => reg(n, R[n], 4)),
          reg('EFLAGS', R.EFLAGS, 4, X86_FLAGS),
        ];
      }
      return [
        ...['AX', 'BX', 'CX', 'DX', 'SI', 'DI', 'BP', 'SP', 'IP', 'CS', 'DS', 'ES', 'SS'].map((n) => reg(n, R[n], 2)),
        reg('FLAGS', R.EFLAGS, 2, X86_FLAGS),
      ];
    },
    pc: (mode, { X86_REG: R }) => (mode === MODE_BITS.W64 ? R.RIP : mode === MODE_BITS.W32 ? R.EIP : R.IP),
    sp: (mode, { X86_REG: R }) => (mode === MODE_BITS.W64 ? R.RSP : mode === MODE_BITS.W32 ? R.ESP : R.SP),
    addressBytes: (mode) => (mode === MODE_BITS.W64 ? 8 : 4),
  },
  arm: {
    words: ['arm', 'thumb', 'mclass', 'v8', 'armbe8', 'big', 'little'],
    defaultMode: 0,
    registers: (mode, { ARM_REG: R }) => [
      ...range(13, (i) => reg(`R${i}`, R[`R${i}`], 4)),
      reg('SP', R.SP, 4), reg('LR', R.LR, 4), reg('PC', R.PC, 4), reg('CPSR', R.CPSR, 4, CPSR_FLAGS),
    ],
    pc: (mode, { ARM_REG: R }) => R.PC,
    sp: (mode, { ARM_REG: R }) => R.SP,
    addressBytes: () => 4,
  },
  arm64: {
    words: ['big', 'little'],
    defaultMode: 0,
    registers: (mode, { ARM64_REG: R }) => [
      ...range(31, (i) => reg(`X${i}`, R[`X${i}`], 8)),
      reg('SP', R.SP, 8), reg('PC', R.PC, 8), reg('NZCV', R.NZCV, 4, NZCV_FLAGS),
    ],
    pc: (mode, { ARM64_REG: R }) => R.PC,
    sp: (mode, { ARM64_REG: R }) => R.SP,
    addressBytes: () => 8,
  },
  mips: {
    words: ['32', '64', 'mips32', 'mips64', 'big', 'little'],
    defaultMode: MODE_BITS.W32 | MODE_BITS.BIG,
    registers(mode, { MIPS_REG: R }) {
      const bytes = mode & MODE_BITS.W64 ? 8 : 4;
      const names = ['ZERO', 'AT', 'V0', 'V1', 'A0', 'A1', 'A2', 'A3', ...range(8, (i) => `T${i}`),
        ...range(8, (i) => `S${i}`), 'T8', 'T9', 'K0', 'K1', 'GP', 'SP', 'FP', 'RA', 'PC', 'HI', 'LO'];
      return names.map((n) => reg(n, R[n], bytes));
    },
    pc: (mode, { MIPS_REG: R }) => R.PC,
    sp: (mode, { MIPS_REG: R }) => R.SP,
    addressBytes: (mode) => (mode & MODE_BITS.W64 ? 8 : 4),
  },
  ppc: {
    words: ['32', '64', 'ppc32', 'ppc64', 'big'],
    defaultMode: MODE_BITS.W32 | MODE_BITS.BIG,
    registers(mode) {
      const bytes = mode & MODE_BITS.W64 ? 8 : 4;
      return [
        ...range(32, (i) => reg(`R${i}`, PPC.R0 + i, bytes)),
        reg('PC', PPC.PC, bytes), reg('LR', PPC.LR, bytes), reg('CTR', PPC.CTR, bytes),
        reg('XER', PPC.XER, 4), reg('CR', PPC.CR, 4), reg('MSR', PPC.MSR, bytes),
      ];
    },
    pc: () => PPC.PC,
    sp: () => PPC.R0 + 1, // r1
    addressBytes: (mode) => (mode & MODE_BITS.W64 ? 8 : 4),
  },
  sparc: {
    words: ['32', '64', 'sparc32', 'sparc64', 'big'],
    defaultMode: MODE_BITS.W32 | MODE_BITS.BIG,
    registers(mode) {
      const bytes = mode & MODE_BITS.W64 ? 8 : 4;
      const bank = (letter, first) => range(8, (i) => reg(`${letter}${i}`, first + i, bytes));
      return [
        ...bank('G', SPARC.G0), ...bank('O', SPARC.O0), ...bank('L', SPARC.L0), ...bank('I', SPARC.I0),
        reg('PC', SPARC.PC, bytes), reg('Y', SPARC.Y, 4),
        mode & MODE_BITS.W64 ? reg('XCC', SPARC.XCC, 4) : reg('ICC', SPARC.ICC, 4),
      ];
    },
    pc: () => SPARC.PC,
    sp: () => SPARC.SP, // o6
    addressBytes: (mode) => (mode & MODE_BITS.W64 ? 8 : 4),
  },
  m68k: {
    words: ['big'],
    defaultMode: MODE_BITS.BIG,
    registers: () => [
      ...range(8, (i) => reg(`D${i}`, M68K.D0 + i, 4)),
      ...range(8, (i) => reg(`A${i}`, M68K.A0 + i, 4)),
      reg('PC', M68K.PC, 4), reg('SR', M68K.SR, 2, M68K_FLAGS),
    ],
    pc: () => M68K.PC,
    sp: () => M68K.A0 + 7, // a7
    addressBytes: () => 4,
  },
};

const ARCH_NUMBER = { x86: 4, arm: 1, arm64: 2, mips: 3, ppc: 5, sparc: 6, m68k: 7 };

// The mode of an engine for `arch`: the defaults (of the architecture, or of
// the ELF header in `elf`), changed by the words of --mode; a number replaces
// everything.
function resolveMode(arch, text, elf) {
  const info = ARCHES[arch];
  let mode = info.defaultMode;
  if (elf) mode = elfMode(arch, elf, mode);
  if (text === undefined) return mode;
  const t = text.trim();
  if (/^(0x[0-9a-f]+|[0-9]+)$/i.test(t) && !info.words.includes(t)) {
    const value = parseNumberBelow(t, '--mode', 1n << 32n);
    return Number(BigInt.asIntN(32, value));
  }
  const WIDTH = MODE_BITS.W16 | MODE_BITS.W32 | MODE_BITS.W64;
  for (const word of t.split(',').map((w) => w.trim().toLowerCase())) {
    if (!info.words.includes(word)) {
      throw new UsageError(`--mode: ${JSON.stringify(word)} is not a mode of ${arch} (${info.words.join(', ')})`);
    }
    const width = { 16: MODE_BITS.W16, 32: MODE_BITS.W32, 64: MODE_BITS.W64 }[word.replace(/^[a-z]+/, '')];
    if (width !== undefined) mode = (mode & ~WIDTH) | width;
    else if (word === 'big') mode |= MODE_BITS.BIG;
    else if (word === 'little') mode &= ~MODE_BITS.BIG;
    else if (word === 'arm') mode &= ~MODE_BITS.THUMB;
    else mode |= MODE_BITS[word.toUpperCase()];
  }
  return mode;
}

// ---------------------------------------------------------------------------
// ELF files

const ELF_MACHINES = {
  2: 'sparc', 3: 'x86', 4: 'm68k', 8: 'mips', 10: 'mips', 18: 'sparc', 20: 'ppc', 21: 'ppc',
  40: 'arm', 43: 'sparc', 62: 'x86', 183: 'arm64',
};

const PT_LOAD = 1;
const PT_DYNAMIC = 2;
const PT_INTERP = 3;

const isElf = (bytes) => bytes.length >= 4 && bytes.readUInt32BE(0) === 0x7f454c46;

// The header fields and program headers the loader needs.
function parseElf(bytes) {
  const fail = (why) => { throw new LoadError(`not a usable ELF file: ${why}`); };
  if (bytes.length < 52) fail('the header is truncated');
  const elfClass = bytes[4];
  const data = bytes[5];
  if (elfClass !== 1 && elfClass !== 2) fail(`unknown class ${elfClass}`);
  if (data !== 1 && data !== 2) fail(`unknown byte order ${data}`);
  const is64 = elfClass === 2;
  const big = data === 2;
  if (is64 && bytes.length < 64) fail('the header is truncated');
  const u16 = (at) => (big ? bytes.readUInt16BE(at) : bytes.readUInt16LE(at));
  const u32 = (at) => (big ? bytes.readUInt32BE(at) : bytes.readUInt32LE(at));
  const u64 = (at) => (big ? bytes.readBigUInt64BE(at) : bytes.readBigUInt64LE(at));
  const word = is64 ? u64 : (at) => BigInt(u32(at));
  const header = {
    is64, big,
    type: u16(16),
    machine: u16(18),
    entry: word(24),
    phoff: word(is64 ? 32 : 28),
    flags: u32(is64 ? 48 : 36),
    phentsize: u16(is64 ? 54 : 42),
    phnum: u16(is64 ? 56 : 44),
  };
  if (header.type !== 2 && header.type !== 3) fail(`type ${header.type} is not an executable`);
  const minEntry = is64 ? 56 : 32;
  if (header.phnum === 0) fail('no program headers');
  if (header.phentsize < minEntry) fail(`program header size ${header.phentsize}`);
  const segments = [];
  for (let i = 0; i < header.phnum; i += 1) {
    const at = header.phoff + BigInt(i * header.phentsize);
    if (at + BigInt(minEntry) > BigInt(bytes.length)) fail('the program headers are truncated');
    const p = Number(at);
    const type = u32(p);
    if (type === PT_INTERP || type === PT_DYNAMIC) fail('dynamically linked files are not supported');
    if (type !== PT_LOAD) continue;
    const segment = is64
      ? { flags: u32(p + 4), offset: u64(p + 8), vaddr: u64(p + 16), filesz: u64(p + 32), memsz: u64(p + 40) }
      : { offset: word(p + 4), vaddr: word(p + 8), filesz: word(p + 16), memsz: word(p + 20), flags: u32(p + 24) };
    if (segment.filesz > segment.memsz) fail(`segment ${i} has more file bytes than memory bytes`);
    if (segment.offset + segment.filesz > BigInt(bytes.length)) fail(`segment ${i} lies beyond the end of the file`);
    if (segment.memsz > 0n) segments.push(segment);
  }
  if (segments.length === 0) fail('no loadable segments');
  header.segments = segments;
  return header;
}

// The mode an ELF header implies: its width and byte order on top of the
// architecture's default; thumb for an odd ARM entry point.
function elfMode(arch, elf, mode) {
  const WIDTH = MODE_BITS.W16 | MODE_BITS.W32 | MODE_BITS.W64;
  if (arch === 'x86') return elf.machine === 3 ? MODE_BITS.W32 : MODE_BITS.W64;
  let m = mode;
  if (arch === 'mips' || arch === 'ppc' || arch === 'sparc') {
    // MIPS n32 files (flag EF_MIPS_ABI2) are 32-bit files of a 64-bit CPU.
    const wide = elf.is64 || elf.machine === 21 || elf.machine === 43 || (arch === 'mips' && (elf.flags & 0x20) !== 0);
    m = (m & ~WIDTH) | (wide ? MODE_BITS.W64 : MODE_BITS.W32);
  }
  if (arch === 'arm' && elf.big && (elf.flags & 0x00800000) !== 0) {
    m = (m & ~MODE_BITS.BIG) | MODE_BITS.ARMBE8; // EF_ARM_BE8: big-endian data, little-endian code
  } else {
    m = elf.big ? m | MODE_BITS.BIG : m & ~MODE_BITS.BIG;
  }
  if (arch === 'arm' && (elf.entry & 1n) === 1n) m |= MODE_BITS.THUMB;
  return m;
}

// ---------------------------------------------------------------------------
// Loading

const alignDown = (value, align) => value - (value % align);
const alignUp = (value, align) => alignDown(value + align - 1n, align);

// Maps the page-aligned ranges of `pieces` ({ start, end, perms }) with the
// union of the rights of every piece that touches a page.
function mapPieces(uc, pieces, page) {
  const spans = pieces.map((p) => ({ start: alignDown(p.start, page), end: alignUp(p.end, page), perms: p.perms }));
  const cuts = [...new Set(spans.flatMap((s) => [s.start, s.end]))].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const regions = [];
  for (let i = 0; i + 1 < cuts.length; i += 1) {
    const [start, end] = [cuts[i], cuts[i + 1]];
    const covering = spans.filter((s) => s.start <= start && s.end >= end);
    if (covering.length === 0) continue;
    const perms = covering.reduce((acc, s) => acc | s.perms, 0);
    const last = regions[regions.length - 1];
    if (last && last.end === start && last.perms === perms) last.end = end;
    else regions.push({ start, end, perms });
  }
  for (const r of regions) {
    try {
      uc.memMap(r.start, r.end - r.start, r.perms);
    } catch (err) {
      throw new LoadError(`cannot map ${hex(r.start)}-${hex(r.end)}: ${err.message}`);
    }
  }
  return regions;
}

// Pages are 4 KiB, or the engine's page size where that is larger.
const pageOf = (uc) => BigInt(Math.max(4096, uc.pageSize));

function loadRaw(uc, bytes, base) {
  if (bytes.length === 0) throw new LoadError('the file is empty');
  const end = base + BigInt(bytes.length);
  mapPieces(uc, [{ start: base, end, perms: 7 }], pageOf(uc));
  uc.memWrite(base, bytes);
  return { start: base, end };
}

// ELF p_flags (X 1, W 2, R 4) as the library's rights (read 1, write 2, execute 4).
const elfPerms = (flags) => ((flags & 4) ? 1 : 0) | ((flags & 2) ? 2 : 0) | ((flags & 1) ? 4 : 0);

function loadElf(uc, bytes, elf) {
  mapPieces(uc, elf.segments.map((s) => ({ start: s.vaddr, end: s.vaddr + s.memsz, perms: elfPerms(s.flags) })), pageOf(uc));
  // Fresh mappings are zero, which fills each segment up to p_memsz.
  for (const s of elf.segments) {
    if (s.filesz > 0n) uc.memWrite(s.vaddr, bytes.subarray(Number(s.offset), Number(s.offset + s.filesz)));
  }
}

// The defined symbols of an ELF file's symbol tables: name to address.
function parseSymbols(bytes, elf) {
  const { is64, big } = elf;
  const u16 = (at) => (big ? bytes.readUInt16BE(at) : bytes.readUInt16LE(at));
  const u32 = (at) => (big ? bytes.readUInt32BE(at) : bytes.readUInt32LE(at));
  const u64 = (at) => (big ? bytes.readBigUInt64BE(at) : bytes.readBigUInt64LE(at));
  const word = is64 ? (at) => Number(u64(at)) : u32;
  const fail = (why) => { throw new LoadError(`cannot read the symbols: ${why}`); };
  const shoff = word(is64 ? 40 : 32);
  const shentsize = u16(is64 ? 58 : 46);
  const shnum = u16(is64 ? 60 : 48);
  if (shoff === 0 || shnum === 0) fail('the file has no section headers');
  if (shentsize < (is64 ? 64 : 40) || shoff + shnum * shentsize > bytes.length) fail('the section headers are truncated');
  const section = (i) => {
    const at = shoff + i * shentsize;
    return is64
      ? { type: u32(at + 4), offset: Number(u64(at + 24)), size: Number(u64(at + 32)), link: u32(at + 40) }
      : { type: u32(at + 4), offset: u32(at + 16), size: u32(at + 20), link: u32(at + 24) };
  };
  const SHT_SYMTAB = 2;
  const SHT_DYNSYM = 11;
  const symbols = new Map();
  for (let i = 0; i < shnum; i += 1) {
    const table = section(i);
    if (table.type !== SHT_SYMTAB && table.type !== SHT_DYNSYM) continue;
    if (table.link >= shnum) fail('a symbol table names no string table');
    const strings = section(table.link);
    if (table.offset + table.size > bytes.length || strings.offset + strings.size > bytes.length) fail('a table lies beyond the end of the file');
    const entry = is64 ? 24 : 16;
    for (let at = table.offset + entry; at + entry <= table.offset + table.size; at += entry) {
      const nameAt = u32(at);
      const shndx = u16(at + (is64 ? 6 : 14));
      const value = is64 ? u64(at + 8) : BigInt(u32(at + 4));
      if (shndx === 0 || nameAt >= strings.size) continue; // undefined, or no name
      const start = strings.offset + nameAt;
      const end = bytes.indexOf(0, start);
      const name = bytes.toString('latin1', start, end < 0 ? strings.offset + strings.size : end);
      if (name !== '' && !symbols.has(name)) symbols.set(name, value);
    }
  }
  if (symbols.size === 0) fail('the file has no symbol table (it is stripped)');
  return symbols;
}

// ---------------------------------------------------------------------------
// Calling one function (--call)

// Where each supported calling convention puts arguments and finds the
// result: argument registers, the size and alignment of stack slots, where
// the return address goes (a link register, or pushed), and the result
// register. `home` is stack space the caller leaves below the stacked
// arguments; `target` a register that must hold the function's address.
function callingConvention(arch, mode, unicorn) {
  const { X86_REG: X, ARM_REG: A, ARM64_REG: A64, MIPS_REG: M } = unicorn;
  if (arch === 'x86' && mode === MODE_BITS.W64) {
    return { name: 'x86-64 System V', args: [X.RDI, X.RSI, X.RDX, X.RCX, X.R8, X.R9], slot: 8, align: 16, result: X.RAX };
  }
  if (arch === 'x86' && mode === MODE_BITS.W32) return { name: 'x86 cdecl', args: [], slot: 4, align: 16, result: X.EAX };
  if (arch === 'arm64') {
    return { name: 'AArch64', args: range(8, (i) => A64[`X${i}`]), slot: 8, align: 16, link: A64.LR, result: A64.X0 };
  }
  if (arch === 'arm') return { name: 'AAPCS', args: range(4, (i) => A[`R${i}`]), slot: 4, align: 8, link: A.LR, result: A.R0 };
  if (arch === 'mips' && (mode & MODE_BITS.W64) === 0) {
    return {
      name: 'MIPS o32', args: [M.A0, M.A1, M.A2, M.A3], slot: 4, align: 8, home: 16, link: M.RA, target: M.T9, result: M.V0,
    };
  }
  return null;
}

// Puts the call of `target` with `args` (BigInts) in place: a return page
// just above the stack top, whose address ends the run, the arguments in
// registers and stack slots, and the stack pointer. Returns the address
// the run starts at and the one it stops at.
function prepareCall(uc, unicorn, { arch, mode, info, convention, target, args, top, page }) {
  const returnAddress = alignUp(top, page);
  try {
    uc.memMap(returnAddress, page, 5); // read, execute: nothing in it runs
  } catch (err) {
    throw new LoadError(`cannot map the return page ${hex(returnAddress)}: ${err.message}`);
  }
  const inRegisters = args.slice(0, convention.args.length);
  const onStack = args.slice(convention.args.length);
  const slot = BigInt(convention.slot);
  const pushed = convention.link === undefined ? 1n : 0n; // x86 pushes the return address
  const stackArgs = alignDown(top - BigInt(convention.home || 0) - slot * BigInt(onStack.length), BigInt(convention.align));
  const argsAt = stackArgs + BigInt(convention.home || 0);
  const sp = stackArgs - slot * pushed;
  const big = (mode & MODE_BITS.BIG) !== 0;
  const cell = (value) => {
    const bytes = Buffer.alloc(convention.slot);
    const bits = BigInt.asUintN(convention.slot * 8, value);
    if (convention.slot === 8) big ? bytes.writeBigUInt64BE(bits) : bytes.writeBigUInt64LE(bits);
    else big ? bytes.writeUInt32BE(Number(bits)) : bytes.writeUInt32LE(Number(bits));
    return bytes;
  };
  onStack.forEach((value, i) => uc.memWrite(argsAt + slot * BigInt(i), cell(value)));
  if (pushed) uc.memWrite(sp, cell(returnAddress));
  else uc.regWrite(convention.link, returnAddress);
  inRegisters.forEach((value, i) => uc.regWrite(convention.args[i], value));
  if (convention.target !== undefined) uc.regWrite(convention.target, target);
  uc.regWrite(info.sp(mode, unicorn), sp);
  return { begin: target, until: returnAddress };
}

// The line that reports what a called function returned.
function resultLine(name, argsText, value, bytes) {
  const bits = BigInt(bytes * 8);
  const unsigned = BigInt.asUintN(Number(bits), value);
  const signed = BigInt.asIntN(Number(bits), value);
  const decimal = signed < 0n ? `${unsigned}, signed ${signed}` : `${unsigned}`;
  return `${name}(${argsText.join(', ')}) returned ${hex(unsigned, bytes * 2)} (${decimal})\n`;
}

// ---------------------------------------------------------------------------
// The trace ring: the engine writes one slot per executed instruction (the
// header's head at byte 16, tail at byte 24, dropped at byte 32, slots from
// byte 64: sequence u64, address u64, size u32). A Worker drains it into
// batches of [address low, address high, size] words while the guest runs,
// so that printing does not hold the consumer up; the main thread prints
// them. A batch counts as printed once its text has been handed to the
// system. When the printing falls MAX_BATCHES_IN_FLIGHT batches behind
// (4M instructions), the Worker waits, the ring fills up and the engine counts
// what it cannot write: emulation is much faster than printing, and this
// keeps the memory of a long trace bounded.

const HEADER_WORDS = { slotSize: 2, slotCount: 3, head: 4, tail: 6, dropped: 8 };
const BATCH_ENTRIES = 16384;
const BATCH_MS = 50;
const MAX_BATCHES_IN_FLIGHT = 256;

// The control words shared with the Worker.
const CONTROL = { ended: 0, printed: 1 };

// Moves the published slots of the ring (a Uint32Array over its whole
// buffer) into `out` from entry `used` on, and returns how many it moved;
// stops early when `out` is full.
function drainTraceRing(words, out, used) {
  const slotCount = words[HEADER_WORDS.slotCount];
  const slotWords = words[HEADER_WORDS.slotSize] / 4;
  const head = Atomics.load(words, HEADER_WORDS.head);
  let tail = Atomics.load(words, HEADER_WORDS.tail);
  let n = used;
  const room = out.length / 3;
  while (tail !== head && n < room) {
    const slot = 16 + tail * slotWords; // after the 64-byte header
    out[n * 3] = words[slot + 2]; // address, low word first (host order)
    out[n * 3 + 1] = words[slot + 3];
    out[n * 3 + 2] = words[slot + 4]; // size
    n += 1;
    tail = (tail + 1) & (slotCount - 1);
  }
  Atomics.store(words, HEADER_WORDS.tail, tail);
  return n - used;
}

function traceWorkerMain() {
  const { parentPort, workerData } = require('node:worker_threads');
  const words = new Uint32Array(workerData.ring);
  const control = new Int32Array(workerData.control);
  let batch = new Uint32Array(BATCH_ENTRIES * 3);
  let used = 0;
  let posted = 0;
  let last = Date.now();
  const post = () => {
    parentPort.postMessage({ words: batch, entries: used }, [batch.buffer]);
    batch = new Uint32Array(BATCH_ENTRIES * 3);
    used = 0;
    posted += 1;
    last = Date.now();
  };
  parentPort.postMessage({ ready: true });
  for (;;) {
    const printed = Atomics.load(control, CONTROL.printed);
    if (posted - printed >= MAX_BATCHES_IN_FLIGHT) {
      Atomics.wait(control, CONTROL.printed, printed, 10);
      continue;
    }
    const ended = Atomics.load(control, CONTROL.ended) === 1;
    const moved = drainTraceRing(words, batch, used);
    used += moved;
    if (used === BATCH_ENTRIES || (used > 0 && Date.now() - last >= BATCH_MS)) post();
    if (moved === 0) {
      if (ended) break; // the run is over and the ring is empty
      Atomics.wait(control, CONTROL.ended, 0, 1);
    }
  }
  if (used > 0) post();
  parentPort.postMessage({ done: true, dropped: Atomics.load(words, HEADER_WORDS.dropped) });
}

// Starts the Worker and resolves once it drains the ring. `onBatch(words,
// entries, printed)` gets each batch in order and calls `printed()` once it
// is done with it; `finish()`, called once the run has
// ended, resolves after the last batch with the number of instructions the
// full ring lost; `stop()` ends the Worker early.
function startTraceReader(ring, onBatch) {
  const { Worker } = require('node:worker_threads');
  const controlBuffer = new SharedArrayBuffer(8);
  const control = new Int32Array(controlBuffer);
  const worker = new Worker(__filename, { workerData: { ring, control: controlBuffer } });
  let resolveDone;
  let rejectDone;
  const done = new Promise((resolve, reject) => { resolveDone = resolve; rejectDone = reject; });
  done.catch(() => {}); // reported to whoever awaits finish()
  return new Promise((resolveReady, rejectReady) => {
    worker.on('message', (message) => {
      if (message.ready) {
        resolveReady({
          finish() {
            Atomics.store(control, CONTROL.ended, 1);
            Atomics.notify(control, CONTROL.ended);
            return done;
          },
          stop() {
            worker.terminate();
          },
        });
      } else if (message.done) {
        resolveDone(message.dropped);
      } else {
        onBatch(message.words, message.entries, () => {
          Atomics.add(control, CONTROL.printed, 1);
          Atomics.notify(control, CONTROL.printed);
        });
      }
    });
    const fail = (err) => { rejectReady(err); rejectDone(err); };
    worker.on('error', fail);
    worker.on('exit', (code) => fail(new Error(`the trace reader stopped (exit code ${code})`)));
  });
}

// ---------------------------------------------------------------------------
// Output

// Once the reader of the standard output has gone away (EPIPE), nothing more
// is written and the run is asked to stop.
let outputClosed = false;
let stopRun = () => {};
process.stdout.on('error', (err) => {
  if (err.code !== 'EPIPE') throw err;
  outputClosed = true;
  stopRun();
});
// `done` is called once the text has been handed to the system.
const write = (text, done) => {
  if (outputClosed || text.length === 0) {
    if (done) process.nextTick(done);
  } else {
    process.stdout.write(text, done);
  }
};

const bytesText = (n) => `${n} byte${n === 1 ? '' : 's'}`;

// Trace lines go straight into a Buffer: a long trace is millions of lines,
// and the text waiting to be written stays compact.
const HEX_DIGITS = Buffer.from('0123456789abcdef', 'latin1');
const TRACE_PREFIX = Buffer.from('trace 0x', 'latin1');
const TRACE_SUFFIXES = Array.from({ length: 32 }, (_, n) => Buffer.from(` (${bytesText(n)})\n`, 'latin1'));

// The lines of `entries` trace entries ([address low, address high, size]
// words each, starting at entry `first`) as one Buffer.
function traceLines(words, first, entries, addressBytes) {
  const out = Buffer.allocUnsafe(entries * (TRACE_PREFIX.length + 16 + 24));
  let o = 0;
  const digits = (value) => {
    for (let shift = 28; shift >= 0; shift -= 4) out[o++] = HEX_DIGITS[(value >>> shift) & 15];
  };
  for (let i = first; i < first + entries; i += 1) {
    o += TRACE_PREFIX.copy(out, o);
    if (addressBytes === 8) digits(words[i * 3 + 1]);
    digits(words[i * 3]);
    const size = words[i * 3 + 2];
    o += size < TRACE_SUFFIXES.length ? TRACE_SUFFIXES[size].copy(out, o) : out.write(` (${bytesText(size)})\n`, o, 'latin1');
  }
  return out.subarray(0, o);
}

function memWriteLine(address, size, value, addressBytes) {
  const bits = BigInt(Math.max(0, Math.min(size, 8)) * 8);
  const shown = BigInt.asUintN(Number(bits), value);
  return `write ${hex(address, addressBytes * 2)} (${bytesText(size)}) = ${hex(shown, Math.max(1, size) * 2)}\n`;
}

// The register table: NAME VALUE cells in columns; a flags register on a
// line of its own, with the names of the flags that are set.
function registerTable(uc, registers) {
  const read = (r) => {
    try {
      return BigInt.asUintN(r.bytes * 8, BigInt(uc.regRead(r.id)));
    } catch (err) {
      return null;
    }
  };
  const nameWidth = Math.max(...registers.map((r) => r.name.length));
  const cells = registers.filter((r) => !r.flags).map((r) => {
    const value = read(r);
    const shown = value === null ? '?'.repeat(r.bytes * 2 + 2) : hex(value, r.bytes * 2);
    return `${r.name.padEnd(nameWidth)} ${shown}`;
  });
  const cellWidth = Math.max(...cells.map((c) => c.length));
  const columns = Math.max(1, Math.floor((80 + 2) / (cellWidth + 2)));
  const lines = [];
  for (let i = 0; i < cells.length; i += columns) {
    lines.push(cells.slice(i, i + columns).map((c) => c.padEnd(cellWidth)).join('  ').trimEnd());
  }
  for (const r of registers.filter((f) => f.flags)) {
    const value = read(r);
    lines.push(`${r.name.padEnd(nameWidth)} ${value === null ? '?' : `${hex(value, r.bytes * 2)}  [${r.flags(value)}]`}`);
  }
  return `${lines.join('\n')}\n`;
}

// ---------------------------------------------------------------------------
// Running

async function run(options) {
  const unicorn = require('..');
  const { Unicorn } = unicorn;
  const fs = require('node:fs');

  let bytes;
  try {
    bytes = fs.readFileSync(options.file);
  } catch (err) {
    throw new LoadError(`cannot read ${options.file}: ${err.message}`);
  }
  const elf = isElf(bytes) ? parseElf(bytes) : null;
  if (elf && options.base !== undefined) throw new UsageError('--base applies to raw files only');

  let arch = options.arch;
  if (arch === undefined) {
    arch = elf ? ELF_MACHINES[elf.machine] : 'x86';
    if (arch === undefined) throw new LoadError(`ELF machine ${elf.machine} is not supported here; choose one with --arch`);
  }
  const info = ARCHES[arch];
  const mode = resolveMode(arch, options.mode, elf);
  const sixteen = arch === 'x86' && mode === MODE_BITS.W16;

  let uc;
  try {
    uc = new Unicorn(ARCH_NUMBER[arch], mode);
  } catch (err) {
    throw new UsageError(`--arch ${arch} with mode ${hex(mode >>> 0)}: ${err.message}`);
  }
  const addressBytes = info.addressBytes(mode);

  try {
    let begin;
    let until;
    if (elf) {
      loadElf(uc, bytes, elf);
      begin = options.entry ?? elf.entry;
      until = options.until ?? 0n;
    } else {
      const base = options.base ?? (sixteen ? 0x7c00n : 0x10000n);
      const loaded = loadRaw(uc, bytes, base);
      begin = options.entry ?? base;
      until = options.until ?? loaded.end;
    }
    const calling = options.call !== undefined;
    const timeoutMs = options.timeout ?? ((elf && options.until === undefined) || calling ? 10000n : 0n);

    // A called function resolves its names now and gets a stack by default.
    let call = null;
    if (calling) {
      const convention = callingConvention(arch, mode, unicorn);
      if (convention === null) throw new UsageError(`--call: no calling convention for ${arch} in mode ${hex(mode >>> 0)}`);
      let symbols = null;
      const resolve = (text, what) => {
        if (/^-?(0x[0-9a-f]+|[0-9]+)$/i.test(text)) {
          return text.startsWith('-') ? -parseNumber(text.slice(1), what) : parseNumber(text, what);
        }
        if (!elf) throw new UsageError(`${what}: ${text} is a symbol, and only ELF files have symbols`);
        symbols = symbols || parseSymbols(bytes, elf);
        if (!symbols.has(text)) throw new LoadError(`${what}: no symbol ${text} in ${options.file}`);
        return symbols.get(text);
      };
      call = {
        convention,
        target: resolve(options.call, '--call'),
        args: options.args.map((arg) => resolve(arg, '--args')),
      };
      if (options.stack === undefined) options.stack = 0x100000n;
    }

    if (options.stack !== undefined) {
      const top = options['stack-top'] ?? (sixteen ? 0x7c00n : 0x7fff0000n);
      if (options.stack > top) throw new UsageError('--stack: the stack does not fit below the stack top');
      const page = pageOf(uc);
      const bottom = alignDown(top - options.stack, page);
      const end = alignUp(top, page);
      try {
        uc.memMap(bottom, end - bottom, 3);
      } catch (err) {
        throw new LoadError(`cannot map the stack ${hex(bottom)}-${hex(end)}: ${err.message}`);
      }
      // 64-bit SPARC code addresses its stack through a bias of 2047.
      const sp = arch === 'sparc' && mode & MODE_BITS.W64 ? top - 2047n : top;
      uc.regWrite(info.sp(mode, unicorn), sixteen ? sp & 0xffffn : sp);
      if (call) ({ begin, until } = prepareCall(uc, unicorn, { arch, mode, info, ...call, top, page }));
    }

    const pcId = info.pc(mode, unicorn);
    const readPc = () => BigInt.asUintN(addressBytes * 8, BigInt(uc.regRead(pcId)));

    // Thumb code is entered at an odd address (a called function's own
    // address says which instruction set it is in).
    if (arch === 'arm' && mode & MODE_BITS.THUMB && !call) begin |= 1n;

    const outcome = await emulate(uc, unicorn, {
      begin, until, timeoutMs, count: options.count ?? 0n, trace: options.trace, memWrites: options.memWrites, addressBytes, readPc,
      x86: arch === 'x86',
    });

    const pc = readPc();
    const registers = info.registers(mode, unicorn);
    if (call && !outcome.error && !outcome.signal && pc === until) {
      const resultBytes = call.convention.slot;
      write(resultLine(options.call, options.args, BigInt(uc.regRead(call.convention.result)), resultBytes));
      return 0;
    }
    let status = 0;
    if (outcome.error) {
      process.stderr.write(`${outcome.error.message}\n`);
      write(`Failed at ${hex(pc, addressBytes * 2)}\n`);
      status = 1;
    } else {
      write(`Stopped at ${hex(pc, addressBytes * 2)}: ${stopReason(uc, arch, pc, until, outcome, options)}\n`);
      if (outcome.signal) status = 130;
      else if (call) {
        process.stderr.write(`tindral-run: ${options.call} did not return\n`);
        status = 1;
      }
    }
    write(registerTable(uc, registers));
    return status;
  } finally {
    uc.close();
  }
}

// Why a run that did not fail ended, as far as the runner can tell.
function stopReason(uc, arch, pc, until, outcome, options) {
  if (outcome.signal) return `interrupted (${outcome.signal})`;
  if (outcome.interrupt !== null) return `interrupt ${outcome.interrupt}`;
  if (outcome.systemCall !== null) return `system call (${outcome.systemCall})`;
  const stop = arch === 'arm' ? until & ~1n : until;
  if (pc === stop) return 'reached the stop address';
  if (arch === 'x86' && pc > 0n) {
    try {
      if (uc.memRead(pc - 1n, 1)[0] === 0xf4) return 'hlt';
    } catch (err) {
      // not readable: not after a hlt
    }
  }
  if (outcome.timeoutMs > 0n && outcome.elapsedMs >= Number(outcome.timeoutMs)) return `time limit (${outcome.timeoutMs} ms)`;
  if (options.count !== undefined && options.count > 0n) return `instruction count (${options.count})`;
  return 'reached the stop address';
}

// Runs the guest on a worker-pool thread with the hooks the options ask
// for; resolves with how the run ended.
async function emulate(uc, unicorn, plan) {
  const { HOOK } = unicorn;
  const outcome = { error: null, interrupt: null, systemCall: null, signal: null, timeoutMs: plan.timeoutMs, elapsedMs: 0 };

  // Every interrupt or CPU exception ends the run: the runner has no system
  // to hand it to. The guest waits until this callback returns.
  uc.hookAdd(HOOK.INTR, (intno) => {
    if (outcome.interrupt === null) outcome.interrupt = intno;
    uc.emuStop();
  });
  // x86's system-call instructions raise no interrupt in the library: an
  // instruction hook, which holds the guest, stops the run right after one.
  if (plan.x86) {
    for (const [instruction, name] of [[SYSCALL, 'syscall'], [SYSENTER, 'sysenter']]) {
      uc.hookAdd(HOOK.INSN, () => {
        if (outcome.systemCall === null) outcome.systemCall = name;
        uc.emuStop();
      }, { instruction });
    }
  }
  if (plan.memWrites) {
    uc.hookAdd(HOOK.MEM_WRITE, (type, address, size, value) => {
      write(memWriteLine(address, size, value, plan.addressBytes));
    });
  }
  let tracer = null;
  let traced = 0;
  // The last instruction received is printed only once the next one arrives
  // or the run is over: a run stopped on request (an interrupt, Ctrl-C)
  // records the instruction it stopped in front of without executing it.
  let held = null;
  const printTrace = (words, entries, printed) => {
    if (held) write(traceLines(held, 0, 1, plan.addressBytes));
    write(traceLines(words, 0, entries - 1, plan.addressBytes), () => printed());
    held = words.slice((entries - 1) * 3, entries * 3);
    traced += entries;
  };
  if (plan.trace) {
    const ring = new SharedArrayBuffer(64 + TRACE_SLOT_SIZE * TRACE_SLOT_COUNT);
    uc.hookAddSAB(HOOK.CODE, ring, TRACE_SLOT_SIZE, TRACE_SLOT_COUNT, []);
    tracer = await startTraceReader(ring, printTrace);
  }

  const onSignal = (signal) => {
    outcome.signal = signal;
    uc.emuStop();
  };
  process.on('SIGINT', onSignal);
  stopRun = () => uc.emuStop();
  const started = process.hrtime.bigint();
  try {
    try {
      await uc.emuStartAsync(plan.begin, plan.until, plan.timeoutMs * 1000n, Number(plan.count));
    } catch (err) {
      outcome.error = err;
    } finally {
      outcome.elapsedMs = Number(process.hrtime.bigint() - started) / 1e6;
      process.removeListener('SIGINT', onSignal);
      stopRun = () => {};
    }
    if (tracer) {
      const dropped = await tracer.finish();
      tracer = null;
      if (held) {
        const address = (BigInt(held[1]) << 32n) | BigInt(held[0]);
        const pc = plan.readPc();
        if ((outcome.interrupt !== null || outcome.systemCall !== null || outcome.signal) && address === pc) traced -= 1;
        else write(traceLines(held, 0, 1, plan.addressBytes));
      }
      write(`trace: ${traced} instruction${traced === 1 ? '' : 's'}\n`);
      if (dropped > 0) process.stderr.write(`tindral-run: the trace lost ${dropped} instructions (the ring was full)\n`);
    }
  } finally {
    if (tracer) tracer.stop();
  }
  return outcome;
}

async function main(argv) {
  let options;
  try {
    options = parseOptions(argv);
    if (options.help) {
      write(USAGE);
      return 0;
    }
    return await run(options);
  } catch (err) {
    if (err instanceof UsageError) {
      process.stderr.write(`tindral-run: ${err.message}\n\n${USAGE}`);
      return 2;
    }
    if (err instanceof LoadError) {
      process.stderr.write(`tindral-run: ${err.message}\n`);
      return 1;
    }
    throw err;
  }
}

if (!isMainThread) {
  traceWorkerMain();
} else if (require.main === module) {
  main(process.argv.slice(2)).then(
    (status) => { process.exitCode = status; },
    (err) => {
      process.stderr.write(`tindral-run: ${err && err.stack ? err.stack : err}\n`);
      process.exitCode = 1;
    },
  );
}

module.exports = { parseElf, parseSymbols, resolveMode, mapPieces, drainTraceRing, USAGE };
