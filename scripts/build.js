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
// TINDRAL_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer
// (scripts/sanitize.sh does so in a copy of the tree), TINDRAL_RACE=1 with
// ThreadSanitizer (scripts/race-check.sh). Such binaries load only with their
// sanitizer runtime preloaded.
const sanitize = process.env.TINDRAL_SANITIZE === '1' ? 1 : 0;
const race = process.env.TINDRAL_RACE === '1' ? 1 : 0;
if (sanitize && race) fail('TINDRAL_SANITIZE and TINDRAL_RACE cannot be combined.');
const variant = sanitize ? 'sanitize' : race ? 'race' : 'plain';
const variantMarker = path.join(root, 'build', 'variant.configured');
const configuredVariant = () => {
  try {
    return fs.readFileSync(variantMarker, 'utf8').trim();
  } catch {
    return 'plain';
  }
};

const run = (command, extra = []) =>
  execFileSync(process.execPath, [nodeGyp, command, ...args, ...extra], { cwd: root, stdio: 'inherit' });

try {
  // Configure once; later builds are incremental. A change of variant (plain,
  // sanitizer, race check) configures again, so no object of one ends up in
  // another.
  // A configure that failed half-way leaves config.gypi without a Makefile:
  // only the Makefile says the tree is configured.
  const configured = fs.existsSync(path.join(root, 'build', 'Makefile'));
  if (!configured || configuredVariant() !== variant) {
    run('configure', ['--', `-Dsanitize=${sanitize}`, `-Drace=${race}`]);
    if (variant === 'plain') fs.rmSync(variantMarker, { force: true });
    else fs.writeFileSync(variantMarker, `${variant}\n`);
  }
  run('build');
} catch (err) {
  fail(`build failed (${err.message.split('\n')[0]})`);
}
