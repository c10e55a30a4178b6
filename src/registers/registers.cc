// Single and batch register access. A register crosses as a Number (1, 2 or
// 4 bytes), an unsigned BigInt (8 bytes) or a Buffer of its width (wider).
#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"

#include <cstring>

namespace tindral {

namespace {

// Large enough for every value the library reads or writes for one
// identifier, records such as MSR and descriptor tables included.
struct RegisterImage {
  alignas(16) uint8_t bytes[64] = {};
};

uint64_t LowBits(const RegisterImage& image) {
  uint64_t value = 0;
  std::memcpy(&value, image.bytes, sizeof value);
  return value;
}

uint64_t Masked(uint64_t value, size_t width) {
  switch (width) {
    case 1: return value & 0xFFu;
    case 2: return value & 0xFFFFu;
    case 4: return value & 0xFFFFFFFFu;
    default: return value;
  }
}

napi_value ToJsValue(napi_env env, const RegisterImage& image, size_t width) {
  napi_value result = nullptr;
  if (width > 8) {
    Check(env, napi_create_buffer_copy(env, width, image.bytes, nullptr, &result));
  } else if (width == 8) {
    Check(env, napi_create_bigint_uint64(env, LowBits(image), &result));
  } else {
    Check(env, napi_create_double(env, static_cast<double>(Masked(LowBits(image), width)), &result));
  }
  return result;
}

// Fills `image` from a Buffer, BigInt or Number; false for any other type.
bool FromJsValue(napi_env env, napi_value value, size_t width, RegisterImage& image) {
  uint64_t bits = 0;
  switch (TypeOf(env, value)) {
    case napi_bigint: {
      bool lossless = false;
      Check(env, napi_get_value_bigint_uint64(env, value, &bits, &lossless));
      break;
    }
    case napi_number: {
      int64_t number = 0;
      Check(env, napi_get_value_int64(env, value, &number));
      bits = static_cast<uint64_t>(number);
      break;
    }
    case napi_object: {
      if (!IsBuffer(env, value)) return false;
      const ByteView view = ToTypedArrayView(env, value);
      size_t n = width < view.length ? width : view.length;
      if (n > sizeof image.bytes) n = sizeof image.bytes;
      if (n != 0) std::memcpy(image.bytes, view.data, n);
      return true;
    }
    default:
      return false;
  }
  bits = Masked(bits, width);
  std::memcpy(image.bytes, &bits, sizeof bits);
  return true;
}

}  // namespace

Napi::Value EngineWrap::RegRead(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 1, "Expected 1 argument: regId");
  const int32_t regId = ToInt32(env, info[0]);
  const size_t width = RegisterWidth(regId);

  RegisterImage image;
  uc_err err = uc_reg_read(handle, regId, image.bytes);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to read register", err);
  return Napi::Value(env, ToJsValue(env, image, width));
}

Napi::Value EngineWrap::RegWrite(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 2, "Expected 2 arguments: regId, value");
  const int32_t regId = ToInt32(env, info[0]);
  const size_t width = RegisterWidth(regId);

  RegisterImage image;
  if (!FromJsValue(env, info[1], width, image)) {
    ThrowTypeError(env, "value must be a Buffer, BigInt, or Number");
  }
  uc_err err = uc_reg_write(handle, regId, image.bytes);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to write register", err);
  return info.Env().Undefined();
}

Napi::Value EngineWrap::RegReadBatch(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (info.Length() < 1 || !info[0].IsArray()) {
    ThrowTypeError(env, "Expected 1 argument: array of regIds");
  }
  napi_value ids = info[0];
  uint32_t count = 0;
  Check(env, napi_get_array_length(env, ids, &count));
  napi_value result = nullptr;
  Check(env, napi_create_array_with_length(env, count, &result));

  for (uint32_t i = 0; i < count; i++) {
    napi_value element = nullptr;
    Check(env, napi_get_element(env, ids, i, &element));
    const int32_t regId = ToInt32(env, element);
    const size_t width = RegisterWidth(regId);
    // Reading the element may have run a script getter.
    Require(env, guards::kRegRead);

    RegisterImage image;
    uc_err err = uc_reg_read(handle, regId, image.bytes);
    if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to read register in batch", err);
    Check(env, napi_set_element(env, result, i, ToJsValue(env, image, width)));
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

  for (uint32_t i = 0; i < idCount; i++) {
    napi_value element = nullptr;
    Check(env, napi_get_element(env, ids, i, &element));
    const int32_t regId = ToInt32(env, element);
    const size_t width = RegisterWidth(regId);

    napi_value value = nullptr;
    Check(env, napi_get_element(env, values, i, &value));
    RegisterImage image;
    if (!FromJsValue(env, value, width, image)) {
      ThrowTypeError(env, "All values must be Buffer, BigInt, or Number");
    }
    // Reading the elements may have run script getters.
    Require(env, guards::kRegWrite);
    uc_err err = uc_reg_write(handle, regId, image.bytes);
    if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to write register in batch", err);
  }
  return info.Env().Undefined();
}

}  // namespace tindral
