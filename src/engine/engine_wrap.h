// EngineWrap: the native object behind every JavaScript `Unicorn`. It owns one
// Unicorn engine and everything registered on it. The class is defined here;
// its methods live in the folder of the subsystem they belong to.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "../memory/mapped_buffers.h"

namespace tindral {

class EngineWrap : public Napi::ObjectWrap<EngineWrap> {
 public:
  static const napi_type_tag kTypeTag;
  static Napi::Function DefineClass(Napi::Env env);

  explicit EngineWrap(const Napi::CallbackInfo& info);
  ~EngineWrap() override;

  // Emulation run control (src/emulation).
  Napi::Value EmuStart(const Napi::CallbackInfo& info);
  Napi::Value EmuStop(const Napi::CallbackInfo& info);

  // Guest memory (src/memory).
  Napi::Value MemMap(const Napi::CallbackInfo& info);
  Napi::Value MemMapPtr(const Napi::CallbackInfo& info);
  Napi::Value MemUnmap(const Napi::CallbackInfo& info);
  Napi::Value MemProtect(const Napi::CallbackInfo& info);
  Napi::Value MemRead(const Napi::CallbackInfo& info);
  Napi::Value MemWrite(const Napi::CallbackInfo& info);
  Napi::Value MemRegions(const Napi::CallbackInfo& info);

  // Registers (src/registers).
  Napi::Value RegRead(const Napi::CallbackInfo& info);
  Napi::Value RegWrite(const Napi::CallbackInfo& info);
  Napi::Value RegReadBatch(const Napi::CallbackInfo& info);
  Napi::Value RegWriteBatch(const Napi::CallbackInfo& info);

  // Lifecycle and accessors (src/engine).
  Napi::Value Close(const Napi::CallbackInfo& info);
  Napi::Value GetArch(const Napi::CallbackInfo& info);
  Napi::Value GetMode(const Napi::CallbackInfo& info);
  Napi::Value GetHandle(const Napi::CallbackInfo& info);
  Napi::Value GetPageSize(const Napi::CallbackInfo& info);

  // Byte width of a register of this engine's architecture and mode.
  size_t RegisterWidth(int32_t regId) const;

  // Engine state. Declaration order is teardown order reversed.
  uc_engine* handle = nullptr;
  int32_t arch = UC_ARCH_X86;
  int32_t mode = UC_MODE_64;
  bool closed = false;
  // An asynchronous run is pending, or JavaScript is running inside a
  // synchronous one: the running guards refuse.
  std::atomic<bool> running{false};
  std::mutex mutex;
  std::atomic<int32_t> autoMapCount{0};
  std::atomic<uint64_t> traceSequence{0};
  MappedBuffers mappedBuffers;

 private:
  // Guards, in the order every method applies them.
  void RequireOpen(napi_env env) const;
  void RequireNotRunning(napi_env env, const char* text) const;

  // Drops cached translations when the next run would otherwise miss a
  // change of its hooks or its instruction count.
  void PrepareRun(uint64_t count);
  void RemoveCachedBlocks();

  // Deletes every hook and trace hook (close and teardown).
  void ReleaseAllHooks();

  bool translationStale = false;
  bool lastRunCounted = false;
};

}  // namespace tindral
