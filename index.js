'use strict';

// Loads the native module and exports its exports object unchanged.
const path = require('path');

const modulePath = path.join(__dirname, 'build', 'Release', 'tindral_unicorn.node');

try {
  module.exports = require(modulePath);
} catch (err) {
  if (err && err.code === 'MODULE_NOT_FOUND' && String(err.message).includes(modulePath)) {
    err.message =
      `tindral_unicorn: native module not found at ${modulePath}. ` +
      'Build it with `npm install` (needs libunicorn-dev and pkg-config; `bash scripts/setup.sh` installs them on Debian).';
  }
  throw err;
}
