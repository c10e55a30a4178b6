// Callbacks that hold the guest: what the emulator thread hands to the
// JavaScript thread for one such call, what it gets back, and what it waits
// on meanwhile. The wait is shared by the waiting trampoline, the queued call
// and the run controller, which lets the guest go when the run is abandoned
// (the environment is shutting down and the call will never be delivered,
// or is being delivered right now).
#pragma once

#include <unicorn/unicorn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tindral {

// Which arguments a held callback gets, and what its result means.
enum class HeldShape : uint8_t {
  Code,                // (address, size, sequence)
  Block,               // (address, size)
  Memory,              // (type, address, size, value[, sequence])
  InvalidMemory,       // (type, address, size, value[, sequence]) -> truthy: dealt with, retry the access
  Interrupt,           // (intno)
  Syscall,             // () x86 syscall, sysenter
  PortIn,              // (port, size) -> the value the guest reads
  PortOut,             // (port, size, value)
  Cpuid,               // () -> truthy: the callback set the registers, skip the instruction
  SystemRegister,      // (register, cpRegister) ARM64 mrs, msr, sys, sysl -> truthy: skip it
  InvalidInstruction,  // () -> truthy: no error
  DeviceRead,          // (offset, size) -> the value the guest reads
  DeviceWrite,         // (offset, size, value)
};

struct HeldArgs {
  uint64_t address = 0;  // code, block, memory: the address; device: the offset
  uint64_t value = 0;    // memory, port out, device write: the value; code: the sequence number
  uint32_t size = 0;     // code, block, memory, ports, devices
  int32_t type = 0;      // memory: the access type; interrupt: its number; ports: the port; system register: the register
  uc_arm64_cp_reg cp{};  // system register: the library's record
  // Memory: the sequence number of the last code event and its
  // EventRecord::flags (event_queue.h).
  uint64_t sequence = 0;
  uint16_t sequenceFlags = 0;
};

struct HeldResult {
  bool truthy = false;
  uint64_t value = 0;  // PortIn, DeviceRead
};

// How long a waiter spins before it sleeps, and a pause between two looks.
constexpr std::chrono::microseconds kSpin{200};
inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct HeldWait {
  HeldArgs args;
  HeldResult result;  // written by the JavaScript thread before it releases
  std::mutex mutex;
  std::condition_variable wakeup;
  bool done = false;
  // `done`, for a waiter that spins before it sleeps.
  std::atomic<bool> released{false};
  // The environment could not run the callback (it is shutting down).
  bool abandoned = false;

  // Idempotent: the first release decides.
  void Release(bool abandon) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    abandoned = abandon;
    done = true;
    released.store(true, std::memory_order_release);
    // Woken while the lock is held, so the waiter cannot return (and free
    // this) before the wake-up has finished with the condition variable.
    wakeup.notify_one();
  }

  bool Released() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }

  // Emulator thread: until released; true when the run was abandoned. It
  // spins first: a callback that answers at once (and a JavaScript thread
  // that stays for the next call) is a round trip of microseconds, and a
  // sleep and wake-up would take tens of them.
  bool Wait() {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (uint32_t i = 0; !released.load(std::memory_order_acquire); i++) {
      if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
      Relax();
    }
    std::unique_lock<std::mutex> lock(mutex);
    wakeup.wait(lock, [this] { return done; });
    return abandoned;
  }
};

}  // namespace tindral
