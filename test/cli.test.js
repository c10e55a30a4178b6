'use strict';

// The command-line runner bin/tindral-run.js, run as a child process on the
// shipped examples (examples/cli) and on the guest programs of
// test/fixtures/cli; every .bin and .elf file lies beside the assembly source
// it was built from, whose header has the build commands, except the
// call-*.elf files, which test/fixtures/cli/build-call.sh builds from call.c.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const CLI = path.join(ROOT, 'bin', 'tindral-run.js');
const EXAMPLE = (name) => path.join(ROOT, 'examples', 'cli', name);
const FIXTURE = (name) => path.join(__dirname, 'fixtures', 'cli', name);

const { USAGE, parseElf, parseSymbols, resolveMode, mapPieces } = require('../bin/tindral-run.js');

const COUNTDOWN = EXAMPLE('countdown-x86_64.bin');
const SUM_AARCH64 = EXAMPLE('sum-aarch64.elf');
const SQUARES_MIPS = EXAMPLE('squares-mips.elf');
const FIB_THUMB = FIXTURE('fib-thumb.elf');
const SPIN = FIXTURE('spin-x86_64.bin');

const TEST_LIMIT_MS = 60000; // for each test
const CHILD_LIMIT_MS = 30000; // for each run of the runner

// Runs the runner with `args`; resolves with its exit status (null when it
// was killed), the signal that killed it, and its output.
function runCli(args) {
  return new Promise((resolve) => {
    execFile(
      process.execPath,
      [CLI, ...args],
      { timeout: CHILD_LIMIT_MS, killSignal: 'SIGKILL', maxBuffer: 64 * 1024 * 1024 },
      (err, stdout, stderr) => {
        resolve({
          status: err ? (typeof err.code === 'number' ? err.code : null) : 0,
          signal: err ? err.signal ?? null : null,
          stdout,
          stderr,
        });
      },
    );
  });
}

// The "Stopped at ..." or "Failed at ..." line.
function statusLine(stdout) {
  const line = stdout.split('\n').find((l) => /^(Stopped|Failed) at /.test(l));
  assert.ok(line, `no status line in:\n${stdout}`);
  return line;
}

// The register table below the status line, as a Map of name to BigInt.
function registersOf(stdout) {
  const lines = stdout.split('\n');
  const start = lines.findIndex((l) => /^(Stopped|Failed) at /.test(l));
  assert.notEqual(start, -1, `no status line in:\n${stdout}`);
  const registers = new Map();
  for (const line of lines.slice(start + 1)) {
    for (const [, name, value] of line.matchAll(/\b([A-Z][A-Z0-9]*) +0x([0-9a-f]+)\b/g)) {
      assert.equal(registers.has(name), false, `${name} appears twice`);
      registers.set(name, BigInt(`0x${value}`));
    }
  }
  return registers;
}

function assertRegisters(stdout, expected) {
  const registers = registersOf(stdout);
  for (const [name, value] of Object.entries(expected)) {
    assert.equal(registers.get(name), BigInt(value), `register ${name} in:\n${stdout}`);
  }
}

// The trace lines: [{ address, size }].
function traceOf(stdout) {
  return stdout.split('\n').filter((l) => l.startsWith('trace ') && !l.startsWith('trace:')).map((l) => {
    const m = /^trace 0x([0-9a-f]+) \((\d+) bytes?\)$/.exec(l);
    assert.ok(m, `malformed trace line ${JSON.stringify(l)}`);
    return { address: BigInt(`0x${m[1]}`), size: Number(m[2]) };
  });
}

// The memory-write lines: [{ address, size, value }].
function writesOf(stdout) {
  return stdout.split('\n').filter((l) => l.startsWith('write ')).map((l) => {
    const m = /^write 0x([0-9a-f]+) \((\d+) bytes?\) = 0x([0-9a-f]+)$/.exec(l);
    assert.ok(m, `malformed write line ${JSON.stringify(l)}`);
    return { address: BigInt(`0x${m[1]}`), size: Number(m[2]), value: BigInt(`0x${m[3]}`) };
  });
}

const steps = (list) => list.map(([address, size]) => ({ address: BigInt(address), size }));
const writes = (list) => list.map(([address, size, value]) => ({ address: BigInt(address), size, value: BigInt(value) }));

// countdown-x86_64: three set-up instructions, five rounds of the loop, the
// read-back.
const COUNTDOWN_LOOP = [[0x1000e, 3], [0x10011, 3], [0x10014, 4], [0x10018, 2], [0x1001a, 2]];
const COUNTDOWN_TRACE = steps([
  [0x10000, 5], [0x10005, 2], [0x10007, 7],
  ...Array.from({ length: 5 }, () => COUNTDOWN_LOOP).flat(),
  [0x1001c, 7],
]);
const COUNTDOWN_WRITES = writes([[0x10100, 8, 5], [0x10108, 8, 9], [0x10110, 8, 12], [0x10118, 8, 14], [0x10120, 8, 15]]);

