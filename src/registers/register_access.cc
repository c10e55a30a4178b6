// Register values in and out of the library's images: plain registers by
// their width, and the records of the x86 descriptor-table and
// model-specific registers and of the ARM and ARM64 coprocessor registers.
#include "register_access.h"

#include <cstdio>
#include <cstring>

#include "../engine/arguments.h"
#include "../engine/errors.h"
#include "../memory/host_memory.h"

namespace tindral {

namespace {

// Takes the first eight bytes in host order, whatever the register's width; callers mask off what
// lies beyond it. Copying avoids alignment and aliasing trouble with the byte array.
uint64_t LowBits(const RegisterImage& image) {
  uint64_t value = 0;
  std::memcpy(&value, image.bytes, sizeof value);
  return value;
}

// Keeps the low `width` bytes: 0x12345678 with width 2 becomes 0x5678. Any width other than 1, 2
// or 4 passes the value through unchanged, which is right for 8 and leaves wider registers to
// their callers.
uint64_t Masked(uint64_t value, size_t width) {
  switch (width) {
    case 1: return value & 0xFFu;
    case 2: return value & 0xFFFFu;
    case 4: return value & 0xFFFFFFFFu;
    default: return value;
  }
}

// The width alone decides the JavaScript type: a Buffer above 8 bytes, a BigInt at exactly 8,
// since a double is exact only up to 53 bits, and a Number below that. A 4-byte 0xFFFFFFFF
// therefore comes back as 4294967295, not -1.
napi_value PlainToValue(napi_env env, const RegisterImage& image, size_t width) {
  napi_value result = nullptr;
  if (width > 8) {
    Check(env, napi_create_buffer_copy(env, width, image.bytes, nullptr, &result));
  } else if (width == 8) {
    Check(env, napi_create_bigint_uint64(env, LowBits(image), &result));
  } else {
    Check(env, napi_create_double(env, static_cast<double>(Masked(LowBits(image), width)), &result));
  }
  return result;
}

// `width` bytes from a Buffer, BigInt or Number into `out` (at least 8
// bytes); false for any other type.
bool PlainFromValue(napi_env env, napi_value value, size_t width, uint8_t* out, size_t room) {
  uint64_t bits = 0;
  // Numbers wrap to the register's width instead of being rejected: 0x12345 for a 2-byte register
  // stores 0x2345. All eight bytes are copied whatever the width, which is why `out` needs that
  // much room. For a register wider than 8 bytes only the first eight are set.
  if (TryNumberOrBigInt(env, value, bits)) {
    bits = Masked(bits, width);
    std::memcpy(out, &bits, sizeof bits);
    return true;
  }
  if (TypeOf(env, value) != napi_object || !IsBuffer(env, value)) return false;
  const ByteView view = ToTypedArrayView(env, value);
  // The copy is bounded three ways: by the register, by the Buffer and by the destination. Bytes
  // past `n` keep what `out` held, so a 4-byte Buffer for a 16-byte register changes just the
  // first four.
  size_t n = width < view.length ? width : view.length;
  if (n > room) n = room;
  // An empty Buffer may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n != 0) std::memcpy(out, view.data, n);
  return true;
}

// Copies the record out of the image instead of casting, so the byte array needs no special
// alignment. Paired with StoreRecord it makes a read-modify-write: a caller changes one field and
// the others survive.
template <typename Record>
Record RecordOf(const RegisterImage& image) {
  static_assert(sizeof(Record) <= sizeof image.bytes, "the image holds the record");
  Record record;
  std::memcpy(&record, image.bytes, sizeof record);
  return record;
}

// Overwrites just the record's own size; image bytes beyond it are left as they were.
template <typename Record>
void StoreRecord(const Record& record, RegisterImage& image) {
  std::memcpy(image.bytes, &record, sizeof record);
}

// Every id besides the three tested is named as the task register, so this is meant for kinds
// whose record is kDescriptor.
const char* DescriptorName(int32_t id) {
  switch (id) {
    case UC_X86_REG_IDTR: return "UC_X86_REG_IDTR";
    case UC_X86_REG_GDTR: return "UC_X86_REG_GDTR";
    case UC_X86_REG_LDTR: return "UC_X86_REG_LDTR";
    default: return "UC_X86_REG_TR";
  }
}

// A field of a record object: absent or undefined is 0.
napi_value Field(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  // An absent property comes back as undefined. The lookup can run script, through a getter or a
  // Proxy, and an exception from it surfaces through Check.
  Check(env, napi_get_named_property(env, object, name, &value));
  return value;
}

// A BigInt or Number field modulo 2^64 (Numbers through the signed 64-bit
// conversion), else TypeError `<register> field "<name>" must be ...`.
uint64_t NumericField(napi_env env, napi_value object, const char* name, const char* owner) {
  napi_value value = Field(env, object, name);
  switch (TypeOf(env, value)) {
    case napi_undefined:
      return 0;
    case napi_bigint:
    case napi_number:
      return ToLenient64(env, value);
    // null also ends here, because only undefined counts as absent: { base: null } throws while {}
    // gives 0.
    default: {
      std::string message(owner);
      message += " field \"";
      message += name;
      message += "\" must be a BigInt or Number";
      throw Napi::TypeError::New(env, message);
    }
  }
}

// A Number field taken as a 32-bit value, else TypeError.
uint32_t SelectorField(napi_env env, napi_value object, const char* name, const char* owner) {
  napi_value value = Field(env, object, name);
  switch (TypeOf(env, value)) {
    case napi_undefined:
      return 0;
    case napi_number:
      return ToUint32(env, value);
    // A BigInt is refused here, unlike in NumericField.
    default: {
      std::string message(owner);
      message += " selector field \"";
      message += name;
      message += "\" must be a Number";
      throw Napi::TypeError::New(env, message);
    }
  }
}

// Node-API reports functions as a type of their own although they can carry properties, so both
// are accepted. null has its own type as well and is rejected.
bool IsObjectLike(napi_env env, napi_value value) {
  const napi_valuetype type = TypeOf(env, value);
  return type == napi_object || type == napi_function;
}

// Marked noreturn because callers go on as if the value were valid, and BitsToImage has no return
// after it. The size in the message comes from the struct, so it follows the library's header.
[[noreturn]] void ThrowDescriptorTypeError(napi_env env, const char* name) {
  std::string message(name);
  message += " takes an object { selector, base, limit, flags } or a Buffer of its ";
  message += std::to_string(sizeof(uc_x86_mmr));
  message += "-byte record";
  throw Napi::TypeError::New(env, message);
}

void DescriptorFromValue(napi_env env, const RegisterKind& kind, napi_value value, RegisterImage& image) {
  const char* name = DescriptorName(kind.id);
  // Tested before the object case: a Buffer is an object too, and would otherwise be read as a
  // record whose four fields are all absent, that is, zero.
  if (IsBuffer(env, value)) {
    // The library's record as bytes: cut at its size, zero-filled when shorter.
    const ByteView view = ToTypedArrayView(env, value);
    const size_t n = view.length < sizeof(uc_x86_mmr) ? view.length : sizeof(uc_x86_mmr);
    // Just `n` bytes are written, so the zero fill of a short Buffer depends on the image arriving
    // zeroed.
    if (n != 0) std::memcpy(image.bytes, view.data, n);
    return;
  }
  if (!IsObjectLike(env, value)) ThrowDescriptorTypeError(env, name);
  uc_x86_mmr record{};
  // Values too large for a field are cut to its width, not refused: a selector of 0x12345 is
  // stored as 0x2345, and a limit of 0x100000000 as 0. The record is stored only after all four
  // fields converted, so an exception leaves the image unchanged.
  record.selector = static_cast<uint16_t>(NumericField(env, value, "selector", name));
  record.base = NumericField(env, value, "base", name);
  record.limit = static_cast<uint32_t>(NumericField(env, value, "limit", name));
  record.flags = static_cast<uint32_t>(NumericField(env, value, "flags", name));
  StoreRecord(record, image);
}

// Uses the same four names that DescriptorFromValue reads, so a result can be changed and written
// back. Only the base needs a BigInt; the other fields fit a Number exactly.
napi_value DescriptorToValue(napi_env env, const RegisterImage& image) {
  const uc_x86_mmr record = RecordOf<uc_x86_mmr>(image);
  napi_value selector = nullptr;
  napi_value base = nullptr;
  napi_value limit = nullptr;
  napi_value flags = nullptr;
  Check(env, napi_create_uint32(env, record.selector, &selector));
  Check(env, napi_create_bigint_uint64(env, record.base, &base));
  Check(env, napi_create_uint32(env, record.limit, &limit));
  Check(env, napi_create_uint32(env, record.flags, &flags));
  return NewDataObject(env, {{"selector", selector}, {"base", base}, {"limit", limit}, {"flags", flags}});
}

napi_value BigIntValue(napi_env env, uint64_t value) {
  napi_value result = nullptr;
  Check(env, napi_create_bigint_uint64(env, value, &result));
  return result;
}

// Shown in error messages only; the names have to match the fields SelectorToImage reads.
const char* const kArmCoordinates = "{ cp, is64, sec, crn, crm, opc1, opc2 }";
const char* const kArm64Coordinates = "{ crn, crm, op0, op1, op2 }";

}  // namespace

const char* RecordName(const RegisterKind& kind) {
  switch (kind.record) {
    case RegisterRecord::kDescriptor: return DescriptorName(kind.id);
    case RegisterRecord::kMsr: return "UC_X86_REG_MSR";
    case RegisterRecord::kArmCp: return "UC_ARM_REG_CP_REG";
    case RegisterRecord::kArm64Cp: return "UC_ARM64_REG_CP_REG";
    default: return "the register";
  }
}

namespace {

// A sentence fragment that MissingBatchSelectorText completes. Everything except an MSR is
// described by coordinates, so it suits only kinds that need a selector.
std::string SelectorWanted(const RegisterKind& kind) {
  std::string wanted = RecordName(kind);
  wanted += kind.record == RegisterRecord::kMsr ? ", which needs an MSR id" : ", which needs its coprocessor coordinates";
  return wanted;
}

}  // namespace

// Shows the call form that would work. Reading the ARM64 register without coordinates gives
// "UC_ARM64_REG_CP_REG needs its coprocessor coordinates: regRead(regId, { crn, crm, op0, op1, op2
// })".
std::string MissingSelectorText(const RegisterKind& kind, bool writing) {
  std::string text = RecordName(kind);
  if (kind.record == RegisterRecord::kMsr) {
    text += writing ? " needs an MSR id: regWrite(regId, value, msrId)" : " needs an MSR id: regRead(regId, msrId)";
    return text;
  }
  text += writing ? " needs its coprocessor coordinates: regWrite(regId, value, " : " needs its coprocessor coordinates: regRead(regId, ";
  text += kind.record == RegisterRecord::kArmCp ? kArmCoordinates : kArm64Coordinates;
  text += ")";
  return text;
}

// For an MSR at index 2 the text is "regIds[2] is UC_X86_REG_MSR, which needs an MSR id in
// selectors[2]".
std::string MissingBatchSelectorText(const RegisterKind& kind, uint32_t index) {
  std::string text = "regIds[" + std::to_string(index) + "] is " + SelectorWanted(kind);
  text += " in selectors[" + std::to_string(index) + "]";
  return text;
}

// Sets the part of the record that says which register is meant and keeps its value part.
// ValueToImage does the reverse, so the two can run in either order on one image.
void SelectorToImage(napi_env env, const RegisterKind& kind, napi_value selector, RegisterImage& image) {
  switch (kind.record) {
    case RegisterRecord::kMsr: {
      if (TypeOf(env, selector) != napi_number) ThrowTypeError(env, "The MSR id must be a Number");
      // Starts from the record already in the image, so a value stored earlier is not lost.
      uc_x86_msr record = RecordOf<uc_x86_msr>(image);
      record.rid = ToUint32(env, selector);
      StoreRecord(record, image);
      return;
    }
    case RegisterRecord::kArmCp:
    case RegisterRecord::kArm64Cp: {
      const bool arm = kind.record == RegisterRecord::kArmCp;
      const char* name = RecordName(kind);
      if (!IsObjectLike(env, selector)) {
        std::string message(name);
        message += " selector must be an object ";
        message += arm ? kArmCoordinates : kArm64Coordinates;
        throw Napi::TypeError::New(env, message);
      }
      // Fields are gathered in a local copy and stored at the end; if one has a wrong type, the
      // exception leaves the image as it was. Omitted coordinates become 0.
      if (arm) {
        uc_arm_cp_reg record = RecordOf<uc_arm_cp_reg>(image);
        record.cp = SelectorField(env, selector, "cp", name);
        record.is64 = SelectorField(env, selector, "is64", name);
        record.sec = SelectorField(env, selector, "sec", name);
        record.crn = SelectorField(env, selector, "crn", name);
        record.crm = SelectorField(env, selector, "crm", name);
        record.opc1 = SelectorField(env, selector, "opc1", name);
        record.opc2 = SelectorField(env, selector, "opc2", name);
        StoreRecord(record, image);
      } else {
        uc_arm64_cp_reg record = RecordOf<uc_arm64_cp_reg>(image);
        record.crn = SelectorField(env, selector, "crn", name);
        record.crm = SelectorField(env, selector, "crm", name);
        record.op0 = SelectorField(env, selector, "op0", name);
        record.op1 = SelectorField(env, selector, "op1", name);
        record.op2 = SelectorField(env, selector, "op2", name);
        StoreRecord(record, image);
      }
      return;
    }
    // Plain registers and descriptor-table registers are fully named by their id, so there is
    // nothing to add.
    default:
      return;
  }
}

// False means a value of the wrong type, for which the caller supplies the error; a wrong
// descriptor value throws its own TypeError instead. For the MSR and coprocessor kinds only the
// value field changes.
bool ValueToImage(napi_env env, const RegisterKind& kind, napi_value value, RegisterImage& image) {
  switch (kind.record) {
    case RegisterRecord::kNone:
      return PlainFromValue(env, value, kind.width, image.bytes, sizeof image.bytes);
    case RegisterRecord::kDescriptor:
      DescriptorFromValue(env, kind, value, image);
      return true;
    case RegisterRecord::kMsr: {
      // Zeroed first so that a Buffer shorter than 8 bytes is zero-extended; on a little-endian
      // host the two bytes 34 12 give 0x1234. Longer Buffers are cut at eight bytes.
      uint8_t bits[8] = {};
      if (!PlainFromValue(env, value, 8, bits, sizeof bits)) return false;
      uc_x86_msr record = RecordOf<uc_x86_msr>(image);
      std::memcpy(&record.value, bits, sizeof bits);
      StoreRecord(record, image);
      return true;
    }
    case RegisterRecord::kArmCp: {
      uint8_t bits[8] = {};
      if (!PlainFromValue(env, value, 8, bits, sizeof bits)) return false;
      uc_arm_cp_reg record = RecordOf<uc_arm_cp_reg>(image);
      std::memcpy(&record.val, bits, sizeof bits);
      StoreRecord(record, image);
      return true;
    }
    case RegisterRecord::kArm64Cp: {
      uint8_t bits[8] = {};
      if (!PlainFromValue(env, value, 8, bits, sizeof bits)) return false;
      uc_arm64_cp_reg record = RecordOf<uc_arm64_cp_reg>(image);
      std::memcpy(&record.val, bits, sizeof bits);
      StoreRecord(record, image);
      return true;
    }
  }
  return false;
}

// The counterpart of ValueToImage for a value that is already a 64-bit integer, so no JavaScript
// type has to be examined.
void BitsToImage(napi_env env, const RegisterKind& kind, uint64_t bits, RegisterImage& image) {
  switch (kind.record) {
    case RegisterRecord::kNone: {
      // Eight bytes are written after masking, so for narrow registers the bytes above the width
      // become zero.
      bits = Masked(bits, kind.width);
      std::memcpy(image.bytes, &bits, sizeof bits);
      return;
    }
    case RegisterRecord::kDescriptor:
      // A single integer cannot describe selector, base, limit and flags. The call does not
      // return, so control never falls into the MSR case.
      ThrowDescriptorTypeError(env, DescriptorName(kind.id));
    case RegisterRecord::kMsr: {
      uc_x86_msr record = RecordOf<uc_x86_msr>(image);
      record.value = bits;
      StoreRecord(record, image);
      return;
    }
    case RegisterRecord::kArmCp: {
      uc_arm_cp_reg record = RecordOf<uc_arm_cp_reg>(image);
      record.val = bits;
      StoreRecord(record, image);
      return;
    }
    case RegisterRecord::kArm64Cp: {
      uc_arm64_cp_reg record = RecordOf<uc_arm64_cp_reg>(image);
      record.val = bits;
      StoreRecord(record, image);
      return;
    }
  }
}

// For the record kinds with a selector only the value is returned, always as a BigInt, so the type
// does not vary with the size of the number.
napi_value ImageToValue(napi_env env, const RegisterKind& kind, const RegisterImage& image) {
  switch (kind.record) {
    case RegisterRecord::kNone: return PlainToValue(env, image, kind.width);
    case RegisterRecord::kDescriptor: return DescriptorToValue(env, image);
    case RegisterRecord::kMsr: return BigIntValue(env, RecordOf<uc_x86_msr>(image).value);
    case RegisterRecord::kArmCp: return BigIntValue(env, RecordOf<uc_arm_cp_reg>(image).val);
    case RegisterRecord::kArm64Cp: return BigIntValue(env, RecordOf<uc_arm64_cp_reg>(image).val);
  }
  return nullptr;
}

// Must run before the library reads the register: for these kinds uc_reg_read takes the MSR id or
// the coordinates from the same record into which it puts the value. Other kinds need no
// preparation.
void ReadArgumentsToImage(const Napi::CallbackInfo& info, const RegisterKind& kind, RegisterImage& image) {
  if (!kind.NeedsSelector()) return;
  napi_env env = info.Env();
  if (!IsGiven(info, 1)) throw Napi::TypeError::New(env, MissingSelectorText(kind, false));
  SelectorToImage(env, kind, info[1], image);
}

void WriteArgumentsToImage(const Napi::CallbackInfo& info, const RegisterKind& kind, RegisterImage& image) {
  napi_env env = info.Env();
  // The value is converted before the selector is looked at, so a call with both wrong reports the
  // value first.
  if (!ValueToImage(env, kind, info[1], image)) ThrowTypeError(env, "value must be a Buffer, BigInt, or Number");
  if (!kind.NeedsSelector()) return;
  if (!IsGiven(info, 2)) throw Napi::TypeError::New(env, MissingSelectorText(kind, true));
  SelectorToImage(env, kind, info[2], image);
}

namespace {

// Whether writing segment register `id` in `mode` makes libunicorn 2.0.1
// load its descriptor (found by trying each: the others only take the
// selector in these modes).
bool LoadsDescriptor(int32_t mode, int32_t id) {
  // The mode is compared as a whole, not bit by bit. Writing DS, for example, counts as loading a
  // descriptor in 32-bit mode but not in 16-bit or 64-bit mode.
  switch (mode) {
    case UC_MODE_32:
      return id == UC_X86_REG_CS || id == UC_X86_REG_DS || id == UC_X86_REG_ES || id == UC_X86_REG_FS ||
             id == UC_X86_REG_GS || id == UC_X86_REG_SS;
    case UC_MODE_64:
      return id == UC_X86_REG_FS || id == UC_X86_REG_GS;
    case UC_MODE_16:
      return id == UC_X86_REG_CS;
    default:
      return false;
  }
}

// Called only for ids that LoadsDescriptor accepted, so the default can only be SS.
const char* SegmentName(int32_t id) {
  switch (id) {
    case UC_X86_REG_CS: return "CS";
    case UC_X86_REG_DS: return "DS";
    case UC_X86_REG_ES: return "ES";
    case UC_X86_REG_FS: return "FS";
    case UC_X86_REG_GS: return "GS";
    default: return "SS";
  }
}

// The format must take a string, an unsigned int and an unsigned long long, in that order.
// snprintf cuts the text at 223 characters, so a longer message needs a larger array.
std::string Formatted(const char* format, const char* segment, uint16_t selector, uint64_t address) {
  char text[224];
  std::snprintf(text, sizeof text, format, segment, selector, static_cast<unsigned long long>(address));
  return text;
}

}  // namespace

// Returns an empty string when the write may go ahead, else the reason to refuse it. It works out
// where the processor would fetch the segment descriptor and checks that memory beforehand,
// because the library's own access would crash the process instead of returning an error. It only
// reads the engine's state.
std::string RefuseRegisterWrite(uc_engine* engine, int32_t arch, int32_t mode, const RegisterKind& kind,
                                const RegisterImage& image) {
  if (arch != UC_ARCH_X86 || kind.record != RegisterRecord::kNone || !LoadsDescriptor(mode, kind.id)) {
    return {};
  }
  // Bits 0 and 1 hold the requested privilege level, bit 2 the table and bits 3 to 15 the entry.
  // Selectors 0 to 3 are therefore all null selectors.
  const uint16_t selector = static_cast<uint16_t>(LowBits(image));
  uint64_t cr0 = 0;
  uint64_t eflags = 0;
  // Without these registers the processor's mode is unknown, so no objection is raised and the
  // write is left to the library.
  if (uc_reg_read(engine, UC_X86_REG_CR0, &cr0) != UC_ERR_OK ||
      uc_reg_read(engine, UC_X86_REG_EFLAGS, &eflags) != UC_ERR_OK) {
    return {};
  }
  constexpr uint64_t kProtectionEnable = 1;
  constexpr uint64_t kPaging = uint64_t{1} << 31;
  constexpr uint64_t kVirtual8086 = uint64_t{1} << 17;
  // Real and virtual-8086 mode take the selector as a paragraph; a null
  // selector has no descriptor.
  if ((cr0 & kProtectionEnable) == 0 || (eflags & kVirtual8086) != 0 || (selector & 0xFFFC) == 0) return {};
  uc_x86_mmr table{};
  // Bit 2 chooses the local table when set, the global one when clear: 0x2B uses the global table,
  // 0x2F the local one.
  const int tableId = (selector & 4) != 0 ? UC_X86_REG_LDTR : UC_X86_REG_GDTR;
  if (uc_reg_read(engine, tableId, &table) != UC_ERR_OK) return {};
  // Descriptors are 8 bytes long, so clearing the low three bits gives the byte offset directly:
  // 0x2B becomes 0x28, entry 5. The limit is the last valid offset, so this entry needs a limit of
  // at least 0x2F.
  const uint32_t index = selector & ~7u;
  // Past the table's limit the library refuses the selector itself.
  if (index + 7 > table.limit) return {};
  uint64_t address = table.base + index;
  // Outside 64-bit mode linear addresses wrap at 4 GiB: base 0xFFFFFFF0 plus offset 0x28 gives
  // 0x18.
  if (mode != UC_MODE_64) address &= 0xFFFFFFFFu;
  // With paging on, the address is linear and would first have to go through the guest's page
  // tables. The mapped ranges cannot answer for it, so the write is refused without consulting
  // them.
  if ((cr0 & kPaging) != 0) {
    return Formatted("Cannot load %s with selector 0x%x while paging is on: the module cannot tell whether its "
                     "descriptor at linear address 0x%llx is readable, and libunicorn 2.0.1 crashes on one "
                     "that is not",
                     SegmentName(kind.id), selector, address);
  }
  // All eight bytes of the descriptor have to be readable, not just the first.
  if (RangeMapped(engine, arch, address, 8, UC_PROT_READ)) return {};
  return Formatted("Cannot load %s with selector 0x%x: its descriptor at 0x%llx is not in readable memory "
                   "(libunicorn 2.0.1 crashes on one that is not)",
                   SegmentName(kind.id), selector, address);
}

}  // namespace tindral
