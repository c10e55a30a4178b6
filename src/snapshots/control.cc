// query, ctlWrite and ctlRead: the library's generic property interfaces.
// uc_ctl takes its arguments through C varargs whose form only the control
// word implies; the module passes on exactly the words whose form it knows,
// each with a JavaScript form of its arguments and result.
#include <cstdio>
#include <string>
#include <vector>

#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "../memory/host_memory.h"

namespace tindral {

namespace {

// Control words whose argument list is exactly one 32-bit integer (writes)
// or one pointer to a 32-bit integer (reads), or none at all.
bool IsAllowedRead(uint32_t word) {
  switch (word) {
    case UC_CTL_READ(UC_CTL_UC_MODE, 1):
    case UC_CTL_READ(UC_CTL_UC_PAGE_SIZE, 1):
    case UC_CTL_READ(UC_CTL_UC_ARCH, 1):
    case UC_CTL_READ(UC_CTL_CPU_MODEL, 1):
      return true;
    default:
      return false;
  }
}

bool IsAllowedWrite(uint32_t word) {
  switch (word) {
    case UC_CTL_WRITE(UC_CTL_UC_PAGE_SIZE, 1):
    case UC_CTL_WRITE(UC_CTL_UC_USE_EXITS, 1):
    case UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1):
    case UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0):
      return true;
    default:
      return false;
  }
}

// The words with other argument forms (uc_ctl_* of unicorn.h).
constexpr uint32_t kReadTimeout = UC_CTL_READ(UC_CTL_UC_TIMEOUT, 1);        // uint64_t*
constexpr uint32_t kReadExitCount = UC_CTL_READ(UC_CTL_UC_EXITS_CNT, 1);    // size_t*
constexpr uint32_t kReadExits = UC_CTL_READ(UC_CTL_UC_EXITS, 2);            // uint64_t*, size_t
constexpr uint32_t kWriteExits = UC_CTL_WRITE(UC_CTL_UC_EXITS, 2);          // uint64_t*, size_t
constexpr uint32_t kRemoveCache = UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2);  // uint64_t, uint64_t
constexpr uint32_t kRequestCache = UC_CTL_READ_WRITE(UC_CTL_TB_REQUEST_CACHE, 2);  // uint64_t, uc_tb*

// The page size is a power of two the library turns into a page of twice
// that size (ARM is the only architecture that takes it). 1, and values from
// 2^26 up, make it abort or crash inside its translator; 0 leaves the page
// size as it is.
constexpr uint32_t kLargestPageSizeValue = 1u << 25;

bool IsSafeWrite(uint32_t word, int32_t value) {
  if (word != UC_CTL_WRITE(UC_CTL_UC_PAGE_SIZE, 1)) return true;
  const uint32_t size = static_cast<uint32_t>(value);
  if (size == 0) return true;
  const bool powerOfTwo = (size & (size - 1)) == 0;
  return powerOfTwo && size >= 2 && size <= kLargestPageSizeValue;
}

[[noreturn]] void RefuseWord(napi_env env, const char* method, uint32_t word) {
  char text[128];
  std::snprintf(text, sizeof text, "%s refuses control word 0x%08x: this module does not know its arguments", method,
                word);
  throw Napi::Error::New(env, text);
}

// Where the library's translator may stop fetching at the latest while it
// builds the block at `address` (`end`, modulo 2^64), or false where no
// request is safe. Found by requesting blocks of long runs of plain
// instructions near the end of mapped memory: the x86 translator goes on
// for up to a page less 32 bytes plus one instruction (at most 15 bytes,
// and a look at a 16th); the others stop at the end of the page (Thumb,
// M68K and S390X code can still read an instruction that starts before
// it). TriCore's crashes on every request.
bool FetchWindow(int32_t arch, uint64_t address, uint64_t pageSize, uint64_t& end) {
  const uint64_t toPageEnd = pageSize - (address & (pageSize - 1));
  auto atLeast = [&](uint64_t bytes) { return address + (toPageEnd > bytes ? toPageEnd : bytes); };
  switch (arch) {
    case UC_ARCH_X86: end = address + 4080; return true;
    case UC_ARCH_M68K: end = atLeast(32); return true;
    case UC_ARCH_S390X: end = atLeast(6); return true;
    case UC_ARCH_ARM:
    case UC_ARCH_ARM64:
    case UC_ARCH_MIPS:
    case UC_ARCH_PPC:
    case UC_ARCH_SPARC:
    case UC_ARCH_RISCV:
      end = atLeast(4);
      return true;
    default:
      return false;
  }
}

napi_value BigIntOf(napi_env env, uint64_t value) {
  napi_value result = nullptr;
  Check(env, napi_create_bigint_uint64(env, value, &result));
  return result;
}

}  // namespace

Napi::Value EngineWrap::Query(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 1, "Expected 1 argument: queryType");
  const int32_t type = ToInt32(env, info[0]);

  size_t result = 0;
  if (type == UC_QUERY_TIMEOUT) {
    // Time limits are kept by the module, not by the library (watchdog.h).
    return Napi::Number::New(env, control.LastStop().kind == StopKind::TimeLimit ? 1 : 0);
  }
  uc_err err = uc_query(handle, static_cast<uc_query_type>(type), &result);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Query failed", err);
  return Napi::Number::New(env, static_cast<double>(result));
}

