'use strict';

// A trace of every executed instruction, streamed through a SharedArrayBuffer
// ring and drained by a Worker while the guest runs asynchronously.
const path = require('path');
const { Worker } = require('worker_threads');
const { Unicorn, ARCH, MODE, PROT, HOOK, X86_REG } = require('..');

const SLOT_SIZE = 32;
const SLOT_COUNT = 65536;                   // a power of two
const ring = new SharedArrayBuffer(64 + SLOT_SIZE * SLOT_COUNT);
const control = new SharedArrayBuffer(4); // the consumer's stop flag

const CODE = 0x1000;
const code = Buffer.from([
  0xb9, 0x20, 0x4e, 0x00, 0x00, // 0x1000  mov ecx, 20000
  0x48, 0xff, 0xc0,             // 0x1005  inc rax
  0xff, 0xc9,                   // 0x1008  dec ecx
  0x75, 0xf9,                   // 0x100a  jnz 0x1005
]);
const END = CODE + code.length;  // 0x100c

async function main() {
  const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
  uc.memMap(CODE, 0x1000, PROT.ALL);
  uc.memWrite(CODE, code);
  // Registering writes the ring's header, so the consumer starts after it.
  const trace = uc.hookAddSAB(HOOK.CODE, ring, SLOT_SIZE, SLOT_COUNT, []);

  const consumer = new Worker(path.join(__dirname, 'trace-consumer.js'), { workerData: { ring, control } });
  const next = () => new Promise((resolve) => consumer.once('message', resolve));
  await next(); // the consumer is draining before the guest starts
  const report = next();

  await uc.emuStartAsync(CODE, END);
  Atomics.store(new Int32Array(control), 0, 1); // drain what is left, then report
  const { events, firstSequence, lastSequence, byAddress, dropped } = await report;

  console.log(`rax = ${uc.regRead(X86_REG.RAX)}`);
  // A full ring loses new events rather than waiting: `dropped` counts them.
  console.log(`traced ${events} instructions (sequence ${firstSequence}..${lastSequence}), dropped ${dropped}`);
  for (const [address, count] of Object.entries(byAddress)) console.log(`  ${address}: ${count}`);
  uc.hookDel(trace);
  uc.close();
}

main().catch((err) => { console.error(err); process.exit(1); });
