'use strict';

// Synchronous runs: emuStart's arguments and limits, failures, and emuStop
// outside a run.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, x86Engine, assertEngineError, assertThrowsExactly, BASE, INC_RAX_3, INC_END } = require('./helpers/engine');
const { runInChild } = require('./helpers/child');

const { MODE, PROT, X86_REG } = unicorn;

const FETCH_UNMAPPED = 8; // UC_ERR_FETCH_UNMAPPED


// Counts ECX down from 1,000,000 to zero.
const COUNT_DOWN = [
  0xb9, 0x40, 0x42, 0x0f, 0x00, // mov ecx, 1000000
  0xff, 0xc9, //                   loop: dec ecx
  0x75, 0xfc, //                   jnz loop
];
const COUNT_DOWN_END = BASE + COUNT_DOWN.length;

const JMP_SELF = [0xeb, 0xfe]; // jmp $

function state(engine) {
  return engine.regReadBatch([X86_REG.RAX, X86_REG.RIP]);
}

describe('emuStart arguments', () => {
  it('a closed engine answers "Engine is closed" for emuStart and emuStop', () => {
    const engine = x86Engine(INC_RAX_3);
    engine.close();
    for (const args of [[], [BASE], [BASE, INC_END], ['x', 'y']]) {
      assertThrowsExactly(() => engine.emuStart(...args), Error, 'Engine is closed');
    }
    assertThrowsExactly(() => engine.emuStop(), Error, 'Engine is closed');
  });

  it('checks the count, then begin, then until, and runs nothing when one fails', () => {
    const engine = x86Engine(INC_RAX_3);
    const cases = [
      [[], 'Expected at least 2 arguments: begin and until'],
      [[BASE], 'Expected at least 2 arguments: begin and until'],
      [[undefined, undefined], 'begin must be a BigInt or Number'],
      [['4096', INC_END], 'begin must be a BigInt or Number'],
      [['x', 'y'], 'begin must be a BigInt or Number'],
      [[{}, INC_END, 0, 1], 'begin must be a BigInt or Number'],
      [[BASE, null], 'until must be a BigInt or Number'],
      [[BASE, String(INC_END), 'x', 'y'], 'until must be a BigInt or Number'],
      [[BASE, [INC_END]], 'until must be a BigInt or Number'],
    ];
    for (const [args, message] of cases) {
      assertThrowsExactly(() => engine.emuStart(...args), TypeError, message);
    }
    assert.deepEqual(state(engine), [0n, 0n]);
    engine.close();
  });

  it('runs to until and returns undefined', () => {
    const engine = x86Engine(INC_RAX_3);
    assert.equal(engine.emuStart(BASE, INC_END), undefined);
    assert.deepEqual(state(engine), [3n, BigInt(INC_END)]);
    engine.close();
  });

  it('Number and BigInt addresses run identically', () => {
    const forms = [
      [BASE, INC_END],
      [BigInt(BASE), BigInt(INC_END)],
      [BASE, BigInt(INC_END)],
      [BigInt(BASE) + 2n ** 64n, INC_END + 0.5],
    ];
    for (const [begin, until] of forms) {
      const engine = x86Engine(INC_RAX_3);
      engine.emuStart(begin, until);
      assert.deepEqual(state(engine), [3n, BigInt(INC_END)], `${typeof begin}, ${typeof until}`);
      engine.close();
    }
  });

  it('a negative Number address is its 64-bit two\'s complement', () => {
    const top = -0x10000; // 0xffffffffffff0000
    for (const [begin, until] of [[top, top + 6], [2n ** 64n - 0x10000n, 2n ** 64n - 0x10000n + 6n]]) {
      const engine = x86Engine([
        0x48, 0xff, 0xc0, // inc rax
        0x48, 0xff, 0xc0, // inc rax
      ], { base: top });
      engine.emuStart(begin, until);
      assert.deepEqual(state(engine), [2n, 0xffffffffffff0006n]);
      engine.close();
    }
  });

  it('a timeout that is not a Number or BigInt means no time limit', () => {
    for (const timeout of [null, '1', 'abc', {}, { valueOf: () => 1 }, [1], undefined, 0, 0n]) {
      const engine = x86Engine(COUNT_DOWN);
      engine.emuStart(BASE, COUNT_DOWN_END, timeout);
      assert.deepEqual(engine.regReadBatch([X86_REG.ECX, X86_REG.RIP]), [0, BigInt(COUNT_DOWN_END)], String(timeout));
      engine.close();
    }
  });

  it('a generous time limit lets the run reach until', () => {
    for (const timeout of [60_000_000, 60_000_000n]) {
      const engine = x86Engine(COUNT_DOWN);
      engine.emuStart(BASE, COUNT_DOWN_END, timeout);
      assert.equal(engine.regRead(X86_REG.ECX), 0);
      engine.close();
    }
  });
});

