// The memory-mapped devices of an engine (mmioMap): the records of their
// callbacks, which the library holds as plain pointers and which therefore
// stay until the engine is closed, and where the devices are, so that
// snapshots leave them alone (reading a device's region calls the device).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tindral {

struct HookEntry;

class Devices {
 public:
  Devices();
  ~Devices();
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  // A device over [begin, last] (addresses as the library lists them).
  void Add(std::unique_ptr<HookEntry> read, std::unique_ptr<HookEntry> write, uint64_t begin, uint64_t last);
  // [begin, last] was unmapped: whatever of a device lay there is gone.
  void Unmapped(uint64_t begin, uint64_t last);
  bool Overlaps(uint64_t begin, uint64_t last) const;
  bool Empty() const { return ranges.empty(); }
  bool Any() const { return !entries.empty(); }
  // Close and teardown: no callback is called from now on; the records go
  // with Clear, once the library's engine is closed.
  void DeactivateAll();
  void Clear();

 private:
  std::vector<std::unique_ptr<HookEntry>> entries;
  std::map<uint64_t, uint64_t> ranges;  // begin -> inclusive end
};

}  // namespace tindral