Napi::Value EngineWrap::CtlWrite(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 2, "Expected 2 arguments: ctlType, value");
  const uint32_t word = static_cast<uint32_t>(ToInt32(env, info[0]));

  uc_err err = UC_ERR_OK;
  if (word == kWriteExits) {
    // An array of addresses, all converted before the library is asked.
    if (!info[1].IsArray()) ThrowTypeError(env, "exits must be an array of addresses");
    napi_value list = info[1];
    uint32_t length = 0;
    Check(env, napi_get_array_length(env, list, &length));
    std::vector<uint64_t> exits(length);
    for (uint32_t i = 0; i < length; i++) {
      napi_value element = nullptr;
      Check(env, napi_get_element(env, list, i, &element));
      exits[i] = ToAddress(env, element, "exit");
    }
    // Reading the elements may have run script getters.
    Require(env, guards::kCtlWrite);
    err = uc_ctl(handle, static_cast<uc_control_type>(word), exits.data(), static_cast<size_t>(exits.size()));
  } else if (word == kRemoveCache) {
    RequireArguments(info, 3, "Expected 3 arguments: ctlType, begin, end");
    const uint64_t begin = ToAddress(env, info[1], "begin");
    const uint64_t end = ToAddress(env, info[2], "end");
    err = uc_ctl(handle, static_cast<uc_control_type>(word), begin, end);
  } else {
    const int32_t value = ToInt32(env, info[1]);
    if (!IsAllowedWrite(word)) RefuseWord(env, "ctlWrite", word);
    if (!IsSafeWrite(word, value)) ThrowEngineError(env, "Control write failed", UC_ERR_ARG);
    err = uc_ctl(handle, static_cast<uc_control_type>(word), value);
  }
  if (err != UC_ERR_OK) ThrowEngineError(env, "Control write failed", err);
  if (word == UC_CTL_WRITE(UC_CTL_UC_USE_EXITS, 1)) exitsEnabled = ToInt32(env, info[1]) != 0;
  // Options such as the use of exits, and the exits themselves, are
  // compiled into translated blocks; a removal only takes blocks away.
  if (word != kRemoveCache) translationStale = true;
  return info.Env().Undefined();
}

Napi::Value EngineWrap::CtlRead(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 1, "Expected 1 argument: ctlType");
  const uint32_t word = static_cast<uint32_t>(ToInt32(env, info[0]));
  const auto controlWord = static_cast<uc_control_type>(word);

  if (word == kReadTimeout) {
    // Time limits are kept by the module (watchdog.h), which gives the
    // library none: the limit of the last run, in the library's unit.
    return Napi::Value(env, BigIntOf(env, control.LastTimeLimit() * 1000));
  }
  if (word == kReadExitCount) {
    size_t count = 0;
    uc_err err = uc_ctl(handle, controlWord, &count);
    if (err != UC_ERR_OK) ThrowEngineError(env, "Control read failed", err);
    return Napi::Number::New(env, static_cast<double>(count));
  }
  if (word == kReadExits) {
    // The library refuses a buffer shorter than its count of exits.
    size_t count = 0;
    uc_err err = uc_ctl(handle, static_cast<uc_control_type>(kReadExitCount), &count);
    std::vector<uint64_t> exits(count + 1);
    if (err == UC_ERR_OK) err = uc_ctl(handle, controlWord, exits.data(), count);
    if (err != UC_ERR_OK) ThrowEngineError(env, "Control read failed", err);
    napi_value list = nullptr;
    Check(env, napi_create_array_with_length(env, count, &list));
    for (size_t i = 0; i < count; i++) {
      Check(env, napi_set_element(env, list, static_cast<uint32_t>(i), BigIntOf(env, exits[i])));
    }
    return Napi::Value(env, list);
  }
  if (word == kRequestCache) {
    // The library translates the block at once, on this thread: not while
    // a run of the engine is under way, even one paused in a callback.
    Require(env, guards::kRequestCache);
    RequireArguments(info, 2, "Expected 2 arguments: ctlType, address");
    uint64_t address = ToAddress(env, info[1], "address");
    if (arch == UC_ARCH_ARM) address &= ~uint64_t{1};  // the Thumb bit
    size_t pageSize = 0;
    uc_query(handle, UC_QUERY_PAGE_SIZE, &pageSize);
    // A fetch the translator cannot make outside a run jumps into a stale
    // context and crashes the process: the module asks only for blocks
    // whose whole reach is executable memory.
    uint64_t end = 0;
    if (pageSize == 0 || !FetchWindow(arch, address, pageSize, end)) {
      ThrowError(env, "Cannot request a cached block on this architecture: libunicorn 2.0.1 crashes");
    }
    // The reach must not wrap around 2^64 either.
    if (end <= address || !RangeMapped(handle, arch, address, end - address, UC_PROT_EXEC)) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "Cannot request a cached block at 0x%llx: the %llu bytes from there must be mapped and "
                    "executable (libunicorn 2.0.1 crashes translating past them)",
                    static_cast<unsigned long long>(address), static_cast<unsigned long long>(end - address));
      throw Napi::Error::New(env, text);
    }
    uc_tb block{};
    uc_err err = uc_ctl(handle, controlWord, address, &block);
    codeFootprint.TakeIn(handle, false);
    if (err != UC_ERR_OK) ThrowEngineError(env, "Control read failed", err);
    napi_value pc = BigIntOf(env, block.pc);
    napi_value icount = nullptr;
    napi_value size = nullptr;
    Check(env, napi_create_uint32(env, block.icount, &icount));
    Check(env, napi_create_uint32(env, block.size, &size));
    napi_value result = NewDataObject(env, {{"pc", pc}, {"icount", icount}, {"size", size}});
    return Napi::Value(env, result);
  }

  if (!IsAllowedRead(word)) RefuseWord(env, "ctlRead", word);
  int32_t result = 0;
  uc_err err = uc_ctl(handle, controlWord, &result);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Control read failed", err);
  return Napi::Number::New(env, result);
}

}  // namespace tindral
