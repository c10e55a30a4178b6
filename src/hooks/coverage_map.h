// The native coverage map: a block hook whose trampoline counts, in a byte
// map that lives in a SharedArrayBuffer, the edges between the blocks the
// guest executes (AFL's edge coverage), without calling JavaScript.
//
// For a map of 2^k bytes, a block at `address` has the id
//   current = (address * 0x9E3779B97F4A7C15 mod 2^64) >> (64 - k)
// and the edge from the previous block is the byte at current ^ previous,
// a hit count that stops at 255; previous becomes current >> 1 (so that the
// edges A -> B and B -> A, and a block looping on itself, stay apart). At
// the start of every run (emuStart, emuStartAsync) previous is 0, so a run's
// edges depend on what it executes only. Blocks outside the hook's range do
// not count and leave previous as it was.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <cstdint>

namespace tindral {

class EngineWrap;

struct CoverageHook {
  // What keeps the map's memory alive: a Uint8Array over it, or the
  // TypedArray the script passed.
  Napi::Reference<Napi::Value> map;
  uint8_t* bytes = nullptr;
  uint32_t shift = 63;  // 64 - k
  // The previous block's id shifted right by one: the emulator thread's
  // during a run; set to 0 on the JavaScript thread before each run.
  uint64_t previous = 0;
  uc_hook hookHandle = 0;
  EngineWrap* engine = nullptr;
  // Written on the JavaScript thread only while no run can call the
  // trampoline; a trampoline that finds it false touches nothing.
  bool active = true;
  // Registered for every address: a block hook that can be a run's control point.
  bool wholeSpace = false;
  // Whether it is the control point of the run under way: set on the
  // JavaScript thread before each run, read by the trampoline during it.
  bool controlPoint = false;
};

// The trampoline, registered as a block hook.
void onCoverageBlock(uc_engine* uc, uint64_t address, uint32_t size, void* userData);

// Stops the hook's counting before its record is retired; the map is let go.
void RetireCoverage(CoverageHook& coverage);

}  // namespace tindral