describe('instruction count', () => {
  // [count, instructions executed out of three]
  const cases = [
    [1, 1],
    [2, 2],
    [2 ** 32 + 1, 1], // taken as an unsigned 32-bit number
    [0, 3],
    [-1, 3], // 0xffffffff instructions
    [1n, 3], // a BigInt is no count
    [null, 3],
    ['1', 3],
    [{}, 3],
    [undefined, 3],
  ];
  for (const [count, executed] of cases) {
    it(`a count of ${typeof count === 'bigint' ? `${count}n` : JSON.stringify(count)} executes ${executed}`, () => {
      const engine = x86Engine(INC_RAX_3);
      assert.equal(engine.emuStart(BASE, INC_END, 0, count), undefined);
      assert.deepEqual(state(engine), [BigInt(executed), BigInt(BASE + 3 * executed)]);
      engine.close();
    });
  }

  it('a counted run of an endless loop returns after the count', () => {
    const engine = x86Engine(JMP_SELF);
    engine.emuStart(BASE, BASE + 0x100, 0, 5);
    assert.equal(engine.regRead(X86_REG.RIP), BigInt(BASE));
    engine.close();
  });

  // Each child process runs the first run over `jmp $`, then a run over
  // `jmp $` limited to one instruction, which must come back.
  const previous = [
    ['its time limit', 'engine.emuStart(0x1000, 0x2000, 10000);'],
    ['its instruction count', 'engine.emuStart(0x1000, 0x2000, 0, 3);'],
    ['reaching until', 'engine.emuStart(0x1002, 0x1003);'],
    ['a fetch fault', 'try { engine.emuStart(0x9000, 0x9010); } catch (err) { console.log(err.message); }'],
  ];
  for (const [ending, firstRun] of previous) {
    it(`a counted run is honoured after a run that ended by ${ending}`, { timeout: 60000 }, async () => {
      const result = await runInChild(`
        const engine = fixtures.x86Engine([
          0xeb, 0xfe, // jmp $
          0x90, //       nop
        ]);
        ${firstRun}
        engine.emuStart(0x1000, 0x2000, 0, 1);
        console.log('RIP', engine.regRead(unicorn.X86_REG.RIP).toString(16));
        engine.close();
      `, { timeoutMs: 30000 });
      assert.equal(result.signal, null, 'the counted run did not return');
      assert.equal(result.status, 0, result.stderr);
      assert.match(result.stdout, /^RIP 1000$/m);
    });
  }
});

