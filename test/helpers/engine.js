'use strict';

// Shared fixtures for the tests: engines with guest code in place, and the
// exact form of an engine error.
const assert = require('node:assert/strict');
const unicorn = require('../..');

const { Unicorn, ARCH, MODE, PROT } = unicorn;

// Where the fixtures put guest code.
const BASE = 0x1000;

// Three instructions that count in RAX.
const INC_RAX_3 = [
  0x48, 0xff, 0xc0, // 0x1000  inc rax
  0x48, 0xff, 0xc0, // 0x1003  inc rax
  0x48, 0xff, 0xc0, // 0x1006  inc rax
];
const INC_END = BASE + INC_RAX_3.length;

// One instruction of every size from 1 to 5 bytes, and a 10-byte one, with
// the (address, size) of each as a code hook or trace reports them.
const MIXED = [
  0x90, //                                                      0x1000 nop
  0x31, 0xc0, //                                                0x1001 xor eax, eax
  0x48, 0xff, 0xc0, //                                          0x1003 inc rax
  0x48, 0x83, 0xc0, 0x01, //                                    0x1006 add rax, 1
  0xb8, 0x2a, 0x00, 0x00, 0x00, //                              0x100a mov eax, 42
  0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, // 0x100f movabs rax, 0x1122334455667788
];
const MIXED_END = BASE + MIXED.length; // 0x1019
const MIXED_STEPS = [[0x1000, 1], [0x1001, 2], [0x1003, 3], [0x1006, 4], [0x100a, 5], [0x100f, 10]]
  .map(([address, size]) => ({ address: BigInt(address), size }));

// `bytes` repeated `n` times.
const repeat = (bytes, n) => Array.from({ length: n }, () => bytes).flat();

// An x86-64 engine with `size` bytes mapped at `base` (all rights) and
// `code` written at `base`.
function x86Engine(code = [], { base = 0x1000, size = 0x1000, mode = MODE.MODE_64 } = {}) {
  const engine = new Unicorn(ARCH.X86, mode);
  engine.memMap(base, size, PROT.ALL);
  if (code.length > 0) engine.memWrite(base, Buffer.from(code));
  return engine;
}

// The message of an engine error: operation, library text, numeric code.
function engineErrorMessage(operation, code) {
  return `${operation}: ${unicorn.strerror(code)} (code: ${code})`;
}

// Asserts that `fn` throws the engine error of `operation` with `code`.
function assertEngineError(fn, operation, code) {
  assert.throws(fn, (err) => {
    assert.equal(err.constructor, Error);
    assert.equal(err.message, engineErrorMessage(operation, code));
    assert.equal(Object.hasOwn(err, 'code'), false);
    return true;
  });
}

// Asserts that `fn` throws an error of exactly class `Kind` with `message`.
function assertThrowsExactly(fn, Kind, message) {
  assert.throws(fn, (err) => {
    assert.equal(err.constructor, Kind);
    if (message !== undefined) assert.equal(err.message, message);
    assert.equal(Object.hasOwn(err, 'code'), false);
    return true;
  });
}

module.exports = {
  unicorn, BASE, INC_RAX_3, INC_END, MIXED, MIXED_END, MIXED_STEPS, repeat, x86Engine, engineErrorMessage, assertEngineError, assertThrowsExactly,
};
