'use strict';

// A guest that waits at a gate: it first marks that it has started, then
// spins until a byte of guest memory becomes non-zero. The page holding both
// bytes is the script's own SharedArrayBuffer mapped in place, so the script
// sees the guest arrive and opens the gate from JavaScript while the guest
// runs on another thread: an asynchronous run stays pending, executing
// guest code, for exactly as long as the script wants.
const { setTimeout: sleep } = require('node:timers/promises');
const { PROT } = require('../..');
const { x86Engine } = require('./engine');

const CODE_BASE = 0x1000;
const GATE_PAGE = 0x3000; // byte 0: the gate; byte 1: set by the guest on arrival

// 18 bytes at CODE_BASE.
const GATE_LOOP = [
  0xc6, 0x04, 0x25, 0x01, 0x30, 0x00, 0x00, 0x01, // mov byte ptr [0x3001], 1
  0x80, 0x3c, 0x25, 0x00, 0x30, 0x00, 0x00, 0x00, // wait: cmp byte ptr [0x3000], 0
  0x74, 0xf6, //                                    je wait
];
const AFTER_GATE = CODE_BASE + GATE_LOOP.length;

// An x86-64 engine with the gate loop at 0x1000 followed by `after` (code
// page 0x1000-0x1fff, all rights), and the shared page at 0x3000 (read and
// write). `shared` is a byte view of the shared page.
function gatedEngine(after = []) {
  const code = [...GATE_LOOP, ...after];
  const engine = x86Engine(code, { base: CODE_BASE });
  const sharedBuffer = new SharedArrayBuffer(0x1000);
  engine.memMapPtr(GATE_PAGE, Buffer.from(sharedBuffer), PROT.RW);
  const shared = new Uint8Array(sharedBuffer);
  return {
    engine,
    begin: CODE_BASE,
    until: CODE_BASE + code.length,
    shared,
    open: () => openGate(shared),
    arrived: () => arrivedAtGate(shared),
  };
}

function openGate(shared) {
  Atomics.store(shared, 0, 1);
}

// Waits (polling, bounded) until the guest has reached the gate; returns
// whether it did.
async function arrivedAtGate(shared, polls = 20000) {
  for (let i = 0; i < polls && Atomics.load(shared, 1) === 0; i += 1) await sleep(1);
  return Atomics.load(shared, 1) === 1;
}

module.exports = { gatedEngine, openGate, arrivedAtGate, GATE_LOOP, AFTER_GATE, CODE_BASE, GATE_PAGE };
