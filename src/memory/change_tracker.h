// Which guest memory changed since the engine last held the bytes of saved
// memory records (a stateSave, or a stateRestore): what lets stateRestore
// bring back only what changed. It knows, for each region of that layout,
// the record whose bytes the region held, and which 256-byte pieces of it
// have been written since, by the guest (a native write hook) or by
// memWrite: a restore after runs that store a few words copies back a few
// pieces, and visits only the words of bits that were set.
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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tindral {

class ChangeTracker {
 public:
  static constexpr uint64_t kPiece = 256;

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
  // Sets `bits` in word `word` of `written`, listing the word if it had none.
  void SetBits(size_t word, uint64_t bits) {
    uint64_t& target = written[word];
    if (target == 0) {
      if (dirtyWords.size() < dirtyWords.capacity()) {
        dirtyWords.push_back(static_cast<uint32_t>(word));
        dirtySorted = false;
      } else {
        dirtyOverflow = true;
      }
    }
    target |= bits;
  }
  // Lays out the bits for `regions` as they are now; false if too many.
  // With `sameBounds` (the regions have the bounds of the last layout) the
  // layout stays and only the words with bits set are cleared.
  bool LayOut(bool sameBounds);
  // Runs of written pieces of `region` within its words [firstWord, endWord).
  template <typename Write>
  void ForEachWrittenInWords(size_t region, size_t firstWord, size_t endWord, Write&& write) const;
  size_t Find(uint64_t address) const;  // index of the region holding `address`, or regions.size()

  struct Span {
    size_t firstWord;  // where the region's bits start in `written`
    uint64_t pieces;
  };
  std::vector<Region> regions;
  std::vector<Span> spans;
  std::vector<uint64_t> written;  // one bit per piece, by region
  // The words of `written` that have bits set, in the order they got their
  // first: restores visit these rather than every word. Its capacity is
  // reserved when the bits are laid out, so the write hook never allocates;
  // past it, `dirtyOverflow` says to visit every word.
  mutable std::vector<uint32_t> dirtyWords;
  mutable bool dirtySorted = true;
  bool dirtyOverflow = false;
  bool laidOut = false;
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
  bool sameBounds = laidOut && regions.size() == count;
  for (size_t i = 0; i < count && sameBounds; i++) {
    const Region next = regionAt(i);
    sameBounds = next.begin == regions[i].begin && next.last == regions[i].last;
  }
  regions.resize(count);
  for (size_t i = 0; i < count; i++) regions[i] = regionAt(i);
  tracking = LayOut(sameBounds);
}

template <typename Write>
void ChangeTracker::ForEachWritten(size_t region, Write&& write) const {
  const Span& span = spans[region];
  const size_t endWord = span.firstWord + static_cast<size_t>((span.pieces + 63) / 64);
  if (dirtyOverflow) {
    ForEachWrittenInWords(region, span.firstWord, endWord, write);
    return;
  }
  if (!dirtySorted) {
    std::sort(dirtyWords.begin(), dirtyWords.end());
    dirtySorted = true;
  }
  // A run of written pieces goes on from one listed word into the next only
  // where the two are neighbours: the words between listed ones are clear.
  auto at = std::lower_bound(dirtyWords.begin(), dirtyWords.end(), static_cast<uint32_t>(span.firstWord));
  while (at != dirtyWords.end() && *at < endWord) {
    auto last = at;
    while (last + 1 != dirtyWords.end() && *(last + 1) == *last + 1 && *(last + 1) < endWord) ++last;
    ForEachWrittenInWords(region, *at, static_cast<size_t>(*last) + 1, write);
    at = last + 1;
  }
}

template <typename Write>
void ChangeTracker::ForEachWrittenInWords(size_t region, size_t firstWord, size_t endWord, Write&& write) const {
  const Span& span = spans[region];
  const uint64_t size = regions[region].last - regions[region].begin + 1;
  uint64_t runStart = 0;
  uint64_t runLength = 0;
  for (size_t word = firstWord; word < endWord; word++) {
    const uint64_t bits = written[word];
    if (bits == 0 && runLength == 0) continue;
    const uint64_t firstPiece = uint64_t{word - span.firstWord} * 64;
    for (uint64_t bit = 0; bit < 64 && firstPiece + bit < span.pieces; bit++) {
      const uint64_t piece = firstPiece + bit;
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
