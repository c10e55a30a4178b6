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
// Hooks whose callbacks hold the guest (held_call.h).
void onInterruptHook(uc_engine* uc, uint32_t intno, void* userData);
void onCodeHookHeld(uc_engine* uc, uint64_t address, uint32_t size, void* userData);
void onBlockHookHeld(uc_engine* uc, uint64_t address, uint32_t size, void* userData);
void onMemoryHookHeld(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                      void* userData);
bool onInvalidMemoryHookHeld(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                             void* userData);
void onSyscallHook(uc_engine* uc, void* userData);
uint32_t onPortInHook(uc_engine* uc, uint32_t port, int size, void* userData);
void onPortOutHook(uc_engine* uc, uint32_t port, int size, uint32_t value, void* userData);
int onCpuidHook(uc_engine* uc, void* userData);
uint32_t onSystemRegisterHook(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cpRegister, void* userData);
bool onInvalidInstructionHook(uc_engine* uc, void* userData);
uint64_t onDeviceRead(uc_engine* uc, uint64_t offset, unsigned size, void* userData);
void onDeviceWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* userData);

}  // namespace tindral