describe('the register table after a run', () => {
  const cases = [
    {
      what: 'x86-64 raw code stops at the end of the file',
      args: [COUNTDOWN],
      status: 'Stopped at 0x0000000000010023: reached the stop address',
      registers: { RAX: 15, RBX: 0, RCX: 0, RDX: 5, RDI: 0x10128, RSP: 0, R15: 0, RIP: 0x10023 },
      flags: 'RFLAGS 0x0000000000000046  [PF ZF]',
    },
    {
      what: 'raw code loaded at another base (decimal)',
      args: ['--base', '4194304', COUNTDOWN],
      status: 'Stopped at 0x0000000000400023: reached the stop address',
      registers: { RAX: 15, RDX: 5, RDI: 0x400128, RIP: 0x400023 },
    },
    {
      what: '--until ends the run before the last instruction',
      args: ['--until', '0x1001c', COUNTDOWN],
      status: 'Stopped at 0x000000000001001c: reached the stop address',
      registers: { RAX: 15, RDX: 0, RIP: 0x1001c },
    },
    {
      what: '--entry starts after the first instruction',
      args: ['--arch', 'x86', '--mode', '32', '--entry', '0x10005', FIXTURE('add-x86_32.bin')],
      status: 'Stopped at 0x00010008: reached the stop address',
      registers: { EAX: 0, EBX: 35, EIP: 0x10008 },
    },
    {
      what: 'x86-64 raw code stops right after its syscall',
      args: [FIXTURE('syscall-x86_64.bin')],
      status: 'Stopped at 0x000000000001000c: system call (syscall)',
      registers: { RAX: 60, RDI: 42, RIP: 0x1000c },
    },
    {
      what: 'AArch64 ELF with a stack stops at its svc',
      args: ['--stack', '0x10000', SUM_AARCH64],
      status: 'Stopped at 0x00000000004000cc: interrupt 2',
      registers: { X0: 26, X1: 0x401118, X2: 0, X3: 0x401118, X4: 11, X8: 93, X29: 0, X30: 0x4000bc, SP: 0x7fff0000, PC: 0x4000cc },
      flags: 'NZCV 0x60000000  [Z C]',
    },
    {
      what: 'AArch64 ELF with the stack top elsewhere',
      args: ['--stack', '4096', '--stack-top', '0x20000000', SUM_AARCH64],
      status: 'Stopped at 0x00000000004000cc: interrupt 2',
      registers: { X0: 26, SP: 0x20000000 },
    },
    {
      what: 'big-endian MIPS32 ELF stops at its syscall',
      args: [SQUARES_MIPS],
      status: 'Stopped at 0x00400128: interrupt 17',
      registers: { ZERO: 0, V0: 4001, V1: 30, A0: 30, T0: 5, T1: 0x401140, T2: 5, T3: 16, SP: 0, PC: 0x400128 },
    },
    {
      what: 'ARM ELF with an odd entry point runs as Thumb',
      args: [FIB_THUMB],
      status: 'Stopped at 0x0000808c: interrupt 2',
      registers: { R0: 55, R1: 89, R2: 0, R3: 0x9090, R7: 1, PC: 0x808c },
      flags: 'CPSR 0x200001f3  [C T svc]',
    },
    {
      what: 'ARM code',
      args: ['--arch', 'arm', FIXTURE('add-arm.bin')],
      status: 'Stopped at 0x00010008: reached the stop address',
      registers: { R0: 7, R1: 42, PC: 0x10008 },
    },
    {
      what: 'Thumb code',
      args: ['--arch', 'arm', '--mode', 'thumb', FIXTURE('add-thumb.bin')],
      status: 'Stopped at 0x00010006: reached the stop address',
      registers: { R0: 7, R1: 42, PC: 0x10006 },
    },
    {
      what: '32-bit x86 code',
      args: ['--mode', '32', FIXTURE('add-x86_32.bin')],
      status: 'Stopped at 0x00010008: reached the stop address',
      registers: { EAX: 7, EBX: 42, EIP: 0x10008 },
      flags: 'EFLAGS 0x00000002  []',
    },
    {
      what: '16-bit x86 code at its own default base',
      args: ['--mode', '16', FIXTURE('add-x86_16.bin')],
      status: 'Stopped at 0x00007c08: reached the stop address',
      registers: { AX: 7, BX: 42, IP: 0x7c08, CS: 0 },
    },
    {
      what: 'little-endian MIPS32 code',
      args: ['--arch', 'mips', '--mode', 'little', FIXTURE('add-mipsel.bin')],
      registers: { T0: 7, T1: 42 },
    },
    {
      what: 'PowerPC code',
      args: ['--arch', 'ppc', FIXTURE('add-ppc.bin')],
      status: 'Stopped at 0x00010008: reached the stop address',
      registers: { R3: 7, R4: 42, PC: 0x10008 },
    },
    {
      what: 'SPARC code',
      args: ['--arch', 'sparc', FIXTURE('add-sparc.bin')],
      registers: { O0: 7, O1: 42, G0: 0 },
    },
    {
      what: 'M68K code',
      args: ['--arch', 'm68k', FIXTURE('add-m68k.bin')],
      status: 'Stopped at 0x0001000a: reached the stop address',
      registers: { D0: 7, D1: 42, PC: 0x1000a },
    },
    {
      what: 'an x86 hlt ends the run',
      args: [FIXTURE('halt-x86_64.bin')],
      status: 'Stopped at 0x0000000000010006: hlt',
      registers: { RCX: 3, RIP: 0x10006 },
    },
    {
      what: '--count ends an endless loop',
      args: ['--count', '5', SPIN],
      status: 'Stopped at 0x000000000001000a: instruction count (5)',
      registers: { RIP: 0x1000a },
    },
    {
      what: '--timeout ends an endless loop',
      args: ['--timeout', '200', SPIN],
      status: 'Stopped at 0x000000000001000a: time limit (200 ms)',
      registers: { RIP: 0x1000a },
    },
  ];
  for (const c of cases) {
    it(c.what, { timeout: TEST_LIMIT_MS }, async () => {
      const result = await runCli(c.args);
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stderr, '');
      if (c.status) assert.equal(statusLine(result.stdout), c.status);
      else assert.match(statusLine(result.stdout), /^Stopped at 0x[0-9a-f]{8}: reached the stop address$/);
      assertRegisters(result.stdout, c.registers);
      if (c.flags) assert.ok(result.stdout.split('\n').includes(c.flags), `no line ${c.flags} in:\n${result.stdout}`);
      assert.deepEqual(traceOf(result.stdout), []);
      assert.deepEqual(writesOf(result.stdout), []);
    });
  }

  it('lists every general-purpose register of the architecture once', { timeout: TEST_LIMIT_MS }, async () => {
    const range = (prefix, n) => Array.from({ length: n }, (_, i) => `${prefix}${i}`);
    const tables = [
      [[COUNTDOWN], ['RAX', 'RBX', 'RCX', 'RDX', 'RSI', 'RDI', 'RBP', 'RSP', ...range('R', 16).slice(8), 'RIP', 'RFLAGS']],
      [['--stack', '4096', SUM_AARCH64], [...range('X', 31), 'SP', 'PC', 'NZCV']],
      [[FIB_THUMB], [...range('R', 13), 'SP', 'LR', 'PC', 'CPSR']],
      [['--arch', 'ppc', FIXTURE('add-ppc.bin')], [...range('R', 32), 'PC', 'LR', 'CTR', 'XER', 'CR', 'MSR']],
      [['--arch', 'sparc', FIXTURE('add-sparc.bin')], [...range('G', 8), ...range('O', 8), ...range('L', 8), ...range('I', 8), 'PC', 'Y', 'ICC']],
      [['--arch', 'm68k', FIXTURE('add-m68k.bin')], [...range('D', 8), ...range('A', 8), 'PC', 'SR']],
    ];
    for (const [args, names] of tables) {
      const result = await runCli(args);
      assert.equal(result.status, 0, result.stderr);
      assert.deepEqual([...registersOf(result.stdout).keys()], names);
    }
  });
});

