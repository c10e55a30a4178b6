// stateSave and stateRestore: the CPU context together with every mapped
// region and its contents.
//
// stateRestore first reads everything it needs from the state (getters and
// proxies may run script code then), converts and checks all of it, and
// changes the engine only once nothing can fail but the library itself.
// When the engine's regions are those of the state, none of them a Buffer
// mapped in place, the layout stays and only contents are brought back: a
// region the ChangeTracker vouches for (it still holds the bytes of this very
// record, whose Buffer the script has never had) gets back the pieces
// written since; any other region is compared piece by piece and gets back
// the pieces that differ. Otherwise every region is unmapped and the state's
// are mapped and written. Either way the state's bytes are what the engine
// holds afterwards, and translations are dropped wherever bytes changed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "../memory/host_memory.h"
#include "context_wrap.h"
#include "saved_region.h"
#include "state_memo.h"

namespace tindral {

namespace {

const char* const kRestoreFailed = "Failed to restore state";

using RegionList = std::unique_ptr<uc_mem_region, decltype(&uc_free)>;

RegionList ListRegions(uc_engine* engine, uint32_t& count, uc_err& err) {
  uc_mem_region* list = nullptr;
  count = 0;
  err = uc_mem_regions(engine, &list, &count);
  if (err != UC_ERR_OK) {
    list = nullptr;
    count = 0;
  }
  return RegionList(list, &uc_free);
}

Napi::Value Property(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  Check(env, napi_get_named_property(env, object, name, &value));
  return Napi::Value(env, value);
}

bool HasProperty(napi_env env, napi_value object, const char* name) {
  bool result = false;
  Check(env, napi_has_named_property(env, object, name, &result));
  return result;
}

// An own, writable, enumerable, configurable data property, created without
// running setters that a script may have put on a prototype.
void DefineOwn(napi_env env, napi_value object, const char* name, napi_value value) {
  napi_property_descriptor descriptor{};
  descriptor.utf8name = name;
  descriptor.value = value;
  descriptor.attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  Check(env, napi_define_properties(env, object, 1, &descriptor));
}

bool IsObjectLike(napi_env env, napi_value value) {
  const napi_valuetype type = TypeOf(env, value);
  return type == napi_object || type == napi_function;
}

}  // namespace

// One region of the state to restore.
struct RestoredRegion {
  uint32_t index;    // in `memory`
  uint64_t address;  // as the library lists it
  uint64_t size;
  uint32_t perms;
  napi_value data;            // the typed array of a hand-made record, or null
  const SavedRegion* saved;   // the record of stateSave it is, unedited, or null
  ByteView bytes{nullptr, 0};  // of `data`, taken once no script code can run

