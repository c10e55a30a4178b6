'use strict';

// Builds native.c against the installed libunicorn (into the temporary
// directory, removed at exit) and runs one measurement at a time.
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

function buildNative() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tindral-bench-'));
  const binary = path.join(dir, 'native');
  execFileSync('gcc', ['-O2', '-o', binary, path.join(__dirname, '..', 'native.c'), '-lunicorn', '-lpthread'],
    { stdio: ['ignore', 'inherit', 'inherit'] });
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return binary;
}

// Nanoseconds of one measurement: the program prints "<ns> <ops>".
function parseTiming(output, what) {
  const [ns] = output.trim().split(/\s+/).map(Number);
  if (!(ns > 0)) throw new Error(`${what}: unexpected output ${JSON.stringify(output)}`);
  return ns;
}

function runNative(binary, args) {
  return parseTiming(execFileSync(binary, args.map(String), { encoding: 'utf8' }), `native ${args.join(' ')}`);
}

// Every number a measurement printed, in order.
function runNativeFields(binary, args) {
  return execFileSync(binary, args.map(String), { encoding: 'utf8', maxBuffer: 1 << 20 }).trim().split(/\s+/).map(Number);
}

module.exports = { buildNative, runNative, runNativeFields, parseTiming };
