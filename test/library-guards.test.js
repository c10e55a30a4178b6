'use strict';

// Inputs on which libunicorn 2.0.1 itself crashes, hangs or breaks the
// engine, and what the module does instead. Every case that would take the
// process down without its guard runs in a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');

const { unicorn, x86Engine, engineErrorMessage, assertEngineError, assertThrowsExactly } = require('./helpers/engine');
const { runInChild } = require('./helpers/child');

const { Unicorn, ARCH, MODE, PROT, ERR } = unicorn;
const BE = MODE.UC_MODE_BIG_ENDIAN;

// Control words for the page size (UC_CTL_UC_PAGE_SIZE, one argument).
const CTL_READ_PAGE_SIZE = 0x84000001;
const CTL_WRITE_PAGE_SIZE = 0x44000001;

// Runs `source` in a child that prints one JSON line; returns what it printed.
async function childResult(source, options) {
  const result = await runInChild(source, options);
  assert.equal(result.signal, null, `the child was killed by ${result.signal}: ${result.stderr}`);
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

// Child-side helper: the message of what `fn` throws, or 'ok'.
const OUTCOME = `
function outcome(fn) {
  try { fn(); return 'ok'; } catch (err) { return err.constructor.name + ': ' + err.message; }
}
async function outcomeAsync(fn) {
  try { await fn(); return 'ok'; } catch (err) { return err.constructor.name + ': ' + err.message; }
}
`;

const engineError = (operation, code) => `Error: ${engineErrorMessage(operation, code)}`;

test('a mapping the host cannot back is refused before the library breaks the engine', { timeout: 60000 }, async () => {
  // 2^62 bytes exceed any host's address space; the library's own attempt
  // would leave every later map failing.
  const result = await childResult(`${OUTCOME}
    const { Unicorn, ARCH, MODE, PROT, HOOK } = unicorn;
    const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
    uc.memMap(0x1000, 0x1000, PROT.ALL);
    const huge = outcome(() => uc.memMap(0x100000000n, 1n << 62n, PROT.ALL));
    const small = outcome(() => uc.memMap(0x2000, 0x1000, PROT.ALL));
    const protect = outcome(() => uc.memProtect(0x1000, 0x1000, PROT.READ | PROT.EXEC));
    // The guest reads an unmapped page, which the invalid-memory hook maps.
    uc.memWrite(0x1000, Buffer.from([
      0x48, 0x8b, 0x04, 0x25, 0x00, 0x00, 0x01, 0x00, // mov rax, [0x10000]
    ]));
    uc.hookAdd(HOOK.UC_HOOK_MEM_READ_UNMAPPED, () => {});
    const run = outcome(() => uc.emuStart(0x1000, 0x1008));
    const regions = uc.memRegions().map((r) => [Number(r.begin), Number(r.end), r.perms]);
    uc.close();
    console.log(JSON.stringify({ huge, small, protect, run, regions }));
  `);
  assert.deepEqual(result, {
    huge: engineError('Failed to map memory', ERR.UC_ERR_NOMEM),
    small: 'ok',
    protect: 'ok',
    run: 'ok',
    regions: [[0x1000, 0x1fff, PROT.READ | PROT.EXEC], [0x2000, 0x2fff, PROT.ALL], [0x10000, 0x10fff, PROT.ALL]],
  });
});

test('the argument checks of the library decide before the host-memory guard', () => {
  // Each size here is one no host could back; the library refuses the
  // arguments first, and so does the module.
  const engine = x86Engine();
  try {
    const HUGE = 1n << 62n;
    const cases = [
      ['size 2^64 - 1, not page-aligned and wrapping', [0x1000, -1, PROT.ALL], ERR.UC_ERR_ARG],
      ['an address off the page', [0x100000001n, HUGE, PROT.ALL], ERR.UC_ERR_ARG],
      ['a size off the page', [0x100000000n, HUGE + 1n, PROT.ALL], ERR.UC_ERR_ARG],
      ['a range that wraps', [0xfffffffffff00000n, HUGE, PROT.ALL], ERR.UC_ERR_ARG],
      ['unknown protection bits', [0x100000000n, HUGE, 0x80], ERR.UC_ERR_ARG],
      ['an overlap with the mapped page', [0n, HUGE, PROT.ALL], ERR.UC_ERR_MAP],
      ['arguments the library takes', [0x100000000n, HUGE, PROT.ALL], ERR.UC_ERR_NOMEM],
    ];
    for (const [what, args, code] of cases) {
      assertEngineError(() => engine.memMap(...args), 'Failed to map memory', code, what);
    }
    assert.deepEqual(engine.memRegions().map((r) => [r.begin, r.end]), [[0x1000n, 0x1fffn]]);
    engine.memMap(0x2000, 0x1000, PROT.ALL);
  } finally {
    engine.close();
  }
});

test('memory calls whose range wraps around 2^64 are refused and change nothing', () => {
  const engine = x86Engine();
  try {
    engine.memMap(0xfffffffffffff000n, 0x1000, PROT.ALL);
    const cases = [
      ['memMap', () => engine.memMap(0xffffffffffffe000n, 0x3000, PROT.ALL), 'Failed to map memory', ERR.UC_ERR_ARG],
      ['memProtect', () => engine.memProtect(0xfffffffffffff000n, 0x2000, PROT.READ), 'Failed to change memory protection', ERR.UC_ERR_NOMEM],
      ['memUnmap', () => engine.memUnmap(0xfffffffffffff000n, 0x2000), 'Failed to unmap memory', ERR.UC_ERR_NOMEM],
      ['memRead', () => engine.memRead(0xfffffffffffffff0n, 0x20), 'Failed to read memory', ERR.UC_ERR_READ_UNMAPPED],
    ];
    for (const [what, fn, operation, code] of cases) {
      assertEngineError(fn, operation, code, what);
    }
    assert.deepEqual(engine.memRegions().map((r) => [r.begin, r.end]),
      [[0x1000n, 0x1fffn], [0xfffffffffffff000n, 0xffffffffffffffffn]]);
  } finally {
    engine.close();
  }
});

test('memRead refuses what it could not return before allocating the Buffer', () => {
  const engine = x86Engine();
  try {
    engine.memMap(0x10000, 0x10000, PROT.ALL);
    const cases = [
      // No Buffer can be that large.
      [0x1000, 2 ** 32 + 1, () => assertThrowsExactly(() => engine.memRead(0x1000, 2 ** 32 + 1), RangeError,
        'size must not exceed 4294967296 bytes (buffer.constants.MAX_LENGTH)')],
      [0x1000, 2n ** 63n, () => assertThrowsExactly(() => engine.memRead(0x1000, 2n ** 63n), RangeError)],
      // The library copies at most 2^31 - 1 bytes at once.
      [0x1000, 2 ** 31, () => assertEngineError(() => engine.memRead(0x1000, 2 ** 31), 'Failed to read memory', ERR.UC_ERR_ARG)],
      // Unmapped, and partly mapped, ranges of every size.
      [0x40000000, 2 ** 31 - 1, () => assertEngineError(() => engine.memRead(0x40000000, 2 ** 31 - 1), 'Failed to read memory', ERR.UC_ERR_READ_UNMAPPED)],
      [0x10000, 0x20000, () => assertEngineError(() => engine.memRead(0x10000, 0x20000), 'Failed to read memory', ERR.UC_ERR_READ_UNMAPPED)],
      [0x1000, 0x10000, () => assertEngineError(() => engine.memRead(0x1000, 0x10000), 'Failed to read memory', ERR.UC_ERR_READ_UNMAPPED)],
      [0x1800, 0x1000, () => assertEngineError(() => engine.memRead(0x1800, 0x1000), 'Failed to read memory', ERR.UC_ERR_READ_UNMAPPED)],
    ];
    for (const [, , check] of cases) check();
    // Ranges over adjacent regions are whole.
    engine.memMap(0x20000, 0x10000, PROT.ALL);
    engine.memWrite(0x1fffe, Buffer.from([1, 2, 3, 4]));
    const data = engine.memRead(0x10000, 0x20000);
    assert.equal(data.length, 0x20000);
    assert.deepEqual([...data.subarray(0xfffe, 0x10002)], [1, 2, 3, 4]);
  } finally {
    engine.close();
  }
});

// The address-space limit of the child is set from inside it, once the
// runtime and the engine have what they need, so that the next gigabyte
// cannot be had.
const hasPrlimit = (() => {
  try {
    execFileSync('prlimit', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

// ThreadSanitizer's shadow memory alone is past any address-space limit.
const addressSpaceLimitSkip = (!hasPrlimit && 'needs prlimit') ||
  (process.env.TINDRAL_RACE_CHECK === '1' && 'address-space limits do not apply under ThreadSanitizer');

test('a copy the host has no memory for is an engine error, not an abort', { timeout: 60000, skip: addressSpaceLimitSkip }, async () => {
  const result = await childResult(`${OUTCOME}
    const { execFileSync } = require('node:child_process');
    const fs = require('node:fs');
    const { Unicorn, ARCH, MODE, PROT } = unicorn;
    const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
    uc.memMap(0x100000000n, 0x40000000, PROT.ALL);
    uc.memMap(0x1000, 0x1000, PROT.ALL);
    const small = uc.memRead(0x1000, 16).length;
    const status = fs.readFileSync('/proc/self/status', 'utf8');
    const kib = Number(/VmSize:\\s+(\\d+)/.exec(status)[1]);
    const limit = (kib + 256 * 1024) * 1024;
    execFileSync('prlimit', ['--pid', String(process.pid), '--as=' + limit]);
    const read = outcome(() => uc.memRead(0x100000000n, 0x40000000));
    const state = outcome(() => uc.stateSave());
    const after = uc.memRead(0x1000, 16).length;
    console.log(JSON.stringify({ small, read, state, after }));
    process.exit(0);
  `);
  assert.deepEqual(result, {
    small: 16,
    read: engineError('Failed to read memory', ERR.UC_ERR_NOMEM),
    state: engineError('Failed to save memory', ERR.UC_ERR_NOMEM),
    after: 16,
  });
});

test('page sizes that crash the library are refused with its own argument error', { timeout: 60000 }, async () => {
  // ARM is the one architecture with a settable page size; the library makes
  // it twice the value written. 1, and values from 2^26 up, abort or crash
  // it. Every other architecture refuses every value itself.
  const bad = [1, 3, 4097, 2 ** 26, 2 ** 29, 2 ** 30, -(2 ** 31)];
  const good = [2, 1024, 4096, 2 ** 25];
  const result = await childResult(`${OUTCOME}
    const { Unicorn, ARCH, MODE, PROT } = unicorn;
    const results = {};
    for (const value of ${JSON.stringify(bad)}) {
      const uc = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
      const write = outcome(() => uc.ctlWrite(${CTL_WRITE_PAGE_SIZE}, value));
      // Still the default page, and usable.
      uc.memMap(0x10000, 0x10000, PROT.ALL);
      uc.memWrite(0x10000, Buffer.from([
        0x01, 0x00, 0xa0, 0xe3, // mov r0, #1
      ]));
      uc.emuStart(0x10000, 0x10004);
      results[value] = [write, uc.ctlRead(${CTL_READ_PAGE_SIZE}), uc.regRead(unicorn.ARM_REG.R0)];
      uc.close();
    }
    for (const value of ${JSON.stringify(good)}) {
      const uc = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
      const write = outcome(() => uc.ctlWrite(${CTL_WRITE_PAGE_SIZE}, value));
      const page = uc.ctlRead(${CTL_READ_PAGE_SIZE});
      const size = Math.max(page, 0x10000);
      uc.memMap(0, size, PROT.ALL);
      uc.memWrite(0, Buffer.from([
        0x01, 0x00, 0xa0, 0xe3, // mov r0, #1
      ]));
      uc.emuStart(0, 4);
      results[value] = [write, page, uc.regRead(unicorn.ARM_REG.R0)];
      uc.close();
    }
    for (const [arch, mode] of [[ARCH.ARM64, MODE.UC_MODE_ARM], [ARCH.X86, MODE.MODE_64], [ARCH.MIPS, MODE.UC_MODE_MIPS32 | ${BE}]]) {
      const uc = new Unicorn(arch, mode);
      results['arch' + arch] = [2, 4096, 2 ** 30].map((value) => outcome(() => uc.ctlWrite(${CTL_WRITE_PAGE_SIZE}, value)));
      uc.close();
    }
    console.log(JSON.stringify(results));
  `);
  const refused = engineError('Control write failed', ERR.UC_ERR_ARG);
  for (const value of bad) assert.deepEqual(result[value], [refused, 1024, 1], `page size value ${value}`);
  for (const value of good) assert.deepEqual(result[value], ['ok', 2 * value, 1], `page size value ${value}`);
  for (const arch of [ARCH.ARM64, ARCH.X86, ARCH.MIPS]) {
    assert.deepEqual(result['arch' + arch], [refused, refused, refused], `architecture ${arch}`);
  }
});

test('SPARC runs that start off a word boundary are refused instead of aborting', { timeout: 60000 }, async () => {
  const result = await childResult(`${OUTCOME}
    const { Unicorn, ARCH, MODE, PROT } = unicorn;
    const uc = new Unicorn(ARCH.SPARC, MODE.UC_MODE_SPARC32 | ${BE});
    uc.memMap(0x1000, 0x1000, PROT.ALL);
    uc.memWrite(0x1000, Buffer.from([
      0x01, 0x00, 0x00, 0x00, // nop
      0x01, 0x00, 0x00, 0x00, // nop
      0x01, 0x00, 0x00, 0x00, // nop
    ]));
    (async () => {
    const results = {};
    for (const offset of [1, 2, 3]) {
      results['sync' + offset] = outcome(() => uc.emuStart(0x1000 + offset, 0x100c));
      results['async' + offset] = await outcomeAsync(() => uc.emuStartAsync(0x1000 + offset, 0x100c));
    }
    results.aligned = outcome(() => uc.emuStart(0x1000, 0x1008));
    uc.close();
    console.log(JSON.stringify(results));
    })();
  `);
  const refused = engineError('Emulation failed', ERR.UC_ERR_EXCEPTION);
  assert.deepEqual(result, {
    sync1: refused, async1: refused, sync2: refused, async2: refused, sync3: refused, async3: refused,
    aligned: 'ok',
  });
});

test('an interrupt callback that sends the guest back to its interrupt does not outlive the time limit', { timeout: 60000 }, async () => {
  // The library loses its time limit's stop once an interrupt callback moves
  // the program counter; the run then never ends.
  const result = await childResult(`
    const { Unicorn, ARCH, MODE, PROT, HOOK, X86_REG } = unicorn;
    const results = {};
    (async () => {
      for (const kind of ['sync', 'async', 'syncCount', 'asyncCount']) {
        const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
        uc.memMap(0x1000, 0x1000, PROT.ALL);
        uc.memWrite(0x1000, Buffer.from([
          0xcd, 0x80, // 0x1000  int 0x80
          0xf4,       // 0x1002  hlt (never reached)
        ]));
        let calls = 0;
        uc.hookAdd(HOOK.INTR, () => {
          calls += 1;
          uc.regWrite(X86_REG.RIP, 0x1000n);
        });
        if (kind === 'sync') uc.emuStart(0x1000, 0x1003, 50000);
        if (kind === 'async') await uc.emuStartAsync(0x1000, 0x1003, 50000);
        if (kind === 'syncCount') uc.emuStart(0x1000, 0x1003, 0, 5);
        if (kind === 'asyncCount') await uc.emuStartAsync(0x1000, 0x1003, 0, 5);
        results[kind] = { ended: true, rip: Number(uc.regRead(X86_REG.RIP)), called: calls > 0 };
        uc.close();
      }
      console.log(JSON.stringify(results));
    })();
  `, { timeoutMs: 30000 });
  for (const kind of ['sync', 'async', 'syncCount', 'asyncCount']) {
    assert.deepEqual(result[kind], { ended: true, rip: 0x1000, called: true }, kind);
  }
});

test('a time limit still ends an interrupt loop after a run without one', { timeout: 60000 }, async () => {
  // The control point that enforces it comes and goes with the time limit.
  const result = await childResult(`
    const { Unicorn, ARCH, MODE, PROT, HOOK, X86_REG } = unicorn;
    const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
    uc.memMap(0x1000, 0x1000, PROT.ALL);
    uc.memWrite(0x1000, Buffer.from([
      0xcd, 0x80, // 0x1000  int 0x80
      0xf4,       // 0x1002  hlt
    ]));
    let loop = false;
    uc.hookAdd(HOOK.INTR, () => { if (loop) uc.regWrite(X86_REG.RIP, 0x1000n); });
    uc.emuStart(0x1000, 0x1002);
    const first = Number(uc.regRead(X86_REG.RIP));
    loop = true;
    uc.emuStart(0x1000, 0x1002, 20000);
    console.log(JSON.stringify({ first, second: Number(uc.regRead(X86_REG.RIP)) }));
    uc.close();
  `, { timeoutMs: 30000 });
  assert.deepEqual(result, { first: 0x1002, second: 0x1000 });
});

test('an engine refuses the region the library would abort on', { timeout: 120000 }, async () => {
  // The library aborts once an engine would hold as many regions as its page
  // has bytes: 1023 regions with ARM's 1 KiB pages. Mapping, and protecting
  // or unmapping the middle of a region (which splits it), count.
  const result = await childResult(`${OUTCOME}
    const { Unicorn, ARCH, MODE, PROT } = unicorn;
    const uc = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    const page = uc.query(unicorn.QUERY.PAGE_SIZE);
    uc.memMap(0x100000, 0x1000, PROT.ALL); // code, and a region to split
    uc.memWrite(0x100000, Buffer.from([
      0x01, 0x00, 0xa0, 0xe3, // mov r0, #1
    ]));
    for (let i = 1; i < page - 1; i++) uc.memMap(0x200000 + i * 0x800, 0x400, PROT.ALL);
    const full = uc.memRegions().length;
    const shared = Buffer.from(new SharedArrayBuffer(0x400));
    const refused = {
      map: outcome(() => uc.memMap(0x10000000, 0x400, PROT.ALL)),
      mapPtr: outcome(() => uc.memMapPtr(0x10000000, shared, PROT.ALL)),
      protect: outcome(() => uc.memProtect(0x100400, 0x400, PROT.READ)),
      unmap: outcome(() => uc.memUnmap(0x100400, 0x400)),
    };
    // At the limit too, what the library refuses itself gets its own error.
    const own = {
      map: outcome(() => uc.memMap(0x10000100, 0x400, PROT.ALL)),
      mapPtr: outcome(() => uc.memMapPtr(0x10000000, Buffer.from(new SharedArrayBuffer(0x100)), PROT.ALL)),
      protect: outcome(() => uc.memProtect(0x100400, 0x300, PROT.READ)),
      protectUnmapped: outcome(() => uc.memProtect(0x400, 0x800, PROT.READ)),
      unmap: outcome(() => uc.memUnmap(0x100500, 0x400)),
    };
    const count = uc.memRegions().length;
    // Whole regions can still go and come back, and the guest still runs.
    const again = [
      outcome(() => uc.memUnmap(0x200800, 0x400)),
      outcome(() => uc.memMap(0x10000000, 0x400, PROT.ALL)),
      outcome(() => uc.memProtect(0x100000, 0x1000, PROT.ALL)),
      outcome(() => uc.emuStart(0x100000, 0x100004)),
    ];
    console.log(JSON.stringify({ page, full, refused, own, count, again, r0: uc.regRead(unicorn.ARM_REG.R0) }));
    uc.close();
  `, { timeoutMs: 100000 });
  assert.deepEqual(result, {
    page: 1024,
    full: 1023,
    refused: {
      map: engineError('Failed to map memory', ERR.UC_ERR_RESOURCE),
      mapPtr: engineError('Failed to map memory with pointer', ERR.UC_ERR_RESOURCE),
      protect: engineError('Failed to change memory protection', ERR.UC_ERR_RESOURCE),
      unmap: engineError('Failed to unmap memory', ERR.UC_ERR_RESOURCE),
    },
    own: {
      map: engineError('Failed to map memory', ERR.UC_ERR_ARG),
      mapPtr: engineError('Failed to map memory with pointer', ERR.UC_ERR_ARG),
      protect: engineError('Failed to change memory protection', ERR.UC_ERR_ARG),
      protectUnmapped: engineError('Failed to change memory protection', ERR.UC_ERR_NOMEM),
      unmap: engineError('Failed to unmap memory', ERR.UC_ERR_ARG),
    },
    count: 1023,
    again: ['ok', 'ok', 'ok', 'ok'],
    r0: 1,
  });
});

test('mapping on demand stops at the region limit instead of aborting', { timeout: 120000 }, async () => {
  // An invalid-memory hook maps up to 1000 pages a run; two runs on ARM would
  // pass the 1023 regions the library survives.
  const result = await childResult(`${OUTCOME}
    const { Unicorn, ARCH, MODE, PROT, HOOK } = unicorn;
    const uc = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    uc.memMap(0x1000, 0x1000, PROT.ALL);
    uc.memWrite(0x1000, Buffer.from([
      0x00, 0x00, 0x81, 0xe5, // loop: str r0, [r1]
      0x01, 0x1b, 0x81, 0xe2, //       add r1, r1, #0x400
      0xfc, 0xff, 0xff, 0xea, //       b loop
    ]));
    uc.regWrite(unicorn.ARM_REG.R1, 0x100000);
    uc.hookAdd(HOOK.UC_HOOK_MEM_WRITE_UNMAPPED, () => {});
    const runs = [];
    for (let run = 0; run < 2; run++) {
      runs.push([outcome(() => uc.emuStart(0x1000, 0x2000)), uc.memRegions().length]);
    }
    uc.close();
    console.log(JSON.stringify(runs));
  `, { timeoutMs: 100000 });
  const failed = engineError('Emulation failed', ERR.UC_ERR_WRITE_UNMAPPED);
  assert.deepEqual(result, [[failed, 1001], [failed, 1023]]);
});

test('a segment register write whose descriptor cannot be read is refused instead of crashing', { timeout: 60000 }, async () => {
  // In protected mode libunicorn 2.0.1 loads the descriptor of a segment
  // selector written from outside a run; if it cannot read it (unmapped,
  // not readable) its fault jumps into a stale context and the process dies.
  const result = await childResult(`${OUTCOME}
    const { Unicorn, ARCH, MODE, PROT, X86_REG } = unicorn;
    const flatData = Buffer.from([0xff, 0xff, 0x00, 0x00, 0x00, 0x93, 0xcf, 0x00]);
    const uc = new Unicorn(ARCH.X86, MODE.MODE_32); // starts in protected mode
    uc.regWrite(X86_REG.GDTR, { base: 0x10000, limit: 0xff });
    const unmapped = ['CS', 'DS', 'ES', 'FS', 'GS', 'SS'].map((name) => outcome(() => uc.regWrite(X86_REG[name], 0x10)));
    const batch = outcome(() => uc.regWriteBatch([X86_REG.EAX, X86_REG.DS], [1, 0x10]));
    const context = uc.contextSave();
    const inContext = outcome(() => context.regWrite(X86_REG.DS, 0x10));
    uc.memMap(0x10000, 0x1000, PROT.WRITE);
    const writeOnly = outcome(() => uc.regWrite(X86_REG.DS, 0x10));
    uc.memProtect(0x10000, 0x1000, PROT.READ);
    uc.memWrite(0x10010, flatData);
    const readable = [outcome(() => uc.regWrite(X86_REG.DS, 0x10)), uc.regRead(X86_REG.DS)];
    const contextReadable = [outcome(() => context.regWrite(X86_REG.ES, 0x10)), context.regRead(X86_REG.ES)];
    // The library answers for itself: a null selector, one past the limit.
    const own = [outcome(() => uc.regWrite(X86_REG.DS, 0)), outcome(() => uc.regWrite(X86_REG.DS, 0x200))];
    // An LDT selector looks in the LDT, here at an unmapped address.
    uc.regWrite(X86_REG.LDTR, { selector: 0x18, base: 0x30000, limit: 0xff, flags: 0x8200 });
    const ldt = outcome(() => uc.regWrite(X86_REG.FS, 0x0c));
    // With paging on the module cannot tell where the descriptor is.
    uc.regWrite(X86_REG.CR0, uc.regRead(X86_REG.CR0) | 0x80000000n);
    const paging = outcome(() => uc.regWrite(X86_REG.DS, 0x10));
    const afterEax = uc.regRead(X86_REG.EAX);
    uc.close();

    const long = new Unicorn(ARCH.X86, MODE.MODE_64);
    long.regWrite(X86_REG.GDTR, { base: 0x10000, limit: 0xff });
    const longMode = [outcome(() => long.regWrite(X86_REG.FS, 0x10)), outcome(() => long.regWrite(X86_REG.DS, 0x10))];
    long.close();
    const real = new Unicorn(ARCH.X86, MODE.MODE_16);
    const realMode = outcome(() => real.regWrite(X86_REG.CS, 0x10));
    real.regWrite(X86_REG.CR0, real.regRead(X86_REG.CR0) | 1n);
    real.regWrite(X86_REG.GDTR, { base: 0x10000, limit: 0xff });
    const protected16 = outcome(() => real.regWrite(X86_REG.CS, 0x10));
    real.close();
    console.log(JSON.stringify({ unmapped, batch, inContext, writeOnly, readable, contextReadable, own, ldt, paging, afterEax, longMode, realMode, protected16 }));
  `);
  const refused = (name, selector, address) =>
    `Error: Cannot load ${name} with selector 0x${selector.toString(16)}: its descriptor at 0x${address.toString(16)} ` +
    'is not in readable memory (libunicorn 2.0.1 crashes on one that is not)';
  assert.deepEqual(result, {
    unmapped: ['CS', 'DS', 'ES', 'FS', 'GS', 'SS'].map((name) => refused(name, 0x10, 0x10010)),
    batch: refused('DS', 0x10, 0x10010),
    inContext: refused('DS', 0x10, 0x10010),
    writeOnly: refused('DS', 0x10, 0x10010),
    readable: ['ok', 0x10],
    contextReadable: ['ok', 0x10],
    own: ['ok', engineError('Failed to write register', ERR.UC_ERR_EXCEPTION)],
    ldt: refused('FS', 0x0c, 0x30008),
    paging: 'Error: Cannot load DS with selector 0x10 while paging is on: the module cannot tell whether its ' +
      'descriptor at linear address 0x10010 is readable, and libunicorn 2.0.1 crashes on one that is not',
    afterEax: 1,
    longMode: [refused('FS', 0x10, 0x10010), 'ok'],
    realMode: 'ok',
    protected16: refused('CS', 0x10, 0x10010),
  });
});

test('a cached-block request that would translate past executable memory is refused instead of crashing', { timeout: 60000 }, async () => {
  // libunicorn 2.0.1 translates the requested block at once, outside a run,
  // where a fetch it cannot make crashes the process; it may read up to a
  // page (x86) or to the end of the page (the others) from the address.
  const result = await childResult(`${OUTCOME}
    const { Unicorn, ARCH, MODE, PROT } = unicorn;
    const REQUEST = (8 | (2 << 26) | (3 << 30)) >>> 0; // UC_CTL_READ_WRITE(UC_CTL_TB_REQUEST_CACHE, 2)
    const request = (uc, address) => outcome(() => uc.ctlRead(REQUEST, address));
    const engine = (arch, mode, perms = PROT.ALL) => {
      const uc = new Unicorn(arch, mode);
      uc.memMap(0x10000, Math.max(0x2000, uc.pageSize), perms);
      return uc;
    };
    const x86 = engine(ARCH.X86, MODE.MODE_64);
    x86.memWrite(0x10000, Buffer.alloc(0x2000, 0x90)); // nop
    const onX86 = [0x10000, 0x11000, 0x11010, 0x11011, 0x12000, 0x9000].map((a) => request(x86, a));
    x86.memMap(0x12000, 0x1000, PROT.READ | PROT.WRITE);
    const nextNotExecutable = request(x86, 0x11800);
    x86.close();
    const execOnly = engine(ARCH.X86, MODE.MODE_32, PROT.EXEC);
    const onExecOnly = request(execOnly, 0x10000);
    execOnly.close();
    // The others stop at the end of the page; what starts in its last bytes
    // may still be read past it.
    const ends = [
      ['arm', ARCH.ARM, MODE.UC_MODE_ARM, 0x11ffc], ['thumb', ARCH.ARM, MODE.UC_MODE_THUMB, 0x11ffd],
      ['thumb last halfword', ARCH.ARM, MODE.UC_MODE_THUMB, 0x11fff],
      ['arm64', ARCH.ARM64, MODE.UC_MODE_ARM, 0x11ffc], ['mips', ARCH.MIPS, MODE.MODE_32, 0x11ffc],
      ['ppc', ARCH.PPC, MODE.MODE_32 | MODE.BIG_ENDIAN, 0x11ffc], ['sparc', ARCH.SPARC, MODE.MODE_32 | MODE.BIG_ENDIAN, 0x11ffc],
      ['m68k', ARCH.M68K, MODE.BIG_ENDIAN, 0x11fe0], ['m68k near the end', ARCH.M68K, MODE.BIG_ENDIAN, 0x11ff0],
      ['riscv', 8, 4, 0x11ffc], ['s390x', 9, MODE.BIG_ENDIAN, 0x11ffa], ['s390x near the end', 9, MODE.BIG_ENDIAN, 0x11ffc],
      ['tricore', 10, 0, 0x10000],
    ].map(([name, arch, mode, address]) => {
      const uc = engine(arch, mode);
      const outcomeOf = request(uc, address);
      uc.close();
      return [name, outcomeOf.startsWith('Error') ? outcomeOf : 'ok'];
    });
    console.log(JSON.stringify({ onX86, nextNotExecutable, onExecOnly, ends }));
  `);
  const refused = (address, bytes) => `Error: Cannot request a cached block at 0x${address.toString(16)}: the ${bytes} ` +
    'bytes from there must be mapped and executable (libunicorn 2.0.1 crashes translating past them)';
  const ok = (text) => !text.startsWith('Error');
  assert.deepEqual(result.onX86.map((text) => (ok(text) ? 'ok' : text)),
    ['ok', 'ok', 'ok', refused(0x11011, 4080), refused(0x12000, 4080), refused(0x9000, 4080)]);
  assert.equal(result.nextNotExecutable, refused(0x11800, 4080));
  assert.ok(ok(result.onExecOnly), result.onExecOnly);
  assert.deepEqual(result.ends, [
    ['arm', 'ok'], ['thumb', 'ok'], ['thumb last halfword', refused(0x11ffe, 4)], ['arm64', 'ok'], ['mips', 'ok'],
    ['ppc', 'ok'], ['sparc', 'ok'], ['m68k', 'ok'], ['m68k near the end', refused(0x11ff0, 32)], ['riscv', 'ok'],
    ['s390x', 'ok'], ['s390x near the end', refused(0x11ffc, 6)],
    ['tricore', 'Error: Cannot request a cached block on this architecture: libunicorn 2.0.1 crashes'],
  ]);
});