describe('--trace', () => {
  it('prints each executed instruction of raw x86-64 code in order, then the count', { timeout: TEST_LIMIT_MS }, async () => {
    const result = await runCli(['--trace', COUNTDOWN]);
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(traceOf(result.stdout), COUNTDOWN_TRACE);
    const lines = result.stdout.split('\n');
    assert.equal(lines[0], 'trace 0x0000000000010000 (5 bytes)');
    assert.equal(lines[COUNTDOWN_TRACE.length], 'trace: 29 instructions');
    assert.equal(lines[COUNTDOWN_TRACE.length + 1], 'Stopped at 0x0000000000010023: reached the stop address');
    assertRegisters(result.stdout, { RAX: 15, RDX: 5 });
  });

  it('ends at the instruction that raised the interrupt', { timeout: TEST_LIMIT_MS }, async () => {
    const aarch64Sum = [
      ...[0x4000b0, 0x4000b4, 0x4000b8], // adr, mov, bl
      ...[0x4000cc, 0x4000d0, 0x4000d4], // stp, mov, mov
      ...Array.from({ length: 4 }, () => [0x4000d8, 0x4000dc, 0x4000e0, 0x4000e4]).flat(), // the loop
      ...[0x4000e8, 0x4000ec], // ldp, ret
      ...[0x4000bc, 0x4000c0, 0x4000c4, 0x4000c8], // ldr, str, mov, svc
    ];
    const mipsSquares = [
      0x4000f0, 0x4000f4, 0x4000f8, 0x4000fc, 0x400100,
      ...Array.from({ length: 4 }, () => [0x400104, 0x400108, 0x40010c, 0x400110, 0x400114, 0x400118]).flat(),
      0x40011c, 0x400120, 0x400124, // move, li, syscall
    ];
    const cases = [
      [['--trace', '--stack', '0x1000', SUM_AARCH64], aarch64Sum, 'Stopped at 0x00000000004000cc: interrupt 2'],
      [['--trace', SQUARES_MIPS], mipsSquares, 'Stopped at 0x00400128: interrupt 17'],
    ];
    for (const [args, addresses, status] of cases) {
      const result = await runCli(args);
      assert.equal(result.status, 0, result.stderr);
      assert.deepEqual(traceOf(result.stdout), steps(addresses.map((a) => [a, 4])));
      assert.ok(result.stdout.includes(`\ntrace: ${addresses.length} instructions\n`));
      assert.equal(statusLine(result.stdout), status);
    }
  });

  it('prints 32-bit addresses with eight digits and follows Thumb code', { timeout: TEST_LIMIT_MS }, async () => {
    const result = await runCli(['--trace', FIB_THUMB]);
    assert.equal(result.status, 0, result.stderr);
    const trace = traceOf(result.stdout);
    assert.equal(trace.length, 3 + 10 * 5 + 4);
    assert.deepEqual(trace.slice(0, 4), steps([[0x8074, 2], [0x8076, 2], [0x8078, 2], [0x807a, 2]]));
    assert.deepEqual(trace.at(-1), { address: 0x808an, size: 2 }); // the svc
    assert.ok(result.stdout.startsWith('trace 0x00008074 (2 bytes)\n'));
  });

  it('stops with --count after that many instructions', { timeout: TEST_LIMIT_MS }, async () => {
    const result = await runCli(['--trace', '--count', '5', SPIN]);
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(traceOf(result.stdout), steps([[0x10000, 10], [0x1000a, 2], [0x1000a, 2], [0x1000a, 2], [0x1000a, 2]]));
  });

  it('keeps every instruction of a long run', { timeout: TEST_LIMIT_MS }, async () => {
    const result = await runCli(['--trace', '--count', '200000', SPIN]);
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stderr, '');
    const trace = traceOf(result.stdout);
    assert.equal(trace.length, 200000);
    assert.deepEqual(trace[0], { address: 0x10000n, size: 10 });
    assert.ok(trace.slice(1).every((s) => s.address === 0x1000an && s.size === 2));
    assert.ok(result.stdout.includes('\ntrace: 200000 instructions\n'));
  });
});