  uint64_t Last() const { return address + (size - 1); }
};

namespace {

using Target = RestoredRegion;

// The records of `memory` as they are read, in order; elements that are not
// objects are skipped. May run script code.
std::vector<Target> ReadRecords(napi_env env, int32_t arch, napi_value memory, StateMemo& memo) {
  uint32_t length = 0;
  Check(env, napi_get_array_length(env, memory, &length));
  std::vector<Target> targets;
  targets.reserve(length);
  for (uint32_t i = 0; i < length; i++) {
    napi_value element = nullptr;
    Check(env, napi_get_element(env, memory, i, &element));
    SavedRegion* saved = memo.Record(env, i, element);
    if (saved == nullptr) {
      saved = SavedRegion::Unedited(env, element);
      memo.RememberRecord(env, i, element, saved);
    }
    if (saved != nullptr && !saved->Edited()) {
      targets.push_back(Target{i, saved->address, saved->size, saved->perms, nullptr, saved});
      continue;
    }
    if (!IsObjectLike(env, element)) continue;
    const uint64_t address = ToAddress(env, Property(env, element, "address"), "address");
    const uint64_t size = ToLenient64(env, Property(env, element, "size"));
    const uint32_t perms = ToUint32(env, Property(env, element, "perms"));
    napi_value data = HasProperty(env, element, "data") ? static_cast<napi_value>(Property(env, element, "data")) : nullptr;
    targets.push_back(Target{i, ListedAddress(arch, address), size, perms, data, nullptr});
  }
  memo.ForgetRecordsFrom(length);
  return targets;
}

// Everything the library and the host would refuse, checked before the
// engine is changed; keeps the records that map something, sorted by
// address.
void CheckTargets(napi_env env, uc_engine* engine, std::vector<Target>& targets) {
  const uint64_t page = PageSize(engine);
  targets.erase(std::remove_if(targets.begin(), targets.end(), [](const Target& target) { return target.size == 0; }),
                targets.end());
  for (Target& target : targets) {
    if (uc_err err = MapArgumentRefusal(target.address, target.size, target.perms, page); err != UC_ERR_OK) {
      ThrowEngineError(env, kRestoreFailed, err);
    }
    if (target.saved != nullptr) {
      target.bytes = target.saved->Bytes(env);
    } else if (target.data != nullptr) {
      target.bytes = ToTypedArrayView(env, target.data);
    }
    if (target.bytes.length > target.size) {
      ThrowRangeError(env, "Cannot restore state: the data of memory[" + std::to_string(target.index) + "] (" +
                               std::to_string(target.bytes.length) + " bytes) is longer than its size (" +
                               std::to_string(target.size) + ")");
    }
  }
  const auto byAddress = [](const Target& a, const Target& b) { return a.address < b.address; };
  if (!std::is_sorted(targets.begin(), targets.end(), byAddress)) {
    std::stable_sort(targets.begin(), targets.end(), byAddress);
  }
  for (size_t i = 1; i < targets.size(); i++) {
    if (targets[i].address <= targets[i - 1].Last()) ThrowEngineError(env, kRestoreFailed, UC_ERR_MAP);
  }
  // The library aborts once an engine would hold as many regions as its
  // page has bytes.
  if (targets.size() > page - 1) ThrowEngineError(env, kRestoreFailed, UC_ERR_RESOURCE);
}

bool SameLayout(const std::vector<Target>& targets, const uc_mem_region* current, uint32_t count) {
  if (count != targets.size()) return false;
  for (uint32_t i = 0; i < count; i++) {
    if (current[i].begin != targets[i].address || current[i].end != targets[i].Last() ||
        current[i].perms != targets[i].perms) {
      return false;
    }
  }
  return true;
}

// MIPS lists memory at physical addresses, and its calls take kseg0 and
// kseg1 addresses (0x80000000 to 0xbfffffff) for other memory: a region
// that reaches there (one mapped across 0x80000000) is reached from its
// start only, in one piece.
bool ReachedInPieces(int32_t arch, const Target& target) {
  return arch != UC_ARCH_MIPS || target.Last() < 0x80000000 || target.address > 0xBFFFFFFF;
}

// Zeros to write where a record's data ends before its region does.
const uint8_t kZeros[64 * 1024] = {};

}  // namespace

void EngineWrap::WriteBack(napi_env env, const RestoredRegion& region, uint64_t offset, uint64_t length,
                           CodeRanges* rewritten) {
  const uint64_t end = offset + length;
  const uint64_t dataEnd = std::min<uint64_t>(end, region.bytes.length);
  uc_err err = UC_ERR_OK;
  if (dataEnd > offset) err = WriteInPieces(handle, region.address + offset, region.bytes.data + offset, dataEnd - offset);
  for (uint64_t at = std::max(offset, dataEnd); err == UC_ERR_OK && at < end; at += sizeof kZeros) {
    err = uc_mem_write(handle, region.address + at, kZeros, static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, end - at)));
  }
  if (err != UC_ERR_OK) ThrowEngineError(env, kRestoreFailed, err);
  // The library would go on running code translated from the bytes
  // replaced; the translations go once the CPU state is restored too.
  if (rewritten != nullptr) rewritten->emplace_back(region.address + offset, length);
}

