'use strict';

// Runs a script in a separate Node.js process, so that a synchronous call
// that never returns cannot hang the test process. The script can require
// the module as `unicorn` and the engine fixtures as `fixtures`. `execArgv`
// are flags for the child's node (e.g. --expose-gc).
const { execFile } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

const SANITIZER_REPORT = /^==\d+==ERROR: \w+Sanitizer|^SUMMARY: \w+Sanitizer|: runtime error: /m;

function runInChild(source, { timeoutMs = 20000, execArgv = [] } = {}) {
  const prelude =
    `const unicorn = require(${JSON.stringify(root)});\n` +
    `const fixtures = require(${JSON.stringify(path.join(__dirname, 'engine.js'))});\n`;
  return new Promise((resolve, reject) => {
    execFile(
      process.execPath,
      [...execArgv, '-e', prelude + source],
      { timeout: timeoutMs, killSignal: 'SIGKILL' },
      (err, stdout, stderr) => {
        // Under scripts/sanitize.sh a report ends the child with its own exit
        // status, which a test that expects a failing child would take for
        // the failure it expects.
        if (SANITIZER_REPORT.test(stderr)) {
          reject(new Error(`the child process hit a sanitizer report:\n${stderr}`));
          return;
        }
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
