'use strict';

// Builds native.c and floor.c against the installed libunicorn (into a
// temporary directory, removed at exit) and runs one measurement at a time.
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

let buildDir = null;
function temporaryDir() {
  if (buildDir === null) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tindral-bench-'));
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    buildDir = dir;
  }
  return buildDir;
}

function buildNative() {
  const binary = path.join(temporaryDir(), 'native');
  execFileSync('gcc', ['-O2', '-o', binary, path.join(__dirname, '..', 'native.c'), '-lunicorn', '-lpthread'],
    { stdio: ['ignore', 'inherit', 'inherit'] });
  return binary;
}

// The addon of floor.c, loaded; null (and why, on stderr) where the
// runtime's headers are missing or it does not build.
function buildFloor() {
  const headers = [path.join(path.dirname(process.execPath), '..', 'include', 'node'), '/usr/include/node']
    .find((dir) => fs.existsSync(path.join(dir, 'node_api.h')));
  if (headers === undefined) {
    console.error('note: no node_api.h found: skipping the rows of a binding that checks nothing');
    return null;
  }
  const addon = path.join(temporaryDir(), 'floor.node');
  try {
    execFileSync('gcc', ['-O2', '-shared', '-fPIC', `-I${headers}`, '-o', addon, path.join(__dirname, '..', 'floor.c'), '-lunicorn'],
      { stdio: ['ignore', 'inherit', 'inherit'] });
    return require(addon);
  } catch (err) {
    console.error(`note: floor.c did not build (${err.message}): skipping the rows of a binding that checks nothing`);
    return null;
  }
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

module.exports = { buildNative, buildFloor, runNative, runNativeFields, parseTiming };