void EngineWrap::RestoreContents(napi_env env, const RestoredRegion* regions, const uc_mem_region* current,
                                 uint32_t count, CodeRanges& rewritten) {
  autoMapCount.exchange(0);
  const bool tracked = changeTracker.Covers(handle, arch, current, count);
  // Until the restore has succeeded the regions hold no known record's
  // bytes; the written pieces stay readable.
  changeTracker.Forget();
  // Untracked regions are compared in pieces of a page: finer pieces would
  // cost a call of the library for each one that differs.
  constexpr uint64_t kComparedPiece = 4096;
  constexpr uint64_t kChunk = 64 * kComparedPiece;
  std::unique_ptr<uint8_t[]> scratch;
  for (uint32_t i = 0; i < count; i++) {
    const RestoredRegion& region = regions[i];
    if (tracked && region.saved != nullptr && !region.saved->Exposed() &&
        changeTracker.RecordOf(i) == region.saved->serial) {
      // The region held this record's bytes, and the record's Buffer is
      // unchanged: only what was written since differs. Memory that could
      // not be run from while it was written holds no translated code from
      // after the write (the write itself dropped what there was).
      const bool executable = (region.perms & UC_PROT_EXEC) != 0;
      changeTracker.ForEachWritten(i, [&](uint64_t offset, uint64_t length) {
        WriteBack(env, region, offset, length, executable ? &rewritten : nullptr);
      });
      continue;
    }
    if (!ReachedInPieces(arch, region)) {
      WriteBack(env, region, 0, region.size, &rewritten);
      continue;
    }
    // Compared piece by piece with what the record says (its data, then
    // zeros); runs of pieces that differ are written back.
    if (scratch == nullptr) scratch = std::make_unique<uint8_t[]>(kChunk);
    uint64_t runStart = 0;
    uint64_t runLength = 0;
    for (uint64_t chunk = 0; chunk < region.size; chunk += kChunk) {
      const uint64_t chunkLength = std::min(kChunk, region.size - chunk);
      uc_err err = uc_mem_read(handle, region.address + chunk, scratch.get(), static_cast<size_t>(chunkLength));
      if (err != UC_ERR_OK) ThrowEngineError(env, kRestoreFailed, err);
      for (uint64_t at = 0; at < chunkLength; at += kComparedPiece) {
        const uint64_t offset = chunk + at;
        const uint64_t length = std::min(kComparedPiece, chunkLength - at);
        const uint64_t fromData = region.bytes.length > offset ? std::min(length, region.bytes.length - offset) : 0;
        const bool differs =
            (fromData != 0 && std::memcmp(scratch.get() + at, region.bytes.data + offset, fromData) != 0) ||
            (fromData < length && std::memcmp(scratch.get() + at + fromData, kZeros, length - fromData) != 0);
        if (differs) {
          if (runLength == 0) runStart = offset;
          runLength += length;
        } else if (runLength != 0) {
          WriteBack(env, region, runStart, runLength, &rewritten);
          runLength = 0;
        }
      }
    }
    if (runLength != 0) WriteBack(env, region, runStart, runLength, &rewritten);
  }
}

void EngineWrap::ReplaceLayout(napi_env env, const RestoredRegion* regions, size_t regionCount,
                               const uc_mem_region* current, uint32_t count) {
  // From here on the engine changes; a refusal of the library stops the
  // restore where it happens.
  changeTracker.Forget();
  autoMapCount.exchange(0);
  // The restored memory holds other code than what may be cached, and the
  // Buffers of regions mapped in place are no longer used.
  translationStale = true;
  uc_err err = UC_ERR_OK;
  for (uint32_t i = 0; i < count && err == UC_ERR_OK; i++) {
    err = uc_mem_unmap(handle, current[i].begin, current[i].end - current[i].begin + 1);
  }
  mappedBuffers.ReleaseAllUnmapped(handle);
  if (err != UC_ERR_OK) ThrowEngineError(env, kRestoreFailed, err);
  codeFootprint.NoteLayoutChange();
  for (size_t i = 0; i < regionCount; i++) {
    const RestoredRegion& region = regions[i];
    err = uc_mem_map(handle, region.address, region.size, region.perms);
    if (err == UC_ERR_OK && region.bytes.length != 0) {
      err = WriteInPieces(handle, region.address, region.bytes.data, region.bytes.length);
    }
    if (err != UC_ERR_OK) ThrowEngineError(env, kRestoreFailed, err);
  }
}

