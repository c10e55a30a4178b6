// Where guest memory may hold translated code: every range that could be run
// from at the end of a run or of a cached-block request (the only times the
// library translates). Ranges are only ever added: code translated from a
// region stays cached after the region is unmapped or made unexecutable.
// memWrite drops the translations of what it wrote only where this says
// there may be some; dropping them costs more than the write itself, and
// most writes are to data.
//
// Why that is enough: the library translates only bytes it can fetch, from
// regions that grant UC_PROT_EXEC (memory-mapped devices are run from
// without caching), and while a run or request is under way no region is
// unmapped or has its protection changed (those methods need the engine
// idle), so every region run from is still listed, executable, at its end.
//
// Taking the regions in costs a copy of the region list; it is done only
// after the layout may have grown executable memory: a map or a change of
// protection by the module (NoteLayoutChange), or a run that mapped memory
// itself (the invalid-memory hooks). Memory-mapped devices need no note.
//
// JavaScript thread only, while the engine is idle.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <vector>

namespace tindral {

class CodeFootprint {
 public:
  // After a run or request: takes in the executable regions of `engine` as
  // it is now, if the layout may have changed since they were last taken
  // in or `mapped` (the run mapped memory).
  void TakeIn(uc_engine* engine, bool mapped);
  // Memory was mapped or had its protection changed.
  void NoteLayoutChange() { layoutChanged_ = true; }

  // Whether [address, address + length), addresses as the library lists
  // them, overlaps a range that may hold translated code.
  bool Touches(uint64_t address, uint64_t length) const {
    if (length == 0) return false;
    const uint64_t last = address + (length - 1) < address ? UINT64_MAX : address + (length - 1);
    for (const Range& range : ranges_) {
      if (range.first <= last && address <= range.last) return true;
    }
    return false;
  }

 private:
  struct Range {
    uint64_t first;
    uint64_t last;  // inclusive
  };
  void Add(uint64_t first, uint64_t last);
  // Sorted, disjoint and not adjacent.
  std::vector<Range> ranges_;
  bool layoutChanged_ = true;
};

}  // namespace tindral
