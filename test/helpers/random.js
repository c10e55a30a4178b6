'use strict';

// Seeded pseudo-random numbers for stress tests, so that a failing run's
// choices can be replayed: the seed is TINDRAL_TEST_SEED when set, else a
// fixed default, and every test reports the seed it used.

const { Rng } = require('../../fuzz/prng');

const DEFAULT_SEED = 0x5eed1e55;

function testSeed() {
  const given = process.env.TINDRAL_TEST_SEED;
  if (given === undefined || given === '') return DEFAULT_SEED;
  const seed = Number(given);
  if (!Number.isInteger(seed)) throw new Error(`TINDRAL_TEST_SEED must be an integer (got ${given})`);
  return seed >>> 0;
}

// The fuzzer's mulberry32 generator: small, fast and good enough to pick
// delays and actions.
class Random {
  constructor(seed) {
    this.source = new Rng(seed);
  }

  // A float in [0, 1).
  next() {
    return this.source.next();
  }

  // An integer in [low, high].
  int(low, high) {
    return low + Math.floor(this.next() * (high - low + 1));
  }

  pick(items) {
    return items[Math.floor(this.next() * items.length)];
  }

  // An independent generator derived from this one's seed and `salt`.
  fork(salt) {
    return new Random((Math.imul(this.source.state ^ 0x9e3779b9, 0x85ebca6b) + salt * 0xc2b2ae35) >>> 0);
  }
}

module.exports = { Random, testSeed };
