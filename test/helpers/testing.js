'use strict';

// The tests' native helper (test/native/testing.cc), attached to the loaded
// module: the run planner as a function, and pauses at the module's testing
// points (src/engine/testing.h).
const path = require('node:path');
require('../..'); // loads the module the helper attaches to

const release = path.join(__dirname, '..', '..', 'build', 'Release');
const testing = require(path.join(release, 'tindral_testing.node'));

if (!testing.attach(path.join(release, 'tindral_unicorn.node'))) {
  throw new Error('the testing helper could not find the module\'s testing points');
}

module.exports = testing;
