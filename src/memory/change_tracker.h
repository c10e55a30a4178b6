// Which guest memory changed since the engine last held the bytes of saved
// memory records (a stateSave, or a stateRestore): what lets stateRestore
// bring back only what changed. It knows, for each region of that layout,
// the record whose bytes the region held, and which 4 KiB pieces of it have
// been written since, by the guest (a native write hook) or by memWrite.
//
// Only what is seen exactly is tracked. Guest stores are seen by the write
// hook, which the library calls for every store before it is made, also in
// blocks translated before the hook existed (see EnsureHook). The hook must be the first of
// the engine's write hooks: once a stop is asked for (emuStop, a time limit,
// a hook), the library skips every write hook after the one it has called
// for a store, and still makes the store. So it is added before the first
// write hook of the script and kept until the engine is closed. The
// addresses the hook sees are guest addresses; only on x86 with paging and
// SVM off (checked when a baseline is taken and again at the restore) are
// they the addresses of the region list, and only there does the library
// write no guest memory without calling the hook. Elsewhere nothing is
// tracked and every restore compares. A layout change (map, unmap, protect,
// a Buffer mapped in place) ends the baseline.
//
// Threads: the hook runs on the thread that runs the guest and only sets
// bits; everything else runs on the JavaScript thread while no guest code
// executes (the engine's guards), after a happens-before edge with the run.
#pragma once

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tindral {

class ChangeTracker {
 public:
  static constexpr uint64_t kPiece = 4096;

  // A region of the baseline, as the library lists it, and the serial of the
  // saved record whose bytes it held (0 for none known).
  struct Region {
    uint64_t begin;
    uint64_t last;  // inclusive
    uint32_t perms;
    uint64_t record;
  };

  // Whether runs of an engine of `arch` in its current CPU state write guest
  // memory only at addresses of the region list, each through the write hook.
  static bool StoresSeenExactly(uc_engine* engine, int32_t arch);
  // Whether the CPU translates no guest addresses (x86 with paging off): no
  // page walk, and so no page-table write, comes of looking one up.
  static bool TranslatesNoAddresses(uc_engine* engine, int32_t arch);

  // Adds the write hook if the engine's architecture is tracked and it is
  // not there yet; only while no run is in progress. Translations cached
  // before stay: the library calls write hooks from them too (it makes every
  // store through its store helper), while code it translates with a write
  // hook in place runs slower (its loads leave the fast path), so dropping
  // them would only cost the runs. Returns whether the hook is there.
  bool EnsureHook(uc_engine* engine, int32_t arch);

  // The hook as stateRestore wants it: from the engine's second restore on.
  // Code translated while a write hook exists runs slower, and by then the
  // code a restore loop runs has mostly been translated; restores before it
  // compare instead. Returns whether the hook is there.
  bool EnsureHookForRestore(uc_engine* engine, int32_t arch) {
    if (!hooked && ++restoresWithoutHook < 2) return false;
    return EnsureHook(engine, arch);
  }

  // The engine's `count` regions, `regionAt(i)` in address order, hold the
  // bytes of the records they name and nothing has been written since.
  // Without the hook, or for a CPU state whose stores are not seen exactly,
  // there is no baseline.
  template <typename RegionAt>
  void Start(uc_engine* engine, int32_t arch, size_t count, RegionAt&& regionAt);
  // Memory was mapped, unmapped or protected: no baseline any more.
  void Forget() { tracking = false; }

  // [address, address + length) was written through the library
  // (addresses as listed).
  void NoteWrite(uint64_t address, uint64_t length) {
    if (tracking) Mark(address, length);
  }

  // Whether the baseline still stands for the engine's regions `current`,
  // as uc_mem_regions lists them, and the CPU's stores are still seen
  // exactly. Then RecordOf and ForEachWritten answer for each region, also
  // after Forget (until the next Start).
  bool Covers(uc_engine* engine, int32_t arch, const uc_mem_region* current, uint32_t count) const;
  uint64_t RecordOf(size_t region) const { return regions[region].record; }

  // Calls `write(offset, length)` for each run of written pieces of
  // `region`, in address order (the last piece may be shorter).
  template <typename Write>
  void ForEachWritten(size_t region, Write&& write) const;

 private:
  static void OnWrite(uc_engine* engine, uc_mem_type type, uint64_t address, int size, int64_t value,
                      void* tracker);
  void Mark(uint64_t address, uint64_t length);
  // Lays out the bits for `regions` as they are now; false if too many.
  bool LayOut();
  size_t Find(uint64_t address) const;  // index of the region holding `address`, or regions.size()

  struct Span {
    size_t firstWord;  // where the region's bits start in `written`
    uint64_t pieces;
  };
  std::vector<Region> regions;
  std::vector<Span> spans;
  std::vector<uint64_t> written;  // one bit per piece, by region
  // Last region a store hit: stores come in runs to the same region.
  mutable size_t lastHit = 0;
  bool tracking = false;
  bool hooked = false;
  uint32_t restoresWithoutHook = 0;
  uc_hook hook = 0;
};

template <typename RegionAt>
void ChangeTracker::Start(uc_engine* engine, int32_t arch, size_t count, RegionAt&& regionAt) {
  tracking = false;
  if (!hooked || !StoresSeenExactly(engine, arch)) return;
  regions.resize(count);
  for (size_t i = 0; i < count; i++) regions[i] = regionAt(i);
  tracking = LayOut();
}

template <typename Write>
void ChangeTracker::ForEachWritten(size_t region, Write&& write) const {
  const Span& span = spans[region];
  const uint64_t size = regions[region].last - regions[region].begin + 1;
  uint64_t runStart = 0;
  uint64_t runLength = 0;
  for (uint64_t word = 0; word * 64 < span.pieces; word++) {
    uint64_t bits = written[span.firstWord + word];
    if (bits == 0 && runLength == 0) continue;
    for (uint64_t bit = 0; bit < 64 && word * 64 + bit < span.pieces; bit++) {
      const uint64_t piece = word * 64 + bit;
      if ((bits >> bit) & 1) {
        if (runLength == 0) runStart = piece;
        runLength++;
      } else if (runLength != 0) {
        write(runStart * kPiece, runLength * kPiece);
        runLength = 0;
      }
      if ((bits >> bit) == 0 && runLength == 0) break;
    }
  }
  if (runLength != 0) {
    const uint64_t offset = runStart * kPiece;
    write(offset, size - offset < runLength * kPiece ? size - offset : runLength * kPiece);
  }
}

}  // namespace tindral
