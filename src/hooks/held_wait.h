// Callbacks that hold the guest: what the emulator thread hands to the
// JavaScript thread for one such call, what it gets back, and what it waits
// on meanwhile. The wait is shared by the waiting trampoline, the queued call
// and the run controller, which lets the guest go when the run is abandoned
// (the environment is shutting down and the call will never be delivered,
// or is being delivered right now).
#pragma once

#include <unicorn/unicorn.h>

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

struct HeldWait {
  HeldArgs args;
  HeldResult result;  // written by the JavaScript thread before it releases
  std::mutex mutex;
  std::condition_variable wakeup;
  bool done = false;
  // The environment could not run the callback (it is shutting down).
  bool abandoned = false;

  // Idempotent: the first release decides.
  void Release(bool abandon) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    abandoned = abandon;
    done = true;
    // Woken while the lock is held, so the waiter cannot return (and free
    // this) before the wake-up has finished with the condition variable.
    wakeup.notify_one();
  }

  bool Released() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }

  // Emulator thread: until released; true when the run was abandoned.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    wakeup.wait(lock, [this] { return done; });
    return abandoned;
  }
};

}  // namespace tindral
