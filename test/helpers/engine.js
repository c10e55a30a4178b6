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
  unicorn, BASE, INC_RAX_3, INC_END, repeat, x86Engine, engineErrorMessage, assertEngineError, assertThrowsExactly,
};
