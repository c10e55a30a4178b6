// Single and batch register access. A register crosses as a Number (1, 2 or
// 4 bytes), an unsigned BigInt (8 bytes), a Buffer of its width (wider), or
// as the record the library keeps for it (register_access.h). MSR and
// CP_REG take a selector after the value: regRead(id, selector),
// regWrite(id, value, selector); the batches take an array of selectors.
#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "register_access.h"

#include <cstring>
#include <optional>
#include <vector>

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

// A batch's element count, as napi_get_array_length or a typed array's length.
uint32_t CountOf(size_t length) {
  return length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
}

// Up to this many elements a batch keeps its identifiers and values on the stack.
constexpr uint32_t kSmallBatch = 64;

// A batch's scratch of `count` elements of T: on the stack for small batches.
template <typename T>
class BatchScratch {
 public:
  explicit BatchScratch(uint32_t count) {
    if (count > kSmallBatch) {
      large_.resize(count);
      data_ = large_.data();
    }
  }
  BatchScratch(const BatchScratch&) = delete;
  BatchScratch& operator=(const BatchScratch&) = delete;
  T& operator[](uint32_t i) { return data_[i]; }
  T* data() { return data_; }

 private:
  T small_[kSmallBatch];
  T* data_ = small_;
  std::vector<T> large_;
};

// A batch's results, appended as they are read: on the stack for small
// batches, and for larger ones growing with what was read (an array's length
// alone, which a sparse array makes any size, allocates nothing).
class BatchResults {
 public:
  BatchResults() = default;
  BatchResults(const BatchResults&) = delete;
  BatchResults& operator=(const BatchResults&) = delete;
  void Push(napi_value value) {
    if (count_ < kSmallBatch) {
      small_[count_++] = value;
      return;
    }
    if (large_.empty()) large_.assign(small_, small_ + kSmallBatch);
    large_.push_back(value);
    count_++;
  }
  napi_value* data() { return large_.empty() ? small_ : large_.data(); }

 private:
  napi_value small_[kSmallBatch];
  uint32_t count_ = 0;
  std::vector<napi_value> large_;
};

// The identifiers of a batch: an array, read element by element (getters
// may run), or a typed array of 8-, 16- or 32-bit integers, copied at once
// (so that nothing a getter does later, such as detaching its buffer,
// reaches them).
class BatchIds {
 public:
  // False when `value` is neither.
  bool From(napi_env env, napi_value value) {
    bool isArray = false;
    Check(env, napi_is_array(env, value, &isArray));
    if (isArray) {
      array_ = value;
      Check(env, napi_get_array_length(env, value, &count_));
      return true;
    }
    napi_typedarray_type type = napi_int8_array;
    size_t length = 0;
    void* data = nullptr;
    if (!IsTypedArray(env, value)) return false;
    Check(env, napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr));
    count_ = CountOf(length);
    switch (type) {
      case napi_int8_array: Copy(static_cast<const int8_t*>(data)); return true;
      case napi_uint8_array:
      case napi_uint8_clamped_array: Copy(static_cast<const uint8_t*>(data)); return true;
      case napi_int16_array: Copy(static_cast<const int16_t*>(data)); return true;
      case napi_uint16_array: Copy(static_cast<const uint16_t*>(data)); return true;
      case napi_int32_array: Copy(static_cast<const int32_t*>(data)); return true;
      case napi_uint32_array: Copy(static_cast<const uint32_t*>(data)); return true;
      default: return false;
    }
  }
  uint32_t Count() const { return count_; }
  // Element `i` as an identifier: a Number of an array (a failed Node-API
  // call for anything else), or the typed array's element taken as 32 bits.
  int32_t At(napi_env env, uint32_t i) {
    if (array_ == nullptr) return (*copied_)[i];
    napi_value element = nullptr;
    Check(env, napi_get_element(env, array_, i, &element));
    return ToInt32(env, element);
  }
  // Reading an element may run script code.
  bool MayRunScript() const { return array_ != nullptr; }

 private:
  template <typename T>
  void Copy(const T* elements) {
    copied_.emplace(count_);
    for (uint32_t i = 0; i < count_; i++) (*copied_)[i] = static_cast<int32_t>(elements[i]);
  }
  napi_value array_ = nullptr;
  uint32_t count_ = 0;
  std::optional<BatchScratch<int32_t>> copied_;
};

