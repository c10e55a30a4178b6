'use strict';

// Builds build/Release/tindral_unicorn.node with node-gyp, against the
// headers of the running Node.js when they are installed beside it, so no
// header download is needed. Runs as the package's install script.
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');

function fail(message) {
  console.error(`tindral_unicorn: ${message}`);
  process.exit(1);
}

function findNodeGyp() {
  const candidates = [
    process.env.npm_config_node_gyp,
    path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'),
  ];
  try {
    candidates.push(require.resolve('node-gyp/bin/node-gyp.js'));
  } catch {
    // not installed locally
  }
  return candidates.find((candidate) => candidate && fs.existsSync(candidate));
}

function localNodeDir() {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  return fs.existsSync(path.join(prefix, 'include', 'node', 'node_api.h')) ? prefix : null;
}

try {
  execFileSync('pkg-config', ['--exists', 'unicorn'], { stdio: 'ignore' });
} catch {
  fail('libunicorn 2 was not found by pkg-config. Install libunicorn-dev and pkg-config ' +
       '(on Debian: bash scripts/setup.sh, or apt-get install libunicorn-dev pkg-config).');
}

const nodeGyp = findNodeGyp();
if (!nodeGyp) fail('node-gyp was not found; run the build through npm (npm install).');

const args = [];
const nodeDir = localNodeDir();
if (nodeDir) args.push(`--nodedir=${nodeDir}`);
if (process.env.TINDRAL_DEBUG === '1') args.push('--debug');
// TINDRAL_RACE=1: a ThreadSanitizer build, for scripts/race-check.sh.
const race = process.env.TINDRAL_RACE === '1' ? 1 : 0;
args.push(`--race=${race}`);

const run = (command) =>
  execFileSync(process.execPath, [nodeGyp, command, ...args], { cwd: root, stdio: 'inherit' });

try {
  // Configure once; later builds are incremental. A build configured with
  // the other race setting is configured again.
  const configGypi = path.join(root, 'build', 'config.gypi');
  const configured = fs.existsSync(path.join(root, 'build', 'Makefile')) || fs.existsSync(configGypi);
  const configuredRace = fs.existsSync(configGypi) && /"race": "1"/.test(fs.readFileSync(configGypi, 'utf8')) ? 1 : 0;
  if (!configured || configuredRace !== race) {
    run('configure');
  }
  run('build');
} catch (err) {
  fail(`build failed (${err.message.split('\n')[0]})`);
}
