// The native functions registered with the library for each class of hook
// type. They run on the emulator thread, never throw, and call JavaScript
// only where the emulator thread is the JavaScript thread (callbacks run
// inline during emuStart); otherwise they queue events for the JavaScript
// thread (delivery.h) or, for callbacks that hold the guest, post the call
// and wait for it.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace tindral {

void onCodeHook(uc_engine* uc, uint64_t address, uint32_t size, void* userData);
void onBlockHook(uc_engine* uc, uint64_t address, uint32_t size, void* userData);
void onMemoryHook(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                  void* userData);
bool onInvalidMemoryHook(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                         int64_t value, void* userData);
void onInterruptHook(uc_engine* uc, uint32_t intno, void* userData);
void onInstructionHook(uc_engine* uc, void* userData);

}  // namespace tindral
