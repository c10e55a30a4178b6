// The time limits of runs, kept by the module rather than by the library
// (which starts a thread for every run that has one, and can lose the stop
// it makes). One long-lived thread for the whole process ends each run at
// its deadline: it asks the run's controller for a kTimeLimit stop, which
// the control point carries out exactly, and stops the library the way the
// library's own timer does, again every kRepeat until the run has left the
// library, so a stop lost by the library at the start of a run is made
// again. A stop never reaches a later run: the watchdog acts only on the
// deadline the slot holds now, and stops the library only with the slot
// locked while that run is inside uc_emu_start.
//
// The watchdog holds at most one entry per engine, whatever the number of
// runs: a run whose deadline is later than the entry's leaves the entry as
// it is, and the entry, once due, finds the later deadline in the slot and
// waits on for it. So a loop of short runs under a long limit neither fills
// memory with deadlines nor wakes the watchdog for each run.
#pragma once

#include <unicorn/unicorn.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tindral {

class RunControl;

using WatchdogClock = std::chrono::steady_clock;

// Shared by an engine's run controller and the watchdog.
class DeadlineSlot {
 public:
  DeadlineSlot(RunControl* control, uc_engine* handle) : control(control), handle(handle) {}

  std::mutex mutex;  // guards the fields up to inLibrary
  RunControl* control;  // null once the engine is going away
  uc_engine* handle;
  bool armed = false;  // a run with a time limit is under way
  WatchdogClock::time_point deadline{};  // that run's
  bool inLibrary = false;  // that run is inside uc_emu_start

  // The watchdog's own, under its lock: when its entry for this slot is
  // due, max when it holds none.
  WatchdogClock::time_point queuedAt = WatchdogClock::time_point::max();
};

// The slot's run is armed (under its lock) with `deadline`: the watchdog
// ends it then. Throws std::system_error when the watchdog's thread cannot
// be started.
void ArmWatchdog(const std::shared_ptr<DeadlineSlot>& slot, WatchdogClock::time_point deadline);

// The slot's engine is going away: the watchdog drops its entry.
void ForgetWatchdog(const std::shared_ptr<DeadlineSlot>& slot);

// How many entries the watchdog holds (for the tests' helper).
size_t WatchdogEntries();

}  // namespace tindral
