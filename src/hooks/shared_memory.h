// Shared memory that hooks write natively during runs (trace rings, coverage
// maps): SharedArrayBuffers only, whose memory can neither be detached nor
// taken away while the guest runs, and which other threads may read.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>

namespace tindral {

// The SharedArrayBuffer that `value` is or a TypedArray over it views;
// throws TypeError `notShared` for plain (detachable) ArrayBuffers, views
// over them, and everything else.
napi_value SharedBufferOf(napi_env env, napi_value value, const char* notShared);

// A Uint8Array over all of the SharedArrayBuffer `shared`, checked natively
// to be a typed array over a buffer that cannot be detached; its bytes in
// `base` and `length`. Referencing it keeps the memory alive.
napi_value WholeView(napi_env env, napi_value shared, uint8_t*& base, size_t& length, const char* notShared);

}  // namespace tindral
