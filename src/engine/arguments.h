// The named conversions from JavaScript arguments to native integers, and the
// byte view of a Buffer argument. Each conversion exists once; methods call
// them in the order their checks are documented.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>

namespace tindral {

// Throws TypeError `text` when fewer than `minimum` arguments were passed
// (an explicit undefined counts as passed).
void RequireArguments(const Napi::CallbackInfo& info, size_t minimum, const char* text);

// Whether argument `index` was passed and is not undefined (optional
// trailing arguments).
bool IsGiven(const Napi::CallbackInfo& info, size_t index);

// BigInt modulo 2^64, or a Number through the signed 64-bit conversion taken
// as unsigned; anything else is TypeError "<name> must be a BigInt or Number".
uint64_t ToAddress(napi_env env, napi_value value, const char* name);

// The same conversion without the error: false for anything but a BigInt or
// Number.
bool TryNumberOrBigInt(napi_env env, napi_value value, uint64_t& bits);

// BigInt modulo 2^64; anything else through napi_get_value_int64, so a value
// that is not a Number is a failed Node-API call.
uint64_t ToLenient64(napi_env env, napi_value value);

// Absent or undefined give `fallback`; a BigInt or Number converts as an
// address; values of other types are ignored and give `fallback`.
uint64_t ToOptional64(const Napi::CallbackInfo& info, size_t index, uint64_t fallback);
uint64_t ToOptional64(napi_env env, napi_value value, uint64_t fallback);

// napi_get_value_int32 / napi_get_value_uint32: a non-Number is a failed
// Node-API call.
int32_t ToInt32(napi_env env, napi_value value);
uint32_t ToUint32(napi_env env, napi_value value);

// Absent, undefined or not a Number gives `fallback`.
uint32_t ToOptionalUint32(const Napi::CallbackInfo& info, size_t index, uint32_t fallback);

// The bytes of a typed-array view: data pointer and byte length.
struct ByteView {
  uint8_t* data;
  size_t length;
};

// Byte view of a typed array (a failed Node-API call for anything else).
ByteView ToTypedArrayView(napi_env env, napi_value value);

// A value accepted by napi_is_buffer, else TypeError "data must be a Buffer";
// then its typed-array view.
ByteView ToBufferView(napi_env env, napi_value value);

// The bytes of any view: a Buffer or other typed array, or a DataView; else
// TypeError `text`.
ByteView ToAnyView(napi_env env, napi_value value, const char* text);
// The same without the error: false for anything but a view.
bool TryAnyView(napi_env env, napi_value value, ByteView& view);

napi_valuetype TypeOf(napi_env env, napi_value value);
bool IsBuffer(napi_env env, napi_value value);
bool IsArrayBuffer(napi_env env, napi_value value);  // a plain one: false for a SharedArrayBuffer
bool IsTypedArray(napi_env env, napi_value value);

}  // namespace tindral