describe('--mem-writes', () => {
  const cases = [
    ['quadword stores of x86-64 code', [COUNTDOWN], COUNTDOWN_WRITES],
    ['a frame record pushed by AArch64 code, then the result', ['--stack', '0x10000', SUM_AARCH64],
      writes([[0x7ffefff0, 8, 0], [0x7ffefff8, 8, 0x4000bc], [0x401118, 8, 26]])],
    ['word stores in the delay slots of big-endian MIPS code', [SQUARES_MIPS],
      writes([[0x401130, 4, 1], [0x401134, 4, 4], [0x401138, 4, 9], [0x40113c, 4, 16]])],
    ['a word store of Thumb code', [FIB_THUMB], writes([[0x9090, 4, 55]])],
  ];
  for (const [what, args, expected] of cases) {
    it(what, { timeout: TEST_LIMIT_MS }, async () => {
      const result = await runCli(['--mem-writes', ...args]);
      assert.equal(result.status, 0, result.stderr);
      assert.deepEqual(writesOf(result.stdout), expected);
      assert.deepEqual(traceOf(result.stdout), []);
    });
  }

  it('prints addresses and values in the widths of the guest', { timeout: TEST_LIMIT_MS }, async () => {
    const x86 = await runCli(['--mem-writes', COUNTDOWN]);
    assert.ok(x86.stdout.startsWith('write 0x0000000000010100 (8 bytes) = 0x0000000000000005\n'));
    const mips = await runCli(['--mem-writes', SQUARES_MIPS]);
    assert.ok(mips.stdout.startsWith('write 0x00401130 (4 bytes) = 0x00000001\n'));
  });

  it('comes with --trace, each kind complete and in order', { timeout: TEST_LIMIT_MS }, async () => {
    const result = await runCli(['--mem-writes', '--trace', COUNTDOWN]);
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(writesOf(result.stdout), COUNTDOWN_WRITES);
    assert.deepEqual(traceOf(result.stdout), COUNTDOWN_TRACE);
    assertRegisters(result.stdout, { RAX: 15 });
  });
});

