/*
 * Builds the script-visible records of a save and tracks what scripts do to them. New wraps a
 * native SavedRegion in a plain object and tags it; the accessors, Inspect and Unedited later get
 * back to it through RegionBehind, which checks that tag before it unwraps. Setters keep assigned
 * values beside the original ones and set a bit for each, and a getter that hands out the original
 * Buffer sets `exposed`. Restores read these two marks to decide whether the native fields, and
 * the bytes seen at construction, still hold.
 */
#include "saved_region.h"

#include <atomic>
#include <vector>

#include "../engine/errors.h"

namespace tindral {

// Marks the record objects of stateSave.
const napi_type_tag SavedRegion::kTypeTag = {0x51c0ab7e93d24f18ULL, 0x8e26f4a1c07b3d95ULL};

namespace {

// Shared by the whole process, hence atomic. The first record gets 0 + 1 = 1, which leaves 0 for
// the callers that mark a region as holding no known record.
std::atomic<uint64_t> savedSerials{0};

const char* const kIllegalInvocation = "Illegal invocation";

}  // namespace

// The persistent reference keeps the Buffer alive as long as the record, so the view in `bytes`
// can be used without asking the runtime again until the Buffer is exposed.
SavedRegion::SavedRegion(uint64_t address, uint64_t size, uint32_t perms, napi_value buffer, napi_env env)
    : serial(savedSerials.fetch_add(1) + 1), address(address), size(size), perms(perms),
      data(Napi::Persistent(Napi::Value(env, buffer))), bytes(ToTypedArrayView(env, buffer)) {}

// The result holds plain handles, so it must not outlive the handle scope of the call that made
// it.
SavedRegion::Inspection SavedRegion::NewInspection(napi_env env) {
  // Symbol.for('nodejs.util.inspect.custom'), through the global Symbol: a
  // script may have replaced it, and then records show their accessors.
  napi_value key = nullptr;
  try {
    Napi::Object symbolClass = Napi::Env(env).Global().Get("Symbol").As<Napi::Object>();
    key = symbolClass.Get("for").As<Napi::Function>().Call(
        symbolClass, {Napi::String::New(env, "nodejs.util.inspect.custom")});
  } catch (const Napi::Error&) {
    key = nullptr;
  }
  // A replaced Symbol.for may also return something else without throwing; a null key makes New
  // leave the inspect function out.
  if (key == nullptr || TypeOf(env, key) != napi_symbol) key = nullptr;
  return Inspection{key, Napi::Function::New<&Inspect>(env, "inspect")};
}

napi_value SavedRegion::New(napi_env env, const Inspection& inspection, uint64_t address, uint64_t size,
                            uint32_t perms, napi_value buffer, bool readable) {
  Napi::Object record = Napi::Object::New(env);
  auto* region = new SavedRegion(address, size, perms, buffer, env);
  napi_status status = napi_wrap(
      env, record, region, [](napi_env, void* native, void*) { delete static_cast<SavedRegion*>(native); },
      nullptr, nullptr);
  // The finalizer owns the region only once the wrap has succeeded; before that it has to be
  // deleted here.
  if (status != napi_ok) {
    delete region;
    ThrowFailedCall(env);
  }
  Check(env, napi_type_tag_object(env, record, &kTypeTag));

  // Enumerable, not configurable: they can be assigned (through the setter)
  // but neither deleted nor redefined behind the record's back.
  using D = Napi::PropertyDescriptor;
  const napi_property_attributes listed = napi_enumerable;
  std::vector<D> properties = {
      D::Accessor<&Get<kAddress>, &Set<kAddress>>("address", listed),
      D::Accessor<&Get<kSize>, &Set<kSize>>("size", listed),
      D::Accessor<&Get<kPerms>, &Set<kPerms>>("perms", listed),
      D::Accessor<&Get<kData>, &Set<kData>>("data", listed),
  };
  record.DefineProperties(properties);
  // This is an ordinary data property: changing or deleting it does not make the record edited.
  if (!readable) {
    record.DefineProperty(D::Value(
        "error", Napi::String::New(env, "uc_mem_read failed: region data may be unreadable (MMIO or guard page)"),
        napi_default_jsproperty));
  }
  if (inspection.key != nullptr) {
    record.DefineProperty(
        D::Value(Napi::Name(env, inspection.key), Napi::Value(env, inspection.function), napi_configurable));
  }
  return record;
}

namespace {

// The SavedRegion behind `value`, if it is a record of stateSave. Values of
// other types are looked at no further (the tag check would convert them).
SavedRegion* RegionBehind(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  bool tagged = false;
  void* native = nullptr;
  // The order matters: the cast below is valid only for an object that carries the tag. Failures
  // give null, not an exception.
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_object ||
      napi_check_object_type_tag(env, value, &SavedRegion::kTypeTag, &tagged) != napi_ok || !tagged ||
      napi_unwrap(env, value, &native) != napi_ok) {
    return nullptr;
  }
  return static_cast<SavedRegion*>(native);
}

}  // namespace

