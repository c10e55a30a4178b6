'use strict';

// Watching the garbage collector: whether objects the test no longer refers
// to are collected, or stay alive because something else still holds them.
// Needs `node --expose-gc`.
const { setImmediate: nextTurn } = require('node:timers/promises');

const ROUNDS = 12;

class CollectionWatch {
  constructor() {
    this.collected = new Set();
    this.registry = new FinalizationRegistry((label) => this.collected.add(label));
  }

  // Starts watching `value` under `label` and returns `value`.
  watch(value, label) {
    this.registry.register(value, label);
    return value;
  }

  // Runs full collections until `label` has been collected or the rounds
  // are used up; returns whether it was collected.
  async collect(label, rounds = ROUNDS) {
    for (let i = 0; i < rounds && !this.collected.has(label); i += 1) {
      global.gc();
      await nextTurn();
    }
    return this.collected.has(label);
  }

  // Runs all the rounds; returns whether `label` is still alive afterwards.
  async survives(label, rounds = ROUNDS) {
    for (let i = 0; i < rounds; i += 1) {
      global.gc();
      await nextTurn();
    }
    return !this.collected.has(label);
  }
}

// Runs full collections, each after a turn of the event loop (so that deferred
// native finalisers may run), until `condition()` holds or `rounds` are used
// up. Returns the final value of `condition()`.
async function collectUntil(condition, rounds = 30) {
  if (typeof global.gc !== 'function') throw new Error('run the tests with --expose-gc');
  for (let i = 0; i < rounds; i += 1) {
    await nextTurn();
    global.gc();
    if (condition()) return true;
  }
  await nextTurn();
  return condition();
}

module.exports = { CollectionWatch, collectUntil };