describe('failures', () => {
  const emulationFailures = [
    ['a jump to unmapped memory', [FIXTURE('wild-jump-x86_64.bin')],
      'Emulation failed: Invalid memory fetch (UC_ERR_FETCH_UNMAPPED) (code: 8)',
      'Failed at 0x0000000000090000', { RBX: 42, RAX: 0x90000, RIP: 0x90000 }],
    ['an entry point in unmapped memory', ['--entry', '0x90000', COUNTDOWN],
      'Emulation failed: Invalid memory fetch (UC_ERR_FETCH_UNMAPPED) (code: 8)',
      'Failed at 0x0000000000090000', { RAX: 0, RIP: 0x90000 }],
    ['a push without a stack', [SUM_AARCH64],
      'Emulation failed: Invalid memory write (UC_ERR_WRITE_UNMAPPED) (code: 7)',
      'Failed at 0x00000000004000cc', { X1: 0x4010f8, X2: 4, X30: 0x4000bc, SP: 0, PC: 0x4000cc }],
  ];
  for (const [what, args, message, status, registers] of emulationFailures) {
    it(`${what}: the error, exit status 1 and the registers`, { timeout: TEST_LIMIT_MS }, async () => {
      const result = await runCli(args);
      assert.equal(result.status, 1);
      assert.equal(result.stderr, `${message}\n`);
      assert.equal(statusLine(result.stdout), status);
      assertRegisters(result.stdout, registers);
    });
  }

  describe('files that cannot be loaded', () => {
    let dir;
    before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tindral-run-')); });
    after(() => fs.rmSync(dir, { recursive: true, force: true }));

    // A file `name` in the temporary directory holding `bytes`.
    const file = (name, bytes) => {
      const where = path.join(dir, name);
      fs.writeFileSync(where, bytes);
      return where;
    };
    // A copy of `source` with `patch(bytes)` applied.
    const variant = (name, source, patch) => {
      const bytes = Buffer.from(fs.readFileSync(source));
      patch(bytes);
      return file(name, bytes);
    };

    it('exit with status 1 and say why', { timeout: TEST_LIMIT_MS }, async () => {
      const cases = [
        [() => path.join(dir, 'missing.bin'), /^tindral-run: cannot read .*missing\.bin: ENOENT/],
        [() => file('empty.bin', Buffer.alloc(0)),
          /^tindral-run: the file is empty\n$/],
        [() => file('short.elf', fs.readFileSync(SUM_AARCH64).subarray(0, 40)),
          /^tindral-run: not a usable ELF file: the header is truncated\n$/],
        // e_machine 243 (RISC-V)
        [() => variant('riscv.elf', SUM_AARCH64, (b) => b.writeUInt16LE(243, 18)),
          /^tindral-run: ELF machine 243 is not supported here; choose one with --arch\n$/],
        // the first program header becomes PT_INTERP
        [() => variant('dynamic.elf', SUM_AARCH64, (b) => b.writeUInt32LE(3, 64)),
          /^tindral-run: not a usable ELF file: dynamically linked files are not supported\n$/],
        // the second segment's p_filesz (big-endian ELF32) reaches past the end of the file
        [() => variant('long.elf', SQUARES_MIPS, (b) => { b.writeUInt32BE(0x10000, 52 + 32 * 3 + 16); b.writeUInt32BE(0x10000, 52 + 32 * 3 + 20); }),
          /^tindral-run: not a usable ELF file: segment 3 lies beyond the end of the file\n$/],
        // ELF class 3
        [() => variant('class.elf', SUM_AARCH64, (b) => { b[4] = 3; }), /^tindral-run: not a usable ELF file: unknown class 3\n$/],
      ];
      for (const [make, stderr] of cases) {
        const input = make();
        const result = await runCli([input]);
        assert.equal(result.status, 1, `${input}: ${result.stderr}`);
        assert.match(result.stderr, stderr);
        assert.equal(result.stdout, '');
      }
    });
  });
});

