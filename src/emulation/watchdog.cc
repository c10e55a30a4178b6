#include "watchdog.h"

#include <condition_variable>
#include <queue>
#include <thread>
#include <vector>

#include "run_control.h"

namespace tindral {

namespace {

// How often a stop is made again while the run has not left the library.
constexpr std::chrono::microseconds kRepeat{500};

struct Deadline {
  WatchdogClock::time_point when;
  uint64_t run;
  std::shared_ptr<DeadlineSlot> slot;
  bool operator>(const Deadline& other) const { return when > other.when; }
};

class Watchdog {
 public:
  void Arm(const std::shared_ptr<DeadlineSlot>& slot, uint64_t run, WatchdogClock::time_point when) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      std::thread(&Watchdog::Loop, this).detach();
      started_ = true;
    }
    deadlines_.push(Deadline{when, run, slot});
    // The loop wakes by itself at the time it waits for; only an earlier
    // deadline needs to wake it now.
    if (when < waitingUntil_) wake_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (deadlines_.empty()) {
        waitingUntil_ = WatchdogClock::time_point::max();
        wake_.wait(lock);
        continue;
      }
      const WatchdogClock::time_point next = deadlines_.top().when;
      if (WatchdogClock::now() < next) {
        waitingUntil_ = next;
        wake_.wait_until(lock, next);
        continue;
      }
      Deadline due = deadlines_.top();
      deadlines_.pop();
      lock.unlock();
      const bool again = Expire(due);
      lock.lock();
      if (again) {
        due.when = WatchdogClock::now() + kRepeat;
        deadlines_.push(std::move(due));
      }
    }
  }

  // True while the run is still armed: its stop is made again later.
  static bool Expire(const Deadline& due) {
    DeadlineSlot& slot = *due.slot;
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.control == nullptr || slot.run != due.run) return false;
    slot.control->RequestStop(RunControl::kTimeLimit);
    // As the library's own timer does; the slot's lock keeps the run in the
    // library until this returns.
    if (slot.inLibrary) uc_emu_stop(slot.handle);
    return true;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>> deadlines_;
  WatchdogClock::time_point waitingUntil_ = WatchdogClock::time_point::max();
  bool started_ = false;
};

// Never destroyed: its thread may be waiting when the process exits.
Watchdog& TheWatchdog() {
  static Watchdog* watchdog = new Watchdog();
  return *watchdog;
}

}  // namespace

void ArmWatchdog(const std::shared_ptr<DeadlineSlot>& slot, uint64_t run, WatchdogClock::time_point deadline) {
  TheWatchdog().Arm(slot, run, deadline);
}

}  // namespace tindral
