'use strict';

// Loads the native module and exports its exports object unchanged.
const path = require('path');

const modulePath = path.join(__dirname, 'build', 'Release', 'tindral_unicorn.node');

// The native module takes two values from globals while it registers; the
// globals are removed again right after. It marks the ArrayBuffers of Buffers
// it maps in place as untransferable, so that postMessage or structuredClone
// cannot move their memory away from a running engine; and on a Worker's
// thread its synchronous runs watch for the Worker's termination.
const workerThreads = require('worker_threads');
const handOver = {
  [Symbol.for('tindral_unicorn.markAsUntransferable')]: workerThreads.markAsUntransferable,
  [Symbol.for('tindral_unicorn.isMainThread')]: workerThreads.isMainThread,
};
for (const key of Object.getOwnPropertySymbols(handOver)) {
  Object.defineProperty(globalThis, key, { value: handOver[key], configurable: true });
}

try {
  module.exports = require(modulePath);
} catch (err) {
  if (err && err.code === 'MODULE_NOT_FOUND' && String(err.message).includes(modulePath)) {
    err.message =
      `tindral_unicorn: native module not found at ${modulePath}. ` +
      'Build it with `npm install` (needs libunicorn-dev and pkg-config; `bash scripts/setup.sh` installs them on Debian).';
  }
  throw err;
} finally {
  for (const key of Object.getOwnPropertySymbols(handOver)) delete globalThis[key];
}

// Tells Node.js the export names for `import { Unicorn } from 'tindral_unicorn'`
// in ES modules (it cannot see them through a computed require); never runs.
// eslint-disable-next-line no-constant-condition, no-undef
0 && (module.exports = {
  Unicorn, UnicornContext, ARCH, MODE, PROT, HOOK, MEM, QUERY, ERR,
  X86_REG, ARM_REG, ARM64_REG, MIPS_REG, version, archSupported, strerror,
});
