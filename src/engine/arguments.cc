/*
 * Turns Node-API values into native integers and byte views, keeping no state between calls.
 * Strict conversions hand the Node-API status to Check, while tolerant ones test it themselves and
 * answer with false or a fallback. TryNumberOrBigInt sits under ToAddress, ToLenient64 and
 * ToOptional64, which differ in what they do once it returns false. The views point into the
 * JavaScript object's own memory, so they are good only while that memory stays alive and
 * attached.
 */
#include "arguments.h"

#include "errors.h"

#include <string>

namespace tindral {

namespace {

// Node-API reports a typed array's length in elements, and the views need bytes: a Float64Array of
// 3 elements gives 3 * 8 = 24.
size_t ElementSize(napi_typedarray_type type) {
  switch (type) {
    case napi_int8_array:
    case napi_uint8_array:
    case napi_uint8_clamped_array:
      return 1;
    case napi_int16_array:
    case napi_uint16_array:
      return 2;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array:
      return 4;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array:
      return 8;
  }
  // An element type not named above counts as one byte, so the computed length cannot exceed the
  // array's real one.
  return 1;
}

// The cast keeps the two's complement bits: -1 becomes 0xFFFFFFFFFFFFFFFF.
uint64_t NumberBits(napi_env env, napi_value value) {
  int64_t result = 0;
  Check(env, napi_get_value_int64(env, value, &result));
  return static_cast<uint64_t>(result);
}

}  // namespace

napi_valuetype TypeOf(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  Check(env, napi_typeof(env, value, &type));
  return type;
}

bool IsBuffer(napi_env env, napi_value value) {
  bool result = false;
  Check(env, napi_is_buffer(env, value, &result));
  return result;
}

bool IsArrayBuffer(napi_env env, napi_value value) {
  bool result = false;
  Check(env, napi_is_arraybuffer(env, value, &result));
  return result;
}

bool IsTypedArray(napi_env env, napi_value value) {
  bool result = false;
  Check(env, napi_is_typedarray(env, value, &result));
  return result;
}

void RequireArguments(const Napi::CallbackInfo& info, size_t minimum, const char* text) {
  if (info.Length() < minimum) ThrowTypeError(info.Env(), text);
}

bool IsGiven(const Napi::CallbackInfo& info, size_t index) {
  // An explicit null counts as given, since its type is napi_null.
  return index < info.Length() && TypeOf(info.Env(), info[index]) != napi_undefined;
}

// Callers use `bits` only after true. The BigInt 2^64 + 5 gives 5, and -1n sets all 64 bits.
bool TryNumberOrBigInt(napi_env env, napi_value value, uint64_t& bits) {
  // Asked as a Number first: a failed conversion is as cheap as napi_typeof,
  // and throws nothing.
  int64_t number = 0;
  if (napi_get_value_int64(env, value, &number) == napi_ok) {
    bits = static_cast<uint64_t>(number);
    return true;
  }
  bool lossless = false;  // modulo 2^64 is the documented conversion
  return napi_get_value_bigint_uint64(env, value, &bits, &lossless) == napi_ok;
}

uint64_t ToAddress(napi_env env, napi_value value, const char* name) {
  uint64_t bits = 0;
  if (TryNumberOrBigInt(env, value, bits)) return bits;
  // The message is built only after both conversions have failed, so a valid address costs no
  // string.
  std::string message(name);
  message += " must be a BigInt or Number";
  throw Napi::TypeError::New(env, message);
}

uint64_t ToLenient64(napi_env env, napi_value value) {
  uint64_t bits = 0;
  if (TryNumberOrBigInt(env, value, bits)) return bits;
  // The Number conversion's own failure is the error.
  return NumberBits(env, value);
}

uint64_t ToOptional64(const Napi::CallbackInfo& info, size_t index, uint64_t fallback) {
  if (index >= info.Length()) return fallback;
  return ToOptional64(info.Env(), info[index], fallback);
}

uint64_t ToOptional64(napi_env env, napi_value value, uint64_t fallback) {
  uint64_t bits = 0;
  // Zero converts like any other number and does not select the fallback; null does, as neither
  // conversion takes it.
  return TryNumberOrBigInt(env, value, bits) ? bits : fallback;
}

int32_t ToInt32(napi_env env, napi_value value) {
  int32_t result = 0;
  // A Number beyond 32 bits keeps its low 32 bits: 4294967301 gives 5.
  Check(env, napi_get_value_int32(env, value, &result));
  return result;
}

uint32_t ToUint32(napi_env env, napi_value value) {
  uint32_t result = 0;
  Check(env, napi_get_value_uint32(env, value, &result));
  return result;
}

uint32_t ToOptionalUint32(const Napi::CallbackInfo& info, size_t index, uint32_t fallback) {
  if (index >= info.Length()) return fallback;
  // A failed conversion (anything but a Number) throws nothing.
  uint32_t result = 0;
  return napi_get_value_uint32(info.Env(), info[index], &result) == napi_ok ? result : fallback;
}

ByteView ToTypedArrayView(napi_env env, napi_value value) {
  napi_typedarray_type type = napi_uint8_array;
  size_t length = 0;
  void* data = nullptr;
  // The data pointer already includes the view's byte offset, so the offset and the ArrayBuffer
  // are not asked for.
  Check(env, napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr));
  return ByteView{static_cast<uint8_t*>(data), length * ElementSize(type)};
}

bool TryAnyView(napi_env env, napi_value value, ByteView& view) {
  // A typed array first: one call for the common case.
  napi_typedarray_type type = napi_uint8_array;
  size_t length = 0;
  void* data = nullptr;
  if (napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr) == napi_ok) {
    view = ByteView{static_cast<uint8_t*>(data), length * ElementSize(type)};
    return true;
  }
  bool isDataView = false;
  Check(env, napi_is_dataview(env, value, &isDataView));
  if (!isDataView) return false;
  // A DataView's length is already in bytes and needs no ElementSize.
  Check(env, napi_get_dataview_info(env, value, &length, &data, nullptr, nullptr));
  view = ByteView{static_cast<uint8_t*>(data), length};
  return true;
}

ByteView ToAnyView(napi_env env, napi_value value, const char* text) {
  ByteView view{nullptr, 0};
  if (!TryAnyView(env, value, view)) ThrowTypeError(env, text);
  return view;
}

ByteView ToBufferView(napi_env env, napi_value value) {
  // Tested first so that a wrong argument gets this TypeError rather than the failed call in
  // ToTypedArrayView.
  if (!IsBuffer(env, value)) ThrowTypeError(env, "data must be a Buffer");
  return ToTypedArrayView(env, value);
}

}  // namespace tindral