describe('--call', () => {
  // The functions of test/fixtures/cli/call.c, built by build-call.sh.
  const BUILDS = [
    ['x86-64', 'call-x86_64.elf', 8], ['32-bit x86', 'call-x86_32.elf', 4], ['ARM64', 'call-aarch64.elf', 8],
    ['ARM', 'call-arm.elf', 4], ['Thumb', 'call-thumb.elf', 4], ['MIPS (big-endian)', 'call-mips.elf', 4],
  ];
  // [function, arguments, result]: the CRC-32 of "123456789" through a
  // pointer to the file's data, arguments on the stack, recursion, a
  // negative result.
  const CALLS = [
    ['crc32', 'message,9', 0xcbf43926n],
    ['crc32', 'message,0', 0n],
    ['weigh8', '1,2,3,4,5,6,7,8', 204n],
    ['weigh8', '-1,0,0,0,0,0,0,1', 7n],
    ['fib', '20', 6765n],
    ['negate', '5', -5n],
    ['negate', '0x7fffffff', -0x7fffffffn],
  ];
  const line = (name, args, value, bytes) => {
    const bits = BigInt(bytes * 8);
    const unsigned = BigInt.asUintN(Number(bits), value);
    const signed = BigInt.asIntN(Number(bits), value);
    const hexText = `0x${unsigned.toString(16).padStart(bytes * 2, '0')}`;
    return `${name}(${args.split(',').join(', ')}) returned ${hexText} (${unsigned}${signed < 0n ? `, signed ${signed}` : ''})\n`;
  };

  for (const [label, file, bytes] of BUILDS) {
    it(`calls functions of a C file built for ${label} and prints what they return`, { timeout: TEST_LIMIT_MS }, async () => {
      for (const [name, args, value] of CALLS) {
        // An argument list that starts with a minus sign needs the = form.
        const result = await runCli([FIXTURE(file), '--call', name, `--args=${args}`]);
        assert.deepEqual([result.status, result.stderr], [0, ''], `${name}(${args})`);
        assert.equal(result.stdout, line(name, args, value, bytes));
      }
    });
  }

  it('a function that does not return ends by the time limit, with the registers and status 1', { timeout: TEST_LIMIT_MS }, async () => {
    const result = await runCli([FIXTURE('call-x86_64.elf'), '--call', 'spin', '--timeout', '200']);
    assert.equal(result.status, 1);
    assert.equal(result.stderr, 'tindral-run: spin did not return\n');
    assert.match(statusLine(result.stdout), /^Stopped at 0x[0-9a-f]{16}: time limit \(200 ms\)$/);
    // The stack the runner gave it, below the default top, with the return address pushed.
    assertRegisters(result.stdout, { RSP: 0x7ffefff8n });
  });

  it('takes an address for a function, a stack of one\'s choice, and traces the call', { timeout: TEST_LIMIT_MS }, async () => {
    const symbols = parseSymbols(fs.readFileSync(FIXTURE('call-aarch64.elf')), parseElf(fs.readFileSync(FIXTURE('call-aarch64.elf'))));
    const fib = `0x${symbols.get('fib').toString(16)}`;
    const result = await runCli([FIXTURE('call-aarch64.elf'), '--call', fib, '--args', '10', '--stack', '0x2000', '--stack-top', '0x20000000', '--trace']);
    assert.equal(result.status, 0, result.stderr);
    const lines = result.stdout.trimEnd().split('\n');
    assert.equal(lines.at(-1), `${fib}(10) returned 0x0000000000000037 (55)`);
    assert.match(lines[0], new RegExp(`^trace ${fib.replace('0x', '0x0*')} \\(4 bytes\\)$`));
    assert.match(lines.at(-2), /^trace: \d+ instructions$/);
  });

  it('names a missing symbol, and a file without symbols', { timeout: TEST_LIMIT_MS }, async () => {
    const missing = await runCli([FIXTURE('call-arm.elf'), '--call', 'main']);
    assert.deepEqual([missing.status, missing.stdout], [1, '']);
    assert.equal(missing.stderr, `tindral-run: --call: no symbol main in ${FIXTURE('call-arm.elf')}\n`);
    const badArgument = await runCli([FIXTURE('call-arm.elf'), '--call', 'crc32', '--args', 'nothing,1']);
    assert.equal(badArgument.stderr, `tindral-run: --args: no symbol nothing in ${FIXTURE('call-arm.elf')}\n`);
    // examples/cli/sum-aarch64.elf is stripped of its symbols.
    const stripped = await runCli([SUM_AARCH64, '--call', 'sum']);
    assert.equal(stripped.status, 1);
    assert.match(stripped.stderr, /^tindral-run: cannot read the symbols: /);
  });

  it('reads the symbol tables of 32- and 64-bit files of either byte order', () => {
    const read = (file) => {
      const bytes = fs.readFileSync(FIXTURE(file));
      return parseSymbols(bytes, parseElf(bytes));
    };
    for (const [, file] of BUILDS) {
      const symbols = read(file);
      for (const name of ['crc32', 'weigh8', 'fib', 'negate', 'spin', 'message']) assert.ok(symbols.has(name), `${file}: ${name}`);
      assert.equal(typeof symbols.get('crc32'), 'bigint');
    }
    // Thumb functions have the low bit set; ARM ones do not.
    assert.equal(read('call-thumb.elf').get('crc32') & 1n, 1n);
    assert.equal(read('call-arm.elf').get('crc32') & 1n, 0n);
  });
});