describe('programs', () => {
  it('an x86-64 loop sums an array in guest memory and stores the sum', () => {
    const code = [
      0x48, 0xc7, 0xc6, 0x00, 0x20, 0x00, 0x00, // mov rsi, 0x2000
      0xb9, 0x08, 0x00, 0x00, 0x00, //             mov ecx, 8
      0x31, 0xc0, //                               xor eax, eax
      0x48, 0x03, 0x06, //                         loop: add rax, [rsi]
      0x48, 0x83, 0xc6, 0x08, //                   add rsi, 8
      0xff, 0xc9, //                               dec ecx
      0x75, 0xf5, //                               jnz loop
      0x48, 0x89, 0x06, //                         mov [rsi], rax
    ];
    const engine = x86Engine(code);
    engine.memMap(0x2000, 0x1000, PROT.RW);
    const numbers = [3n, 1n, 4n, 1n, 5n, 9n, 2n, 2n ** 40n];
    const data = Buffer.alloc(8 * numbers.length);
    numbers.forEach((n, i) => data.writeBigUInt64LE(n, 8 * i));
    engine.memWrite(0x2000, data);
    engine.regWrite(X86_REG.RAX, 0xdeadn);

    engine.emuStart(BASE, BASE + code.length);

    const sum = numbers.reduce((a, b) => a + b);
    assert.deepEqual(engine.regReadBatch([X86_REG.RAX, X86_REG.RSI, X86_REG.ECX, X86_REG.RIP]),
      [sum, 0x2040n, 0, BigInt(BASE + code.length)]);
    assert.equal(engine.memRead(0x2040, 8).readBigUInt64LE(0), sum);
    engine.close();
  });

  it('32-bit mode runs 32-bit code', () => {
    const code = [
      0xb8, 0x78, 0x56, 0x34, 0x12, // mov eax, 0x12345678
      0x40, //                         inc eax
      0x89, 0xc3, //                   mov ebx, eax
    ];
    const engine = x86Engine(code, { mode: MODE.MODE_32 });
    engine.emuStart(BASE, BASE + code.length);
    assert.deepEqual(engine.regReadBatch([X86_REG.EAX, X86_REG.EBX, X86_REG.EIP]),
      [0x12345679, 0x12345679, BASE + code.length]);
    engine.close();
  });

  it('16-bit mode runs 16-bit code', () => {
    const code = [
      0xb8, 0x34, 0x12, // mov ax, 0x1234
      0x40, //             inc ax
      0x89, 0xc3, //       mov bx, ax
    ];
    const engine = x86Engine(code, { mode: MODE.MODE_16 });
    engine.emuStart(BASE, BASE + code.length);
    assert.deepEqual(engine.regReadBatch([X86_REG.AX, X86_REG.BX, X86_REG.IP]), [0x1235, 0x1235, BASE + code.length]);
    engine.close();
  });

  it('a fetch from unmapped memory throws "Emulation failed" and leaves the state readable', () => {
    const code = [
      0x48, 0xc7, 0xc0, 0x2a, 0x00, 0x00, 0x00, // mov rax, 42
      0x48, 0xc7, 0xc3, 0x00, 0x90, 0x00, 0x00, // mov rbx, 0x9000
      0xff, 0xe3, //                               jmp rbx
    ];
    const engine = x86Engine(code);
    assertEngineError(() => engine.emuStart(BASE, BASE + 0x100), 'Emulation failed', FETCH_UNMAPPED);
    assert.deepEqual(engine.regReadBatch([X86_REG.RAX, X86_REG.RBX, X86_REG.RIP]), [42n, 0x9000n, 0x9000n]);
    assert.deepEqual(engine.memRead(BASE, code.length), Buffer.from(code));

    // The engine runs again after the fault (new code at a fresh address: the
    // library keeps its translation of the old code at BASE).
    engine.memWrite(0x1800, Buffer.from(INC_RAX_3));
    engine.emuStart(0x1800, 0x1800 + INC_RAX_3.length);
    assert.equal(engine.regRead(X86_REG.RAX), 45n);
    engine.close();
  });

  it('starting at an unmapped address fails the same way', () => {
    const engine = x86Engine(INC_RAX_3);
    assertEngineError(() => engine.emuStart(0x9000, 0x9010), 'Emulation failed', FETCH_UNMAPPED);
    assert.equal(engine.regRead(X86_REG.RAX), 0n);
    engine.close();
  });
});

describe('emuStop', () => {
  it('with no run in progress returns undefined and does not cut the next run short', () => {
    const engine = x86Engine(INC_RAX_3);
    assert.equal(engine.emuStop(), undefined);
    assert.equal(engine.emuStop('ignored', 1), undefined);
    engine.emuStart(BASE, INC_END);
    assert.deepEqual(state(engine), [3n, BigInt(INC_END)]);
    assert.equal(engine.emuStop(), undefined);
    engine.close();
  });
});