// The values of regWriteBatch: an array of values as regWrite takes them,
// or a BigInt64Array or BigUint64Array (copied at once), whose elements
// write as BigInts do.
class BatchInputs {
 public:
  bool From(napi_env env, napi_value value) {
    bool isArray = false;
    Check(env, napi_is_array(env, value, &isArray));
    if (isArray) {
      array_ = value;
      Check(env, napi_get_array_length(env, value, &count_));
      return true;
    }
    if (!IsTypedArray(env, value)) return false;
    napi_typedarray_type type = napi_int8_array;
    size_t length = 0;
    void* data = nullptr;
    Check(env, napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr));
    if (type != napi_bigint64_array && type != napi_biguint64_array) return false;
    count_ = CountOf(length);
    copied_.emplace(count_);
    if (count_ != 0) std::memcpy(copied_->data(), data, size_t{count_} * sizeof(uint64_t));
    return true;
  }
  uint32_t Count() const { return count_; }
  bool MayRunScript() const { return array_ != nullptr; }
  // Element `i` converted for register `kind`; false for a value of the
  // wrong type (the caller's TypeError). May run script code (getters).
  bool ToImage(napi_env env, const RegisterKind& kind, uint32_t i, RegisterImage& image) {
    if (array_ == nullptr) {
      BitsToImage(env, kind, (*copied_)[i], image);
      return true;
    }
    napi_value value = nullptr;
    Check(env, napi_get_element(env, array_, i, &value));
    return ValueToImage(env, kind, value, image);
  }

 private:
  napi_value array_ = nullptr;
  uint32_t count_ = 0;
  std::optional<BatchScratch<uint64_t>> copied_;
};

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
  BatchIds ids;
  if (info.Length() < 1 || !ids.From(env, info[0])) ThrowTypeError(env, "Expected 1 argument: array of regIds");
  napi_value selectors = BatchSelectors(env, info, 1);
  const uint32_t count = ids.Count();
  BatchResults values;

  for (uint32_t i = 0; i < count; i++) {
    const RegisterKind kind = Describe(ids.At(env, i));
    RegisterImage image;
    if (kind.NeedsSelector()) SelectorToImage(env, kind, BatchSelector(env, selectors, kind, i), image);
    // Reading the elements may have run script getters.
    if (ids.MayRunScript() || kind.NeedsSelector()) Require(env, guards::kRegRead);

    uc_err err = uc_reg_read(handle, kind.id, image.bytes);
    if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to read register in batch", err);
    values.Push(ImageToValue(env, kind, image));
  }
  return Napi::Value(env, NewArrayOf(env, values.data(), count));
}

Napi::Value EngineWrap::RegWriteBatch(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  BatchIds ids;
  BatchInputs values;
  if (info.Length() < 2 || !ids.From(env, info[0]) || !values.From(env, info[1])) {
    ThrowTypeError(env, "Expected 2 arguments: array of regIds, array of values");
  }
  const uint32_t count = ids.Count();
  if (count != values.Count()) {
    ThrowTypeError(env, "regIds and values arrays must have the same length");
  }
  napi_value selectors = BatchSelectors(env, info, 2);

  for (uint32_t i = 0; i < count; i++) {
    const RegisterKind kind = Describe(ids.At(env, i));
    RegisterImage image;
    if (!values.ToImage(env, kind, i, image)) {
      ThrowTypeError(env, "All values must be Buffer, BigInt, or Number");
    }
    if (kind.NeedsSelector()) SelectorToImage(env, kind, BatchSelector(env, selectors, kind, i), image);
    // Reading the elements may have run script getters.
    if (ids.MayRunScript() || values.MayRunScript() || kind.record != RegisterRecord::kNone) {
      Require(env, guards::kRegWrite);
    }
    const std::string refusal = RefuseRegisterWrite(handle, arch, mode, kind, image);
    if (!refusal.empty()) ThrowRefusal(env, refusal);
    uc_err err = uc_reg_write(handle, kind.id, image.bytes);
    if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to write register in batch", err);
  }
  return info.Env().Undefined();
}

}  // namespace tindral
