// Single and batch register access. A register crosses as a Number (1, 2 or
// 4 bytes), an unsigned BigInt (8 bytes), a Buffer of its width (wider), or
// as the record the library keeps for it (register_access.h). MSR and
// CP_REG take a selector after the value: regRead(id, selector),
// regWrite(id, value, selector); the batches take an array of selectors.
#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "register_access.h"

namespace tindral {

namespace {


// The optional array of selectors of a batch at `index`, or null.
napi_value BatchSelectors(napi_env env, const Napi::CallbackInfo& info, size_t index) {
  if (!IsGiven(info, index)) return nullptr;
  if (!info[index].IsArray()) ThrowTypeError(env, "selectors must be an array");
  return info[index];
}

// Element `index` of `selectors` for a register that needs one.
napi_value BatchSelector(napi_env env, napi_value selectors, const RegisterKind& kind, uint32_t index) {
  napi_value selector = nullptr;
  if (selectors != nullptr) Check(env, napi_get_element(env, selectors, index, &selector));
  if (selector == nullptr || TypeOf(env, selector) == napi_undefined) {
    throw Napi::TypeError::New(env, MissingBatchSelectorText(kind, index));
  }
  return selector;
}

void ThrowRefusal(napi_env env, const std::string& refusal) {
  throw Napi::Error::New(env, refusal);
}

}  // namespace

Napi::Value EngineWrap::RegRead(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 1, "Expected 1 argument: regId");
  const RegisterKind kind = Describe(ToInt32(env, info[0]));

  RegisterImage image;
  ReadArgumentsToImage(info, kind, image);
  if (kind.NeedsSelector()) {
    // A selector object's getters may have run script code.
    Require(env, guards::kRegRead);
  }
  uc_err err = uc_reg_read(handle, kind.id, image.bytes);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to read register", err);
  return Napi::Value(env, ImageToValue(env, kind, image));
}

Napi::Value EngineWrap::RegWrite(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 2, "Expected 2 arguments: regId, value");
  const RegisterKind kind = Describe(ToInt32(env, info[0]));

  RegisterImage image;
  WriteArgumentsToImage(info, kind, image);
  if (kind.record != RegisterRecord::kNone) {
    // Getters of a record or selector object may have run script code.
    Require(env, guards::kRegWrite);
  }
  const std::string refusal = RefuseRegisterWrite(handle, arch, mode, kind, image);
  if (!refusal.empty()) ThrowRefusal(env, refusal);
  uc_err err = uc_reg_write(handle, kind.id, image.bytes);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to write register", err);
  return info.Env().Undefined();
}

Napi::Value EngineWrap::RegReadBatch(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (info.Length() < 1 || !info[0].IsArray()) {
    ThrowTypeError(env, "Expected 1 argument: array of regIds");
  }
  napi_value ids = info[0];
  napi_value selectors = BatchSelectors(env, info, 1);
  uint32_t count = 0;
  Check(env, napi_get_array_length(env, ids, &count));
  napi_value result = nullptr;
  Check(env, napi_create_array_with_length(env, count, &result));

  for (uint32_t i = 0; i < count; i++) {
    napi_value element = nullptr;
    Check(env, napi_get_element(env, ids, i, &element));
    const RegisterKind kind = Describe(ToInt32(env, element));
    RegisterImage image;
    if (kind.NeedsSelector()) SelectorToImage(env, kind, BatchSelector(env, selectors, kind, i), image);
    // Reading the elements may have run script getters.
    Require(env, guards::kRegRead);

    uc_err err = uc_reg_read(handle, kind.id, image.bytes);
    if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to read register in batch", err);
    Check(env, napi_set_element(env, result, i, ImageToValue(env, kind, image)));
  }
  return Napi::Value(env, result);
}

Napi::Value EngineWrap::RegWriteBatch(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (info.Length() < 2 || !info[0].IsArray() || !info[1].IsArray()) {
    ThrowTypeError(env, "Expected 2 arguments: array of regIds, array of values");
  }
  napi_value ids = info[0];
  napi_value values = info[1];
  uint32_t idCount = 0;
  uint32_t valueCount = 0;
  Check(env, napi_get_array_length(env, ids, &idCount));
  Check(env, napi_get_array_length(env, values, &valueCount));
  if (idCount != valueCount) {
    ThrowTypeError(env, "regIds and values arrays must have the same length");
  }
  napi_value selectors = BatchSelectors(env, info, 2);

  for (uint32_t i = 0; i < idCount; i++) {
    napi_value element = nullptr;
    Check(env, napi_get_element(env, ids, i, &element));
    const RegisterKind kind = Describe(ToInt32(env, element));

    napi_value value = nullptr;
    Check(env, napi_get_element(env, values, i, &value));
    RegisterImage image;
    if (!ValueToImage(env, kind, value, image)) {
      ThrowTypeError(env, "All values must be Buffer, BigInt, or Number");
    }
    if (kind.NeedsSelector()) SelectorToImage(env, kind, BatchSelector(env, selectors, kind, i), image);
    // Reading the elements may have run script getters.
    Require(env, guards::kRegWrite);
    const std::string refusal = RefuseRegisterWrite(handle, arch, mode, kind, image);
    if (!refusal.empty()) ThrowRefusal(env, refusal);
    uc_err err = uc_reg_write(handle, kind.id, image.bytes);
    if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to write register in batch", err);
  }
  return info.Env().Undefined();
}

}  // namespace tindral