describe('options', () => {
  it('--help and -h print the usage and exit 0', { timeout: TEST_LIMIT_MS }, async () => {
    for (const args of [['--help'], ['-h'], ['--help', COUNTDOWN]]) {
      const result = await runCli(args);
      assert.equal(result.status, 0);
      assert.equal(result.stdout, USAGE);
      assert.equal(result.stderr, '');
    }
    assert.match(USAGE, /^Usage: tindral-run \[options\] FILE\n/);
    for (const option of ['--arch', '--mode', '--base', '--entry', '--until', '--count', '--timeout', '--stack', '--stack-top', '--trace', '--mem-writes', '--call', '--args', '--help']) {
      assert.match(USAGE, new RegExp(`^  (-h, )?${option} `, 'm'), option);
    }
  });

  it('bad options print the problem and the usage and exit 2', { timeout: TEST_LIMIT_MS }, async () => {
    const cases = [
      [['--bogus', COUNTDOWN], "Unknown option '--bogus'"],
      [['--trace=yes', COUNTDOWN], "Option '--trace' does not take an argument"],
      [['--count'], "Option '--count <value>' argument missing"],
      [[], 'no input file'],
      [[COUNTDOWN, SPIN], 'more than one input file'],
      [['--arch', 'z80', COUNTDOWN], '--arch: unknown architecture "z80"'],
      [['--count', 'ten', COUNTDOWN], '--count: not a number: "ten"'],
      [['--count', '0x100000000', COUNTDOWN], '--count: 0x100000000 is too large'],
      [['--base=-4', COUNTDOWN], '--base: not a number: "-4"'],
      [['--base', '-4', COUNTDOWN], "Option '--base' argument is ambiguous"],
      [['--until', '0x1g', COUNTDOWN], '--until: not a number: "0x1g"'],
      [['--entry', '0x10000000000000000', COUNTDOWN], '--entry: 0x10000000000000000 is too large'],
      [['--timeout', '1.5', COUNTDOWN], '--timeout: not a number: "1.5"'],
      [['--stack', '0', COUNTDOWN], '--stack: the size must not be 0'],
      [['--stack-top', '0x1000', COUNTDOWN], '--stack-top needs --stack'],
      [['--stack', '0x2000', '--stack-top', '0x1000', COUNTDOWN], '--stack: the stack does not fit below the stack top'],
      [['--arch', 'arm64', '--mode', 'thumb', COUNTDOWN], '--mode: "thumb" is not a mode of arm64 (big, little)'],
      [['--mode', 'big', COUNTDOWN], '--mode: "big" is not a mode of x86 (16, 32, 64)'],
      [['--arch', 'x86', '--mode', '0x40000008', COUNTDOWN], '--arch x86 with mode 0x40000008: Failed to create Unicorn engine: Invalid mode (UC_ERR_MODE) (code: 4)'],
      [['--base', '0x1000', SUM_AARCH64], '--base applies to raw files only'],
      [['--args', '1,2', SUM_AARCH64], '--args needs --call'],
      [['--call', '', SUM_AARCH64], '--call: no function named'],
      [['--call', 'crc32', '--until', '0x1000', FIXTURE('call-x86_64.elf')], '--call sets where the run starts and ends: --until does not apply'],
      [['--call', 'crc32', '--entry', '0x1000', FIXTURE('call-x86_64.elf')], '--call sets where the run starts and ends: --entry does not apply'],
      [['--call', 'crc32', '--args', '1,"x"', FIXTURE('call-x86_64.elf')], '--args: "\\"x\\"" is neither a number nor a symbol name'],
      [['--call', 'main', COUNTDOWN], '--call: main is a symbol, and only ELF files have symbols'],
      [['--call', 'crc32', '--args', 'message', COUNTDOWN], '--call: crc32 is a symbol, and only ELF files have symbols'],
      [['--call', '0x7c00', '--mode', '16', COUNTDOWN], '--call: no calling convention for x86 in mode 0x2'],
      [['--call', '0x10000', '--arch', 'ppc', COUNTDOWN], '--call: no calling convention for ppc in mode 0x40000004'],
    ];
    for (const [args, message] of cases) {
      const result = await runCli(args);
      assert.equal(result.status, 2, `${args.join(' ')}: ${result.stderr}`);
      assert.equal(result.stdout, '');
      assert.equal(result.stderr, `tindral-run: ${message}\n\n${USAGE}`, args.join(' '));
    }
  });

  it('Ctrl-C stops the run, prints the registers and exits 130', { timeout: TEST_LIMIT_MS }, async () => {
    // The guest's one memory write is printed while it runs, after the
    // runner is ready for the signal.
    const child = spawn(process.execPath, [CLI, '--mem-writes', SPIN], { stdio: ['ignore', 'pipe', 'pipe'] });
    const killer = setTimeout(() => child.kill('SIGKILL'), CHILD_LIMIT_MS);
    let stdout = '';
    let stderr = '';
    let signalled = false;
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (!signalled && stdout.includes('\n')) {
        signalled = true;
        child.kill('SIGINT');
      }
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const [status, signal] = await new Promise((resolve) => child.on('close', (code, sig) => resolve([code, sig])));
    clearTimeout(killer);
    assert.equal(signal, null, stderr);
    assert.equal(status, 130, stderr);
    assert.deepEqual(writesOf(stdout), writes([[0x10100, 4, 1]]));
    assert.equal(statusLine(stdout), 'Stopped at 0x000000000001000a: interrupted (SIGINT)');
    assertRegisters(stdout, { RIP: 0x1000a });
  });
});

