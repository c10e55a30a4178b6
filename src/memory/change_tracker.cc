#include "change_tracker.h"

#include <algorithm>

namespace tindral {

namespace {

constexpr uint64_t kPagingEnabled = uint64_t{1} << 31;  // CR0.PG
constexpr uint64_t kSvmEnabled = uint64_t{1} << 12;     // EFER.SVME
constexpr uint32_t kEfer = 0xC0000080;

// More pieces than this (64 GiB of regions, far more than the Buffers of a
// state could hold) are not tracked: the bits alone would take 32 MiB.
constexpr uint64_t kMostPieces = uint64_t{1} << 28;

// Words listed as having bits set, at most (each covers 16 KiB): past this
// many a restore visits every word, which costs little beside the copying.
constexpr size_t kListedWords = 1024;

}  // namespace

bool ChangeTracker::TranslatesNoAddresses(uc_engine* engine, int32_t arch) {
  uint64_t cr0 = 0;
  return arch == UC_ARCH_X86 && uc_reg_read(engine, UC_X86_REG_CR0, &cr0) == UC_ERR_OK && (cr0 & kPagingEnabled) == 0;
}

bool ChangeTracker::StoresSeenExactly(uc_engine* engine, int32_t arch) {
  // x86 with paging off writes where the region list says (linear addresses
  // are physical); the page walker's accessed and dirty bits, and SVM's
  // VMCB, are the library's stores the hook does not see. Other
  // architectures have such stores without any mode to rule them out (ARM64
  // DC ZVA, PowerPC dcbz, the exception frames of ARM's M profile, s390x
  // storage instructions), or addresses that are not those of the list.
  if (arch != UC_ARCH_X86) return false;
  uint64_t cr0 = 0;
  uc_x86_msr efer{kEfer, 0};
  if (uc_reg_read(engine, UC_X86_REG_CR0, &cr0) != UC_ERR_OK || uc_reg_read(engine, UC_X86_REG_MSR, &efer) != UC_ERR_OK) {
    return false;
  }
  return (cr0 & kPagingEnabled) == 0 && (efer.value & kSvmEnabled) == 0;
}

bool ChangeTracker::EnsureHook(uc_engine* engine, int32_t arch) {
  if (hooked || arch != UC_ARCH_X86) return hooked;
  uc_hook added = 0;
  if (uc_hook_add(engine, &added, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&OnWrite), this, 1, 0) != UC_ERR_OK) {
    return false;
  }
  hook = added;
  hooked = true;
  return true;
}

bool ChangeTracker::LayOut(bool sameBounds) {
  if (sameBounds) {
    if (dirtyOverflow) {
      std::fill(written.begin(), written.end(), 0);
    } else {
      for (const uint32_t word : dirtyWords) written[word] = 0;
    }
  } else {
    laidOut = false;
    uint64_t pieces = 0;
    size_t words = 0;
    spans.resize(regions.size());
    for (size_t i = 0; i < regions.size(); i++) {
      const uint64_t count = (regions[i].last - regions[i].begin) / kPiece + 1;
      pieces += count;
      if (pieces > kMostPieces) return false;
      spans[i] = Span{words, count};
      words += static_cast<size_t>((count + 63) / 64);
    }
    written.assign(words, 0);
    dirtyWords.reserve(std::min(words, kListedWords));
    laidOut = true;
  }
  dirtyWords.clear();
  dirtySorted = true;
  dirtyOverflow = false;
  lastHit = 0;
  return true;
}

bool ChangeTracker::Covers(uc_engine* engine, int32_t arch, const uc_mem_region* current, uint32_t count) const {
  if (!tracking || count != regions.size()) return false;
  for (uint32_t i = 0; i < count; i++) {
    if (current[i].begin != regions[i].begin || current[i].end != regions[i].last ||
        current[i].perms != regions[i].perms) {
      return false;
    }
  }
  return StoresSeenExactly(engine, arch);
}

size_t ChangeTracker::Find(uint64_t address) const {
  if (lastHit < regions.size() && regions[lastHit].begin <= address && address <= regions[lastHit].last) {
    return lastHit;
  }
  // The first region that ends at or after `address`.
  auto found = std::lower_bound(regions.begin(), regions.end(), address,
                                [](const Region& region, uint64_t value) { return region.last < value; });
  if (found == regions.end() || found->begin > address) return regions.size();
  lastHit = static_cast<size_t>(found - regions.begin());
  return lastHit;
}

void ChangeTracker::Mark(uint64_t address, uint64_t length) {
  if (length == 0) return;
  const uint64_t last = address + (length - 1) < address ? UINT64_MAX : address + (length - 1);
  while (true) {
    size_t index = Find(address);
    if (index == regions.size()) {
      // Not in a region (such a store faults): go on with the next region
      // the range reaches, if any.
      auto next = std::upper_bound(regions.begin(), regions.end(), address,
                                   [](uint64_t value, const Region& region) { return value < region.begin; });
      if (next == regions.end() || next->begin > last) return;
      index = static_cast<size_t>(next - regions.begin());
      address = next->begin;
    }
    const Region& region = regions[index];
    const uint64_t end = std::min(last, region.last);
    const uint64_t first = (address - region.begin) / kPiece;
    const uint64_t final = (end - region.begin) / kPiece;
    const size_t base = spans[index].firstWord;
    // A word at a time: the pieces of [first, final] that fall in it.
    for (uint64_t piece = first; piece <= final;) {
      const uint64_t word = piece / 64;
      const uint64_t lastInWord = std::min(final, word * 64 + 63);
      const uint64_t count = lastInWord - piece + 1;
      const uint64_t bits = (count == 64 ? ~uint64_t{0} : ((uint64_t{1} << count) - 1)) << (piece % 64);
      SetBits(base + static_cast<size_t>(word), bits);
      piece = lastInWord + 1;
    }
    if (end == last || region.last == UINT64_MAX) return;
    address = region.last + 1;
  }
}

void ChangeTracker::OnWrite(uc_engine* /*engine*/, uc_mem_type /*type*/, uint64_t address, int size,
                            int64_t /*value*/, void* tracker) {
  auto* self = static_cast<ChangeTracker*>(tracker);
  if (self->tracking) self->Mark(address, size > 0 ? static_cast<uint64_t>(size) : 1);
}

}  // namespace tindral