Napi::Value EngineWrap::StateSave(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  mappedBuffers.UnmapDetached(env, handle);

  // Everything the engine is asked for comes first; the objects are built
  // afterwards, so that script code (setters on prototypes) cannot run while
  // the engine is still in use.
  uc_context* context = nullptr;
  uc_err err = uc_context_alloc(handle, &context);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to allocate context", err);
  uc_context_save(handle, context);
  Napi::Value contextObject = NewContextObject(env, context);

  struct Region {
    uint64_t address;
    uint64_t size;
    uint32_t perms;
    napi_value data;
    bool readable;
  };
  std::vector<Region> regions;
  uint32_t count = 0;
  RegionList list = ListRegions(handle, count, err);
  const bool listed = err == UC_ERR_OK;
  regions.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    const uc_mem_region& listedRegion = list.get()[i];
    // A device's region has no contents to copy (reading it would call the
    // device): it is left out, and restores leave it alone.
    if (!devices.Empty() && devices.Overlaps(listedRegion.begin, listedRegion.end)) continue;
    Region region{listedRegion.begin, listedRegion.end - listedRegion.begin + 1, listedRegion.perms, nullptr, true};
    // A region larger than a Buffer cannot be saved; one the host has no
    // memory for is an error rather than the runtime's abort; and the
    // library copies at most 2 GiB at once.
    if (region.size > LargestBuffer()) {
      ThrowRangeError(env, "Cannot save a region larger than " + std::to_string(LargestBuffer()) +
                               " bytes (buffer.constants.MAX_LENGTH)");
    }
    void* bytes = nullptr;
    region.data = NewCopyBuffer(env, static_cast<size_t>(region.size), &bytes);
    if (region.data == nullptr) ThrowEngineError(env, "Failed to save memory", UC_ERR_NOMEM);
    if (ReadInPieces(handle, region.address, bytes, region.size) != UC_ERR_OK) {
      std::memset(bytes, 0, static_cast<size_t>(region.size));
      std::fprintf(stderr,
                   "[tindral-unicorn] StateSave: uc_mem_read failed for region 0x%llx+0x%llx "
                   "\xE2\x80\x94 attaching zeroed buffer\n",
                   static_cast<unsigned long long>(region.address),
                   static_cast<unsigned long long>(region.size));
      region.readable = false;
    }
    regions.push_back(region);
  }

  Napi::Object state = Napi::Object::New(env);
  DefineOwn(env, state, "context", contextObject);
  if (!listed) {
    changeTracker.Forget();
    return state;
  }
  const SavedRegion::Inspection inspection = SavedRegion::NewInspection(env);
  std::vector<ChangeTracker::Region> baseline;
  baseline.reserve(regions.size());
  Napi::Array memory = Napi::Array::New(env, regions.size());
  for (size_t i = 0; i < regions.size(); i++) {
    const Region& region = regions[i];
    napi_value record = SavedRegion::New(env, inspection, region.address, region.size, region.perms,
                                         region.data, region.readable);
    DefineOwn(env, memory, std::to_string(i).c_str(), record);
    // An unreadable region's record holds zeros, not the region's bytes.
    const uint64_t serial = region.readable ? SavedRegion::Unedited(env, record)->serial : 0;
    baseline.push_back({region.address, region.address + (region.size - 1), region.perms, serial});
  }
  DefineOwn(env, state, "memory", memory);

  // From now on the engine's regions hold the bytes of these records, unless
  // a Buffer mapped in place (which the script changes at will) is among them.
  if (mappedBuffers.Empty()) {
    changeTracker.Start(handle, arch, baseline.size(), [&baseline](size_t i) { return baseline[i]; });
  } else {
    changeTracker.Forget();
  }
  return state;
}

