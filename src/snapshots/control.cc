// query, ctlWrite and ctlRead: the library's generic property interfaces.
#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"

namespace tindral {

namespace {

// Control words whose argument list is exactly one 32-bit integer (writes)
// or one pointer to a 32-bit integer (reads), or none at all; every other
// word would make the library read or write past what is passed.
bool IsAllowedRead(uint32_t word) {
  switch (word) {
    case UC_CTL_READ(UC_CTL_UC_MODE, 1):
    case UC_CTL_READ(UC_CTL_UC_PAGE_SIZE, 1):
    case UC_CTL_READ(UC_CTL_UC_ARCH, 1):
    case UC_CTL_READ(UC_CTL_CPU_MODEL, 1):
      return true;
    default:
      return false;
  }
}

bool IsAllowedWrite(uint32_t word) {
  switch (word) {
    case UC_CTL_WRITE(UC_CTL_UC_PAGE_SIZE, 1):
    case UC_CTL_WRITE(UC_CTL_UC_USE_EXITS, 1):
    case UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1):
    case UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0):
      return true;
    default:
      return false;
  }
}

// The page size is a power of two the library turns into a page of twice
// that size (ARM is the only architecture that takes it). 1, and values from
// 2^26 up, make it abort or crash inside its translator; 0 leaves the page
// size as it is.
constexpr uint32_t kLargestPageSizeValue = 1u << 25;

bool IsSafeWrite(uint32_t word, int32_t value) {
  if (word != UC_CTL_WRITE(UC_CTL_UC_PAGE_SIZE, 1)) return true;
  const uint32_t size = static_cast<uint32_t>(value);
  if (size == 0) return true;
  const bool powerOfTwo = (size & (size - 1)) == 0;
  return powerOfTwo && size >= 2 && size <= kLargestPageSizeValue;
}

}  // namespace

Napi::Value EngineWrap::Query(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 1, "Expected 1 argument: queryType");
  const int32_t type = ToInt32(env, info[0]);

  size_t result = 0;
  if (type == UC_QUERY_TIMEOUT) {
    // Time limits are kept by the module, not by the library (watchdog.h).
    return Napi::Number::New(env, control.LastStop().kind == StopKind::TimeLimit ? 1 : 0);
  }
  uc_err err = uc_query(handle, static_cast<uc_query_type>(type), &result);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Query failed", err);
  return Napi::Number::New(env, static_cast<double>(result));
}

Napi::Value EngineWrap::CtlWrite(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 2, "Expected 2 arguments: ctlType, value");
  const int32_t word = ToInt32(env, info[0]);
  const int32_t value = ToInt32(env, info[1]);

  if (!IsAllowedWrite(static_cast<uint32_t>(word)) || !IsSafeWrite(static_cast<uint32_t>(word), value)) {
    ThrowEngineError(env, "Control write failed", UC_ERR_ARG);
  }
  uc_err err = uc_ctl(handle, static_cast<uc_control_type>(word), value);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Control write failed", err);
  // Options such as the use of exits are compiled into translated blocks.
  translationStale = true;
  return info.Env().Undefined();
}

Napi::Value EngineWrap::CtlRead(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 1, "Expected 1 argument: ctlType");
  const int32_t word = ToInt32(env, info[0]);

  if (!IsAllowedRead(static_cast<uint32_t>(word))) {
    ThrowEngineError(env, "Control read failed", UC_ERR_ARG);
  }
  int32_t result = 0;
  uc_err err = uc_ctl(handle, static_cast<uc_control_type>(word), &result);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Control read failed", err);
  return Napi::Number::New(env, result);
}

}  // namespace tindral
