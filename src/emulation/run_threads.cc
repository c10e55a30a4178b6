#include "run_threads.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace tindral {

namespace {

// How long an idle thread waits for another run before it ends.
constexpr std::chrono::seconds kIdleLifetime{10};

// Threads end only while the process is not exiting. A thread that ends
// leaves its handle behind, joined by the next start or at exit; from the
// first exit handler on, idle threads wait for good. So no run thread is
// still on its way out while the process's last acts run (a leak checker
// that stops every thread at exit reads the stacks of those it finds).
class RunThreads {
 public:
  RunThreads() { std::atexit([] { TheRunThreads().Quiesce(); }); }

  void Start(std::function<void()> job) {
    EndedThreads ended;  // joined once the lock is let go
    std::lock_guard<std::mutex> lock(mutex_);
    ended.threads.swap(ended_);
    jobs_.push_back(std::move(job));
    // Every idle thread takes one job: start another one unless an idle
    // thread is left for this job.
    if (jobs_.size() <= idle_) {
      wake_.notify_one();
      return;
    }
    try {
      // The new thread takes mutex_ first thing, so its handle is in place
      // before it can look at it.
      auto self = threads_.emplace(threads_.end());
      try {
        *self = std::thread(&RunThreads::Loop, this, self);
      } catch (...) {
        threads_.erase(self);
        throw;
      }
    } catch (...) {
      jobs_.pop_back();
      throw;
    }
  }

  static RunThreads& TheRunThreads();

 private:
  // Threads that have left Loop: only their exit is left to wait for.
  struct EndedThreads {
    std::list<std::thread> threads;
    ~EndedThreads() {
      for (auto& thread : threads) thread.join();
    }
  };

  void Loop(std::list<std::thread>::iterator self) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        idle_++;
        const bool woken = wake_.wait_for(lock, kIdleLifetime, [this] { return !jobs_.empty(); });
        if (!woken && exiting_) wake_.wait(lock, [this] { return !jobs_.empty(); });
        idle_--;
        if (jobs_.empty()) {
          ended_.splice(ended_.end(), threads_, self);  // moves no handle, allocates nothing
          return;
        }
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // whatever the job holds goes before the thread waits again
      lock.lock();
    }
  }

  // At exit: no thread ends from now on, and those that have are joined.
  void Quiesce() {
    EndedThreads ended;
    std::lock_guard<std::mutex> lock(mutex_);
    exiting_ = true;
    ended.threads.swap(ended_);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  // Every running thread's handle, moved to ended_ as the thread leaves.
  std::list<std::thread> threads_;
  std::list<std::thread> ended_;
  bool exiting_ = false;
};

// Never destroyed: its threads may be waiting (or running a guest that an
// exiting process no longer waits for) when the process exits.
RunThreads& RunThreads::TheRunThreads() {
  static RunThreads* threads = new RunThreads();
  return *threads;
}

}  // namespace

void StartOnRunThread(std::function<void()> job) { RunThreads::TheRunThreads().Start(std::move(job)); }

}  // namespace tindral