describe('loading', () => {
  it('reads the header and the loadable segments of ELF files', () => {
    const aarch64 = parseElf(fs.readFileSync(SUM_AARCH64));
    assert.deepEqual(
      { is64: aarch64.is64, big: aarch64.big, machine: aarch64.machine, entry: aarch64.entry },
      { is64: true, big: false, machine: 183, entry: 0x4000b0n },
    );
    assert.deepEqual(aarch64.segments, [
      { flags: 5, offset: 0n, vaddr: 0x400000n, filesz: 0xf8n, memsz: 0xf8n },
      { flags: 6, offset: 0xf8n, vaddr: 0x4010f8n, filesz: 0x20n, memsz: 0x28n },
    ]);
    const mips = parseElf(fs.readFileSync(SQUARES_MIPS));
    assert.deepEqual(
      { is64: mips.is64, big: mips.big, machine: mips.machine, entry: mips.entry },
      { is64: false, big: true, machine: 8, entry: 0x4000f0n },
    );
    assert.deepEqual(mips.segments, [
      { offset: 0n, vaddr: 0x400000n, filesz: 0x130n, memsz: 0x130n, flags: 5 },
      { offset: 0x130n, vaddr: 0x401130n, filesz: 0n, memsz: 0x10n, flags: 6 },
    ]);
  });

  it('maps whole pages, with the rights of every segment that shares a page', () => {
    const cases = [
      // text and data in one page
      [[[0x400000, 0x4000f8, 5], [0x4000f8, 0x400200, 3]], [[0x400000, 0x1000, 7]]],
      // a page shared in the middle
      [[[0x400000, 0x401800, 5], [0x401800, 0x403000, 3]], [[0x400000, 0x1000, 5], [0x401000, 0x1000, 7], [0x402000, 0x1000, 3]]],
      // apart, with a gap of unmapped pages
      [[[0x1000, 0x1001, 1], [0x5000, 0x5001, 3]], [[0x1000, 0x1000, 1], [0x5000, 0x1000, 3]]],
      // neighbours with the same rights become one region
      [[[0x10000, 0x10010, 7], [0x11000, 0x12001, 7]], [[0x10000, 0x3000, 7]]],
    ];
    for (const [pieces, expected] of cases) {
      const mapped = [];
      const fake = { memMap: (address, size, perms) => mapped.push([address, size, perms]) };
      mapPieces(fake, pieces.map(([start, end, perms]) => ({ start: BigInt(start), end: BigInt(end), perms })), 0x1000n);
      assert.deepEqual(mapped, expected.map(([a, s, p]) => [BigInt(a), BigInt(s), p]));
    }
  });

  it('chooses the engine mode from the architecture, the ELF header and --mode', () => {
    const BIG = 0x40000000;
    const cases = [
      ['x86', undefined, null, 8],
      ['x86', '16', null, 2],
      ['x86', '32', { machine: 62, is64: true, big: false, flags: 0, entry: 0n }, 4],
      ['x86', undefined, { machine: 3, is64: false, big: false, flags: 0, entry: 0n }, 4],
      ['arm', undefined, null, 0],
      ['arm', 'thumb,big', null, BIG | 16],
      ['arm', undefined, { machine: 40, is64: false, big: false, flags: 0, entry: 0x8075n }, 16],
      ['arm', undefined, { machine: 40, is64: false, big: true, flags: 0, entry: 0x8000n }, BIG],
      ['arm', undefined, { machine: 40, is64: false, big: true, flags: 0x00800000, entry: 0x8000n }, 1 << 10],
      ['arm', 'arm', { machine: 40, is64: false, big: false, flags: 0, entry: 0x8075n }, 0],
      ['arm64', undefined, null, 0],
      ['arm64', 'big', null, BIG],
      ['mips', undefined, null, BIG | 4],
      ['mips', '64,little', null, 8],
      ['mips', 'mips64', null, BIG | 8],
      ['mips', undefined, { machine: 8, is64: false, big: false, flags: 0, entry: 0n }, 4],
      ['mips', undefined, { machine: 8, is64: true, big: true, flags: 0, entry: 0n }, BIG | 8],
      ['ppc', undefined, null, BIG | 4],
      ['ppc', undefined, { machine: 21, is64: true, big: true, flags: 0, entry: 0n }, BIG | 8],
      ['sparc', 'sparc64', null, BIG | 8],
      ['m68k', undefined, null, BIG],
      ['x86', '0x10', null, 16],
    ];
    for (const [arch, mode, elf, expected] of cases) {
      assert.equal(resolveMode(arch, mode, elf), expected, `${arch} ${mode} ${JSON.stringify(elf, (k, v) => (typeof v === 'bigint' ? String(v) : v))}`);
    }
  });
});
