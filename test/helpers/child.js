'use strict';

// Runs a script in a separate Node.js process, so that a synchronous call
// that never returns cannot hang the test process. The script can require
// the module as `unicorn` and the engine fixtures as `fixtures`. `execArgv`
// are flags for the child's node (e.g. --expose-gc).
const { execFile } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

function runInChild(source, { timeoutMs = 20000, execArgv = [] } = {}) {
  const prelude =
    `const unicorn = require(${JSON.stringify(root)});\n` +
    `const fixtures = require(${JSON.stringify(path.join(__dirname, 'engine.js'))});\n`;
  return new Promise((resolve) => {
    execFile(
      process.execPath,
      [...execArgv, '-e', prelude + source],
      { timeout: timeoutMs, killSignal: 'SIGKILL' },
      (err, stdout, stderr) => {
        resolve({
          status: err ? err.code ?? null : 0,
          signal: err ? err.signal ?? null : null,
          stdout,
          stderr,
        });
      },
    );
  });
}

module.exports = { runInChild };