SavedRegion* SavedRegion::Unedited(napi_env env, napi_value value) {
  SavedRegion* region = RegionBehind(env, value);
  return region != nullptr && !region->Edited() ? region : nullptr;
}

SavedRegion* SavedRegion::RecordOf(const Napi::CallbackInfo& info) {
  SavedRegion* region = RegionBehind(info.Env(), info.This());
  if (region == nullptr) ThrowTypeError(info.Env(), kIllegalInvocation);
  return region;
}

napi_value SavedRegion::Value(napi_env env, Field field) {
  // An assigned field wins over the native one. With `perms` (field 2) assigned, bit 1 << 2 = 4 is
  // set and element 2 of the array is returned. An assigned `data` is returned here too, before
  // the Buffer could count as exposed.
  if ((assignedFields & (1u << field)) != 0) {
    napi_value value = nullptr;
    Check(env, napi_get_element(env, assigned.Value(), field, &value));
    return value;
  }
  switch (field) {
    case kAddress: return Napi::BigInt::New(env, address);
    case kSize: return Napi::Number::New(env, static_cast<double>(size));
    case kPerms: return Napi::Number::New(env, perms);
    default:
      // From here on the script holds the Buffer.
      exposed = true;
      return data.Value();
  }
}

template <SavedRegion::Field F>
Napi::Value SavedRegion::Get(const Napi::CallbackInfo& info) {
  return Napi::Value(info.Env(), RecordOf(info)->Value(info.Env(), F));
}

template <SavedRegion::Field F>
void SavedRegion::Set(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  SavedRegion* region = RecordOf(info);
  if (region->assigned.IsEmpty()) region->assigned = Napi::Persistent(Napi::Value(Napi::Array::New(env, kFields)));
  // The value is stored unconverted, and its bit is set only after the store has succeeded.
  // Assigning an equal value still counts as an edit.
  Check(env, napi_set_element(env, region->assigned.Value(), F, info[0]));
  region->assignedFields |= 1u << F;
}

Napi::Value SavedRegion::Inspect(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  SavedRegion* region = RecordOf(info);
  Napi::Object shown = Napi::Object::New(env);
  const char* const names[kFields] = {"address", "size", "perms", "data"};
  // Showing a record reads `data` like its getter does, so it exposes the Buffer unless `data` was
  // assigned.
  for (int field = 0; field < kFields; field++) {
    shown.DefineProperty(Napi::PropertyDescriptor::Value(
        names[field], Napi::Value(env, region->Value(env, static_cast<Field>(field))), napi_default_jsproperty));
  }
  Napi::Object self = info.This().As<Napi::Object>();
  if (self.HasOwnProperty("error")) {
    shown.DefineProperty(Napi::PropertyDescriptor::Value("error", self.Get("error"), napi_default_jsproperty));
  }
  return shown;
}

}  // namespace tindral
