#include "watchdog.h"

#include <condition_variable>
#include <set>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "../engine/testing.h"
#include "run_control.h"

namespace tindral {

namespace {

// How often a stop is made again while the run has not left the library.
constexpr std::chrono::microseconds kRepeat{500};
// How soon the watchdog looks again at a run whose deadline passed before it
// entered the library (or between two of its segments): it is about to.
constexpr std::chrono::microseconds kEnterRepeat{20};

struct Entry {
  WatchdogClock::time_point when;
  std::shared_ptr<DeadlineSlot> slot;
  bool operator<(const Entry& other) const {
    if (when != other.when) return when < other.when;
    return slot.get() < other.slot.get();
  }
};

#if defined(__linux__)
// The watchdog wakes for microseconds and sleeps again, and the run it stops
// often shares its processor: the run's thread arms the watchdog, and the
// scheduler keeps the woken watchdog near it. An ordinary thread woken there
// may wait for milliseconds before the scheduler lets it preempt the run
// (seen: a 1 to 50 us limit of an asynchronous run ended 3.7 ms late in 1 of
// 100 runs). A real-time priority, where the process may take one, has the
// watchdog run at once; otherwise the shortest slice the kernel grants an
// ordinary thread (Linux 6.12 and later; earlier kernels refuse it, which
// leaves the default).
struct SchedulingAttributes {  // struct sched_attr of sched_setattr(2)
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

constexpr uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK
constexpr uint64_t kShortestSlice = 100'000;  // nanoseconds

bool SetScheduling(uint32_t policy, uint32_t priority, uint64_t runtime) {
  SchedulingAttributes attributes{};
  attributes.size = sizeof attributes;
  attributes.policy = policy;
  attributes.flags = kResetOnFork;
  attributes.priority = priority;
  attributes.runtime = runtime;
  return syscall(SYS_sched_setattr, 0, &attributes, 0) == 0;
}

void PreferPromptWakeUps() {
  if (!SetScheduling(SCHED_FIFO, 1, 0)) SetScheduling(SCHED_OTHER, 0, kShortestSlice);
}
#endif

class Watchdog {
 public:
  void Arm(const std::shared_ptr<DeadlineSlot>& slot, WatchdogClock::time_point when) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      std::thread(&Watchdog::Loop, this).detach();
      started_ = true;
    }
    // An entry due no later finds the new deadline in the slot when it
    // comes, and waits on for it.
    if (slot->queuedAt <= when) return;
    Requeue(slot, when);
    // The loop wakes by itself at the time it waits for; only an earlier
    // deadline needs to wake it now.
    if (when < waitingUntil_) wake_.notify_one();
  }

  void Forget(const std::shared_ptr<DeadlineSlot>& slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot->queuedAt == WatchdogClock::time_point::max()) return;
    entries_.erase(Entry{slot->queuedAt, slot});
    slot->queuedAt = WatchdogClock::time_point::max();
  }

  size_t Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  // With mutex_ held: the slot's one entry is due at `when` (a node moved,
  // not allocated, when it had one).
  void Requeue(const std::shared_ptr<DeadlineSlot>& slot, WatchdogClock::time_point when) {
    if (slot->queuedAt == WatchdogClock::time_point::max()) {
      entries_.insert(Entry{when, slot});
    } else {
      auto node = entries_.extract(Entry{slot->queuedAt, slot});
      node.value().when = when;
      entries_.insert(std::move(node));
    }
    slot->queuedAt = when;
  }

  void Loop() {
#if defined(__linux__)
    // Deadlines of microseconds: the kernel's default slack of 50 us for
    // timed waits would be most of them.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    PreferPromptWakeUps();
#endif
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        waitingUntil_ = WatchdogClock::time_point::max();
        wake_.wait(lock);
        continue;
      }
      const WatchdogClock::time_point next = entries_.begin()->when;
      const WatchdogClock::time_point now = WatchdogClock::now();
      if (now < next) {
        waitingUntil_ = next;
        wake_.wait_until(lock, next);
        continue;
      }
      // Awake: a deadline armed meanwhile is seen before the next wait.
      waitingUntil_ = WatchdogClock::time_point::min();
      auto node = entries_.extract(entries_.begin());
      DeadlineSlot& slot = *node.value().slot;
      const WatchdogClock::time_point again = Expire(slot, now);
      if (again == WatchdogClock::time_point::max()) {
        slot.queuedAt = again;  // the node goes
      } else {
        node.value().when = again;
        slot.queuedAt = again;
        entries_.insert(std::move(node));
      }
    }
  }

  // With mutex_ held: acts on the slot's run as of `now`; returns when to
  // look at the slot again (max: not before it is armed again).
  static WatchdogClock::time_point Expire(DeadlineSlot& slot, WatchdogClock::time_point now) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.control == nullptr || !slot.armed) return WatchdogClock::time_point::max();
    if (now < slot.deadline) return slot.deadline;  // a later run's
    slot.control->RequestStop(RunControl::kTimeLimit);
    if (!slot.inLibrary) return now + kEnterRepeat;
    // As the library's own timer does; the slot's lock keeps the run in the
    // library until this returns.
    uc_emu_stop(slot.handle);
    return now + kRepeat;
  }

  std::mutex mutex_;  // guards everything below, and each slot's queuedAt
  std::condition_variable wake_;
  std::set<Entry> entries_;  // at most one per slot
  WatchdogClock::time_point waitingUntil_ = WatchdogClock::time_point::max();
  bool started_ = false;
};

// Never destroyed: its thread may be waiting when the process exits.
Watchdog& TheWatchdog() {
  static Watchdog* watchdog = new Watchdog();
  return *watchdog;
}

}  // namespace

void ArmWatchdog(const std::shared_ptr<DeadlineSlot>& slot, WatchdogClock::time_point deadline) {
  TheWatchdog().Arm(slot, deadline);
}

void ForgetWatchdog(const std::shared_ptr<DeadlineSlot>& slot) { TheWatchdog().Forget(slot); }

size_t WatchdogEntries() { return TheWatchdog().Entries(); }

}  // namespace tindral

size_t tindral_testing_watchdog_entries() { return tindral::WatchdogEntries(); }
