// Points at which the tests' native helper (test/native/testing.cc) may hold
// the calling thread, to widen a race window on purpose, and what it may read
// of the module's state. Nothing but a load of a null pointer unless that
// helper has been loaded into the process; the points are on paths that run
// once per call, never per instruction.
#pragma once

#include <atomic>
#include <cstddef>

extern "C" {
// Called with the name of the point reached; set by the helper.
using TindralTestingPause = void (*)(const char* point);
__attribute__((visibility("default"))) extern std::atomic<TindralTestingPause> tindral_testing_pause;
// How many entries the time-limit watchdog holds (src/emulation/watchdog.h).
__attribute__((visibility("default"))) size_t tindral_testing_watchdog_entries();
}

namespace tindral {

inline void TestingPause(const char* point) {
  if (TindralTestingPause pause = tindral_testing_pause.load(std::memory_order_acquire)) pause(point);
}

}  // namespace tindral
