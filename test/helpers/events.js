'use strict';

// Recording hook callbacks and waiting for their delivery. Events of a hook
// reach JavaScript through the event loop, in batches, so the tests turn the
// loop until the events they expect have arrived (bounded, never by time).
const { setImmediate: nextTurn } = require('node:timers/promises');

// Adds a hook whose callback records its arguments; returns the handle and
// the array the calls are recorded in.
function recordHook(engine, type, ...range) {
  const calls = [];
  const handle = engine.hookAdd(type, (...args) => { calls.push(args); }, ...range);
  return { handle, calls };
}

// Turns the event loop until `condition()` holds or `turns` are used up;
// returns the final value of `condition()`.
async function turnsUntil(condition, turns = 2000) {
  for (let i = 0; i < turns && !condition(); i += 1) await nextTurn();
  return condition();
}

// Turns the event loop `turns` times.
async function turns(count = 20) {
  for (let i = 0; i < count; i += 1) await nextTurn();
}

module.exports = { recordHook, turnsUntil, turns };