Napi::Value EngineWrap::StateRestore(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (info.Length() < 1 || !IsObjectLike(env, info[0])) ThrowTypeError(env, "Expected state object");
  napi_value state = info[0];

  // Every read of the state may run script code, which could close the
  // engine or start a run: all of them come first, then the guard again.
  // (A `memory` that is there but undefined is refused, one that is absent
  // is no memory; a `context` of undefined or null is none.)
  std::vector<Target> read;
  napi_value memory = Property(env, state, "memory");
  if (TypeOf(env, memory) != napi_undefined || HasProperty(env, state, "memory")) {
    read = ReadRecords(env, arch, memory, stateMemo);
  }
  napi_value contextValue = Property(env, state, "context");
  const napi_valuetype contextType = TypeOf(env, contextValue);
  if (contextType == napi_undefined || contextType == napi_null) contextValue = nullptr;
  Require(env, guards::kStateRestore);

  // No script code runs from here on.
  std::vector<Target>& targets = read;
  CheckTargets(env, handle, targets);
  uc_context* context = nullptr;
  if (contextValue != nullptr) {
    ContextWrap* wrap = stateMemo.Context(env, contextValue);
    if (wrap == nullptr) {
      context = ContextOf(env, contextValue);  // throws for objects of no UnicornContext
      wrap = ContextWrap::FromValue(env, contextValue);
      stateMemo.RememberContext(env, contextValue, wrap);
    }
    if (wrap != nullptr) context = wrap->ContextFor(arch, mode, serial);
  }
  uint32_t count = 0;
  uc_err err = UC_ERR_OK;
  RegionList listed = ListRegions(handle, count, err);
  if (err != UC_ERR_OK) ThrowEngineError(env, kRestoreFailed, err);
  // Devices stay as they are: the regions a restore deals with are the others.
  const uc_mem_region* current = listed.get();
  std::vector<uc_mem_region> withoutDevices;
  if (!devices.Empty()) {
    for (const Target& target : targets) {
      if (devices.Overlaps(target.address, target.Last())) ThrowEngineError(env, kRestoreFailed, UC_ERR_MAP);
    }
    for (uint32_t i = 0; i < count; i++) {
      if (!devices.Overlaps(current[i].begin, current[i].end)) withoutDevices.push_back(current[i]);
    }
    current = withoutDevices.data();
    count = static_cast<uint32_t>(withoutDevices.size());
  }

  CodeRanges rewritten;
  if (mappedBuffers.Empty() && SameLayout(targets, current, count)) {
    RestoreContents(env, targets.data(), current, count, rewritten);
  } else {
    for (const Target& target : targets) {
      // A region the host cannot back would break the engine's memory.
      if (!HostCanBack(target.size)) ThrowEngineError(env, kRestoreFailed, UC_ERR_NOMEM);
    }
    ReplaceLayout(env, targets.data(), targets.size(), current, count);
  }
  if (context != nullptr) {
    err = uc_context_restore(handle, context);
    if (err != UC_ERR_OK) ThrowEngineError(env, kRestoreFailed, err);
  }
  // Dropping a translation looks its address up through the CPU's page
  // tables, and the page walker writes accessed bits into them: only with
  // paging off does it leave the restored memory alone. Otherwise every
  // translation goes before the next run.
  if (!rewritten.empty()) {
    if (ChangeTracker::TranslatesNoAddresses(handle, arch)) {
      for (const auto& [address, length] : rewritten) InvalidateCode(address, length);
    } else {
      translationStale = true;
    }
  }

  // The engine holds the state's bytes now: a baseline for the next restore.
  changeTracker.EnsureHookForRestore(handle, arch);
  changeTracker.Start(handle, arch, targets.size(), [&targets](size_t i) {
    const Target& target = targets[i];
    return ChangeTracker::Region{target.address, target.Last(), target.perms,
                                 target.saved != nullptr ? target.saved->serial : 0};
  });
  return info.Env().Undefined();
}

}  // namespace tindral
