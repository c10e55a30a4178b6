// emuStart and emuStop: runs on the calling JavaScript thread.
#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"

namespace tindral {

Napi::Value EngineWrap::EmuStart(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireOpen(env);
  RequireNotRunning(env, "Emulation is already running");
  RequireArguments(info, 2, "Expected at least 2 arguments: begin and until");
  const uint64_t begin = ToAddress(env, info[0], "begin");
  const uint64_t until = ToAddress(env, info[1], "until");
  const uint64_t timeout = ToOptional64(info, 2, 0);
  const uint32_t count = ToOptionalUint32(info, 3, 0);

  autoMapCount.exchange(0);
  PrepareRun(count);
  uc_err err = uc_emu_start(handle, begin, until, timeout, count);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Emulation failed", err);
  return info.Env().Undefined();
}

Napi::Value EngineWrap::EmuStop(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireOpen(env);
  uc_err err = uc_emu_stop(handle);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to stop emulation", err);
  return info.Env().Undefined();
}

}  // namespace tindral
