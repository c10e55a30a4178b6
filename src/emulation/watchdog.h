// The time limits of runs, kept by the module rather than by the library
// (which starts a thread for every run that has one, and can lose the stop
// it makes). One long-lived thread for the whole process ends each run at
// its deadline: it asks the run's controller for a kTimeLimit stop, which
// the control point carries out exactly, and stops the library the way the
// library's own timer does, again every kRepeat until the run has left the
// library, so a stop lost by the library at the start of a run is made
// again. A stop never reaches a later run: the slot says which run is
// armed, and the library is stopped only with the slot locked while that
// run is inside uc_emu_start.
#pragma once

#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tindral {

class RunControl;

// Shared by an engine's run controller and the watchdog.
class DeadlineSlot {
 public:
  DeadlineSlot(RunControl* control, uc_engine* handle) : control(control), handle(handle) {}

  std::mutex mutex;  // guards everything below
  RunControl* control;  // null once the engine is going away
  uc_engine* handle;
  uint64_t run = 0;  // the armed run, 0 when none
  bool inLibrary = false;  // that run is inside uc_emu_start
};

using WatchdogClock = std::chrono::steady_clock;

// Ends run `run` of `slot` at `deadline` (from the watchdog's thread).
// Throws std::system_error when the watchdog's thread cannot be started.
void ArmWatchdog(const std::shared_ptr<DeadlineSlot>& slot, uint64_t run, WatchdogClock::time_point deadline);

}  // namespace tindral
