/*
 * Translates VARIANTs, arrays, texts and exception data to and from sd-bus messages. A value
 * travels as (qv): its vt, then a payload whose signature PayloadSignature derives from the vt, so
 * the append and read switches must agree with that table. Array elements stay out of the message:
 * they lie in a memfd, held by a SharedBlock, whose descriptor is passed. What ReadValue allocates
 * is recorded in a ReceivedValues, which frees it, so the values read must not be used after it;
 * BlockCache carries mappings from one call to the next.
 */
#include "ole/local/wire.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace ole::wire {

namespace {

// The payload signature of a kind (without VT_BYREF); nullptr when the
// connection does not carry it.
const char* PayloadSignature(VARTYPE base) {
  // Element size, (count, lower bound) pairs with the first dimension first, and at most one
  // descriptor. No pairs mean a null array; pairs without a descriptor mean that the elements were
  // not sent.
  if (IsPlainArray(base)) return "(ua(ui)ah)";
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_DISPATCH:
    case VT_UNKNOWN:
    // The kinds above have no content to send, but a D-Bus variant must hold a value, so they
    // carry a placeholder byte.
    case VT_UI1:
      return "y";
    case VT_I1:
    case VT_I2:
    // D-Bus has no signed byte, so VT_I1 is widened. VT_BOOL is a 16-bit value with -1 for true,
    // which a D-Bus boolean would not keep.
    case VT_BOOL:
      return "n";
    case VT_UI2:
      return "q";
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      return "i";
    case VT_UI4:
    case VT_UINT:
    // D-Bus has no 32-bit float, so the bits of a VT_R4 travel as an integer: 1.0f goes as
    // 0x3F800000.
    case VT_R4:
      return "u";
    case VT_I8:
    case VT_CY:
      return "x";
    case VT_UI8:
      return "t";
    case VT_R8:
    case VT_DATE:
      return "d";
    case VT_BSTR:
      // UTF-16 units rather than a D-Bus string, which must be valid UTF-8 and cannot hold a zero
      // character.
      return "aq";
    // Reached through references alone: AppendPayload and ReadPayload refuse this kind, and the
    // reference code handles it.
    case VT_VARIANT:
      return "(qv)";
    default:
      return nullptr;
  }
}

// Positive results count as success, because sd-bus reads return 1 for a value and 0 at the end of
// an array.
HRESULT Check(int r) { return r < 0 ? StatusOfBusError(r) : S_OK; }

#define WIRE_TRY(expression)               \
  do {                                     \
    const HRESULT wire_hr_ = (expression); \
    if (FAILED(wire_hr_)) return wire_hr_; \
  } while (0)

// The element counts of an array, first dimension first.
std::vector<ULONG> CountsOf(const SAFEARRAY& array) {
  std::vector<ULONG> counts;
  // rgsabound holds the dimensions in reverse: with two of them, the first is at index 1 and the
  // second at index 0.
  for (USHORT d = 0; d < array.cDims; ++d) counts.push_back(array.rgsabound[array.cDims - 1 - d].cElements);
  return counts;
}

// Writes the array's shape and a descriptor for its elements. The elements are either already in
// shared memory, which shared can tell, or are copied into a new block.
HRESULT AppendArray(sd_bus_message* m, SAFEARRAY* array, std::vector<ArrayArgument>* arrays, SharedFdLookup shared) {
  WIRE_TRY(Check(sd_bus_message_open_container(m, 'r', "ua(ui)ah")));
  // A null array is sent as size 0 with no bounds and no descriptor, which ReadArray turns back
  // into a null pointer.
  WIRE_TRY(Check(sd_bus_message_append(m, "u", array ? array->cbElements : 0u)));
  WIRE_TRY(Check(sd_bus_message_open_container(m, 'a', "(ui)")));
  if (array) {
    // Elements that are pointers mean nothing in another process, so such arrays are refused
    // whatever their vt says.
    constexpr USHORT kPointers = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;
    if (array->cDims == 0 || array->cbElements == 0 || array->cbElements > kMaxElementBytes ||
        (array->fFeatures & kPointers))
      return DISP_E_BADVARTYPE;
    for (USHORT d = 0; d < array->cDims; ++d) {
      const SAFEARRAYBOUND& bound = array->rgsabound[array->cDims - 1 - d];
      WIRE_TRY(Check(sd_bus_message_append(m, "(ui)", bound.cElements, bound.lLbound)));
    }
  }
  WIRE_TRY(Check(sd_bus_message_close_container(m)));
  WIRE_TRY(Check(sd_bus_message_open_container(m, 'a', "h")));
  // Arrays are compared by descriptor address. The default iterator is not used further, because
  // the test below looks at arrays first.
  const auto same =
      arrays ? std::find_if(arrays->begin(), arrays->end(), [&](const ArrayArgument& a) { return a.array == array; })
             : std::vector<ArrayArgument>::iterator();
  if (array && arrays && same != arrays->end()) {
    // The same array twice: both arguments share one block, as they share memory.
    WIRE_TRY(Check(sd_bus_message_append(m, "h", same->block.Fd())));
  } else if (array) {
    std::size_t bytes = 0;
    // Fails when the product overflows or exceeds kMaxArrayBytes, before anything is allocated.
    if (!ArrayBytes(CountsOf(*array), array->cbElements, &bytes)) return E_OUTOFMEMORY;
    if (bytes > 0 && !array->pvData) return E_POINTER;
    // The array's own memory is lent when the lookup knows it, and no element is copied. An empty
    // array skips the lookup and gets a block of size 0.
    if (const int fd = shared && bytes > 0 ? shared(array->pvData, bytes) : -1; fd >= 0) {
      WIRE_TRY(Check(sd_bus_message_append(m, "h", fd)));
      if (arrays) arrays->push_back(ArrayArgument{array, SharedBlock()});
      WIRE_TRY(Check(sd_bus_message_close_container(m)));
      return Check(sd_bus_message_close_container(m));
    }
    ArrayArgument argument;
    argument.array = array;
    WIRE_TRY(SharedBlock::Create(bytes, &argument.block));
    if (bytes > 0) std::memcpy(argument.block.Data(), array->pvData, bytes);
    // sd-bus duplicates the descriptor, so the message stays valid even if the block is closed
    // before it is sent.
    WIRE_TRY(Check(sd_bus_message_append(m, "h", argument.block.Fd())));
    // The list keeps the block and its mapping for the caller; without a list they are let go
    // here.
    if (arrays) arrays->push_back(std::move(argument));
  }
  WIRE_TRY(Check(sd_bus_message_close_container(m)));
  return Check(sd_bus_message_close_container(m));
}

// Appends the payload of a value of kind `base` held at `p` (the union of a
// VARIANT, or what a reference points at).
HRESULT AppendPayload(sd_bus_message* m, VARTYPE base, const void* p, std::vector<ArrayArgument>* arrays,
                      SharedFdLookup shared) {
  const char* signature = PayloadSignature(base);
  // A VT_VARIANT is sent by AppendValue, which has to check how deeply it is nested.
  if (!signature || base == VT_VARIANT) return DISP_E_BADVARTYPE;
  // A live interface pointer cannot cross to the other process. A null one can, as the placeholder
  // byte.
  if ((base == VT_DISPATCH || base == VT_UNKNOWN) && *static_cast<void* const*>(p)) return DISP_E_BADVARTYPE;
  WIRE_TRY(Check(sd_bus_message_open_container(m, 'v', signature)));
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      WIRE_TRY(Check(sd_bus_message_append(m, "y", 0)));
      break;
    case VT_UI1:
      WIRE_TRY(Check(sd_bus_message_append(m, "y", *static_cast<const std::uint8_t*>(p))));
      break;
    case VT_I1:
      // Widened by sign: -1 stays -1 as 16 bits.
      WIRE_TRY(Check(sd_bus_message_append(m, "n", static_cast<std::int16_t>(*static_cast<const std::int8_t*>(p)))));
      break;
    case VT_I2:
    case VT_BOOL:
      WIRE_TRY(Check(sd_bus_message_append(m, "n", *static_cast<const std::int16_t*>(p))));
      break;
    case VT_UI2:
      WIRE_TRY(Check(sd_bus_message_append(m, "q", *static_cast<const std::uint16_t*>(p))));
      break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      WIRE_TRY(Check(sd_bus_message_append(m, "i", *static_cast<const std::int32_t*>(p))));
      break;
    case VT_UI4:
    case VT_UINT:
    case VT_R4:
      WIRE_TRY(Check(sd_bus_message_append(m, "u", *static_cast<const std::uint32_t*>(p))));
      break;
    case VT_I8:
    case VT_CY:
      WIRE_TRY(Check(sd_bus_message_append(m, "x", *static_cast<const std::int64_t*>(p))));
      break;
    case VT_UI8:
      WIRE_TRY(Check(sd_bus_message_append(m, "t", *static_cast<const std::uint64_t*>(p))));
      break;
    case VT_R8:
    case VT_DATE:
      WIRE_TRY(Check(sd_bus_message_append(m, "d", *static_cast<const double*>(p))));
      break;
    case VT_BSTR: {
      const BSTR text = *static_cast<const BSTR*>(p);
      // The length comes from the BSTR, so embedded zero characters are kept. A null BSTR has
      // length 0 and arrives as an empty string.
      WIRE_TRY(AppendText(m, text, SysStringLen(text)));
      break;
    }
    default:
      if (!IsPlainArray(base)) return DISP_E_BADVARTYPE;
      WIRE_TRY(AppendArray(m, *static_cast<SAFEARRAY* const*>(p), arrays, shared));
      break;
  }
  return Check(sd_bus_message_close_container(m));
}

// Reads the whole wire form first, then checks it, and then maps and allocates. The descriptor it
// builds belongs to storage, not to the VARIANT that points at it.
HRESULT ReadArray(sd_bus_message* m, SAFEARRAY** out, ReceivedValues* storage) {
  *out = nullptr;
  WIRE_TRY(Check(sd_bus_message_enter_container(m, 'r', "ua(ui)ah")));
  ULONG elementBytes = 0;
  WIRE_TRY(Check(sd_bus_message_read(m, "u", &elementBytes)));
  WIRE_TRY(Check(sd_bus_message_enter_container(m, 'a', "(ui)")));
  std::vector<SAFEARRAYBOUND> bounds;  // first dimension first
  for (;;) {
    ULONG count = 0;
    LONG low = 0;
    const int r = sd_bus_message_read(m, "(ui)", &count, &low);
    WIRE_TRY(Check(r));
    if (r == 0) break;
    // cDims is a USHORT, so 65535 dimensions are the most it can hold.
    if (bounds.size() == 0xFFFF) return E_INVALIDARG;
    bounds.push_back({count, low});
  }
  WIRE_TRY(Check(sd_bus_message_exit_container(m)));
  WIRE_TRY(Check(sd_bus_message_enter_container(m, 'a', "h")));
  int fd = -1;
  // The descriptor read here belongs to the message and must not be closed; SharedBlock::Map makes
  // its own duplicate.
  const int haveFd = sd_bus_message_read(m, "h", &fd);
  WIRE_TRY(Check(haveFd));
  if (haveFd > 0 && sd_bus_message_read(m, "h", &fd) != 0) return E_INVALIDARG;  // at most one
  WIRE_TRY(Check(sd_bus_message_exit_container(m)));
  WIRE_TRY(Check(sd_bus_message_exit_container(m)));
  // No bounds mean a null array, which cannot have a descriptor as well.
  if (bounds.empty()) return haveFd > 0 ? E_INVALIDARG : S_OK;
  if (elementBytes == 0 || elementBytes > kMaxElementBytes) return E_INVALIDARG;
  std::vector<ULONG> counts;
  for (const SAFEARRAYBOUND& bound : bounds) {
    // The highest index must fit a LONG. A lower bound of 1 with 3 elements ends at 3; a lower
    // bound of 0x7FFFFFFF allows one element but not two. The sum is made in 64 bits so that it
    // cannot wrap.
    if (std::int64_t{bound.lLbound} + bound.cElements - 1 > 0x7FFFFFFF) return E_INVALIDARG;
    counts.push_back(bound.cElements);
  }
  std::size_t bytes = 0;
  if (!ArrayBytes(counts, elementBytes, &bytes)) return E_INVALIDARG;
  SharedBlock block;
  if (haveFd > 0) {
    struct stat st;
    if (fstat(fd, &st) != 0) return E_INVALIDARG;
    // The number of a received descriptor says nothing about which memfd it is, so the cache is
    // searched by device and inode. A miss maps the memory anew.
    if (!storage->reuse || !storage->reuse->Take(st.st_dev, st.st_ino, bytes, &block))
      WIRE_TRY(SharedBlock::Map(fd, bytes, &block));
  }
  // SAFEARRAY is declared with room for one bound; further ones lie behind it. The allocation is
  // at least the declared struct, even so.
  const std::size_t descriptorBytes = offsetof(SAFEARRAY, rgsabound) + bounds.size() * sizeof(SAFEARRAYBOUND);
  auto* array = static_cast<SAFEARRAY*>(std::calloc(1, std::max(descriptorBytes, sizeof(SAFEARRAY))));
  if (!array) return E_OUTOFMEMORY;
  // Recorded at once, so that a later return leaves it to the destructor of ReceivedValues.
  storage->descriptors.push_back(array);
  array->cDims = static_cast<USHORT>(bounds.size());
  // FADF_STATIC says that the data is not the descriptor's to free: it belongs to the block.
  // ClearOwned looks at this flag.
  array->fFeatures = FADF_FIXEDSIZE | FADF_STATIC | FADF_HAVEVARTYPE;
  array->cbElements = elementBytes;
  array->pvData = bytes > 0 ? block.Data() : nullptr;
  // Back from wire order to the reversed order of rgsabound, as CountsOf and AppendArray expect
  // it.
  for (std::size_t d = 0; d < bounds.size(); ++d) array->rgsabound[bounds.size() - 1 - d] = bounds[d];
  // An array sent without a descriptor, as AppendReferredValue does for one written in place, is
  // listed so that the reader can tell it apart.
  if (haveFd == 0) storage->inPlace.push_back(array);
  // Added for arrays without a descriptor too; such a block holds no fd, and BlockCache::Keep
  // tells by that.
  storage->blocks.push_back(std::move(block));
  *out = array;
  return S_OK;
}

// Reads the payload of kind `base` into the union storage at `p`.
HRESULT ReadPayload(sd_bus_message* m, VARTYPE base, void* p, ReceivedValues* storage) {
  const char* signature = PayloadSignature(base);
  if (!signature || base == VT_VARIANT) return DISP_E_BADVARTYPE;
  // Fails when the sender's payload does not have the signature its vt calls for. The casts below
  // therefore write the width that belongs to base.
  WIRE_TRY(Check(sd_bus_message_enter_container(m, 'v', signature)));
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      std::uint8_t ignored = 0;
      WIRE_TRY(Check(sd_bus_message_read(m, "y", &ignored)));
      // The placeholder byte is dropped and the pointer is written as null.
      if (base == VT_DISPATCH || base == VT_UNKNOWN) *static_cast<void**>(p) = nullptr;
      break;
    }
    case VT_UI1:
      WIRE_TRY(Check(sd_bus_message_read(m, "y", static_cast<std::uint8_t*>(p))));
      break;
    case VT_I1: {
      std::int16_t value = 0;
      WIRE_TRY(Check(sd_bus_message_read(m, "n", &value)));
      *static_cast<std::int8_t*>(p) = static_cast<std::int8_t>(value);
      break;
    }
    case VT_I2:
    case VT_BOOL:
      WIRE_TRY(Check(sd_bus_message_read(m, "n", static_cast<std::int16_t*>(p))));
      break;
    case VT_UI2:
      WIRE_TRY(Check(sd_bus_message_read(m, "q", static_cast<std::uint16_t*>(p))));
      break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      WIRE_TRY(Check(sd_bus_message_read(m, "i", static_cast<std::int32_t*>(p))));
      break;
    case VT_UI4:
    case VT_UINT:
    case VT_R4:
      WIRE_TRY(Check(sd_bus_message_read(m, "u", static_cast<std::uint32_t*>(p))));
      break;
    case VT_I8:
    case VT_CY:
      WIRE_TRY(Check(sd_bus_message_read(m, "x", static_cast<std::int64_t*>(p))));
      break;
    case VT_UI8:
      WIRE_TRY(Check(sd_bus_message_read(m, "t", static_cast<std::uint64_t*>(p))));
      break;
    case VT_R8:
    case VT_DATE:
      WIRE_TRY(Check(sd_bus_message_read(m, "d", static_cast<double*>(p))));
      break;
    case VT_BSTR: {
      std::u16string text;
      WIRE_TRY(ReadText(m, &text));
      const BSTR bstr = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (!bstr) return E_OUTOFMEMORY;
      // storage frees the text later, so whoever reads the VARIANT must not.
      storage->texts.push_back(bstr);
      *static_cast<BSTR*>(p) = bstr;
      break;
    }
    default:
      if (!IsPlainArray(base)) return DISP_E_BADVARTYPE;
      WIRE_TRY(ReadArray(m, static_cast<SAFEARRAY**>(p), storage));
      break;
  }
  return Check(sd_bus_message_exit_container(m));
}

// Needed ahead of its definition because it and ReadReference call each other.
HRESULT ReadValueAt(sd_bus_message* m, VARIANT* out, ReceivedValues* storage, bool nested);

// Gives the reference something to point at: a slot owned by storage, which is filled with the
// payload. The slot is allocated on its own, so its address holds while the list of slots grows.
HRESULT ReadReference(sd_bus_message* m, VARTYPE vt, VARIANT* out, ReceivedValues* storage, bool nested) {
  const VARTYPE base = vt & ~VT_BYREF;
  const char* contents = nullptr;
  WIRE_TRY(Check(sd_bus_message_peek_type(m, nullptr, &contents)));
  // No kind has a plain string as its payload, so "s" can mark a null reference without being
  // mistaken for a value.
  if (contents && std::strcmp(contents, "s") == 0) {  // a null reference
    const char* ignored = nullptr;
    WIRE_TRY(Check(sd_bus_message_enter_container(m, 'v', "s")));
    WIRE_TRY(Check(sd_bus_message_read(m, "s", &ignored)));
    WIRE_TRY(Check(sd_bus_message_exit_container(m)));
    out->byref = nullptr;
    out->vt = vt;
    return S_OK;
  }
  auto* slot = new (std::nothrow) ReceivedValues::Slot;
  if (!slot) return E_OUTOFMEMORY;
  storage->slots.push_back(slot);
  if (base == VT_VARIANT) {
    // A reference to a variant may not hold another one. This matches the check in AppendValue and
    // limits the recursion to one level, whatever the message contains.
    if (nested) return DISP_E_BADVARTYPE;
    WIRE_TRY(Check(sd_bus_message_enter_container(m, 'v', "(qv)")));
    WIRE_TRY(ReadValueAt(m, &slot->value, storage, true));
    WIRE_TRY(Check(sd_bus_message_exit_container(m)));
    out->pvarVal = &slot->value;
  } else if (IsPlainArray(base)) {
    // The slot's array pointer is what the callee may replace; AnswerInvoke compares it with the
    // one received.
    WIRE_TRY(ReadPayload(m, base, &slot->array, storage));
    out->pparray = &slot->array;
  } else {
    WIRE_TRY(ReadPayload(m, base, &slot->value.llVal, storage));
    out->byref = &slot->value.llVal;
  }
  out->vt = vt;
  return S_OK;
}

HRESULT ReadValueAt(sd_bus_message* m, VARIANT* out, ReceivedValues* storage, bool nested) {
  *out = VARIANT{};
  WIRE_TRY(Check(sd_bus_message_enter_container(m, 'r', "qv")));
  VARTYPE vt = 0;
  WIRE_TRY(Check(sd_bus_message_read(m, "q", &vt)));
  if (vt & VT_BYREF) {
    WIRE_TRY(ReadReference(m, vt, out, storage, nested));
  } else {
    WIRE_TRY(ReadPayload(m, vt, &out->llVal, storage));
    // Set after the payload was read, so a failed read leaves a VT_EMPTY value instead of a kind
    // with missing contents.
    out->vt = vt;
  }
  return Check(sd_bus_message_exit_container(m));
}

}  // namespace

// The source is left with fd -1, so its destructor does not close the descriptor that now belongs
// here.
SharedBlock::SharedBlock(SharedBlock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      map_(std::move(other.map_)),
      bytes_(std::exchange(other.bytes_, 0)),
      device_(std::exchange(other.device_, 0)),
      inode_(std::exchange(other.inode_, 0)) {}

// Swaps instead of closing: the old descriptor and mapping go to other and end with it. Assigning
// a block to itself changes nothing.
SharedBlock& SharedBlock::operator=(SharedBlock&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(map_, other.map_);
  std::swap(bytes_, other.bytes_);
  std::swap(device_, other.device_);
  std::swap(inode_, other.inode_);
  return *this;
}

// Moves a kept mapping of the same memfd out of the cache. While a call uses it, the cache does
// not hold it, until Keep puts it back.
bool BlockCache::Take(std::uint64_t device, std::uint64_t inode, std::size_t bytes, SharedBlock* out) {
  std::optional<SharedBlock> kept = blocks_.Take(bytes, [&](const SharedBlock& block) {
    return block.Fd() >= 0 && block.Device() == device && block.Inode() == inode;
  });
  if (!kept) return false;
  *out = std::move(*kept);
  return true;
}

void BlockCache::Keep(std::vector<SharedBlock> blocks) {
  // Blocks without a descriptor come from arrays that were null-backed on the wire and hold no
  // mapping worth keeping.
  const auto lent = [](const SharedBlock& block) { return block.Fd() >= 0; };
  if (std::any_of(blocks.begin(), blocks.end(), lent)) {
    // The mappings of this call take the place of the earlier ones, which suits a client that
    // lends the same arrays again and again.
    blocks_.Assign(std::move(blocks));
    return;
  }
  // Past a call that lent none, no more than kKeptBytes stay mapped: larger
  // arrays are not kept by the client for reuse either, and a mapping here
  // would hold their memory after the client has freed them.
  blocks_.ClearIfOverBound();
}

SharedBlock::~SharedBlock() {
  // A block that was moved from, or was not filled, has -1 here.
  if (fd_ >= 0) close(fd_);
}

// Builds the block in a local variable, so that each early return closes what was opened and
// leaves out untouched.
HRESULT SharedBlock::Create(std::size_t bytes, SharedBlock* out, Pages pages) {
  SharedBlock block;
  // Seals can be added later only if the memfd is created with MFD_ALLOW_SEALING.
  block.fd_ = memfd_create("ole-array", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (block.fd_ < 0) return E_OUTOFMEMORY;
  // Sets the size, with the contents reading as zero. It has to come before the seals, which
  // forbid growing.
  if (ftruncate(block.fd_, static_cast<off_t>(bytes)) != 0) return E_OUTOFMEMORY;
  // mmap refuses a length of 0, so an empty array has a descriptor but no mapping.
  if (bytes > 0) {
    block.map_ = rtl::MappedBuffer::Shared(block.fd_, bytes, pages == Pages::kNow);
    if (!block.map_) return E_OUTOFMEMORY;
    block.bytes_ = bytes;
  }
  // Neither side may change the size under the other's mapping.
  if (fcntl(block.fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return E_UNEXPECTED;
  *out = std::move(block);
  return S_OK;
}

// Takes a descriptor from the other process, checks it, and maps its first bytes bytes. The
// caller's fd stays the caller's.
HRESULT SharedBlock::Map(int fd, std::size_t bytes, SharedBlock* out) {
  // Without a shrinking seal the peer could cut the file under the mapping
  // and make every access past the new end a fault.
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK)) return E_INVALIDARG;
  struct stat st;
  // The file may be larger than the array, since a reused block can be: 100000 bytes serve an
  // array of 90000. A smaller one is refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < bytes)
    return E_INVALIDARG;
  SharedBlock block;
  // The identity by which BlockCache::Take recognises this memory when it is lent again.
  block.device_ = st.st_dev;
  block.inode_ = st.st_ino;
  // A duplicate that outlives the message. Starting at 3 keeps it off the standard streams even if
  // one of them is closed.
  block.fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (block.fd_ < 0) return E_OUTOFMEMORY;
  if (bytes > 0) {
    // Not populated: an array lent in place may hold pages the client has not
    // touched yet (a call's outputs), and populating would make them all
    // here, one after another, before the call starts, where the server's
    // own threads make them as they write. Pages the client filled map a
    // batch of neighbours per fault.
    block.map_ = rtl::MappedBuffer::Shared(block.fd_, bytes, false);
    if (!block.map_) return E_OUTOFMEMORY;
    block.bytes_ = bytes;
  }
  *out = std::move(block);
  return S_OK;
}

// True for arrays of fixed-size values that mean the same in both processes. VT_ARRAY | VT_R8
// passes; with VT_BYREF added it does not, so callers strip that bit first. VT_ARRAY | VT_BSTR
// fails because its elements are pointers.
bool IsPlainArray(VARTYPE vt) {
  if ((vt & (VT_ARRAY | VT_BYREF)) != VT_ARRAY) return false;
  switch (vt & VT_TYPEMASK) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_I8:
    case VT_UI8:
    case VT_CY:
    case VT_DATE:
    case VT_BOOL:
    case VT_ERROR:
      return true;
    default:
      return false;
  }
}

// Multiplies the counts by the element size: 3 by 4 elements of 8 bytes give 96. A count of 0
// gives 0 bytes, which is valid. On false, *bytes is left as it was.
bool ArrayBytes(const std::vector<ULONG>& counts, ULONG elementBytes, std::size_t* bytes) {
  std::size_t total = elementBytes;
  for (ULONG count : counts)
    if (__builtin_mul_overflow(total, std::size_t{count}, &total)) return false;
  if (total > kMaxArrayBytes) return false;
  *bytes = total;
  return true;
}

// Writes vt and payload. A reference is followed and its target sent under the vt with VT_BYREF,
// so that the reader builds a reference again.
HRESULT AppendValue(sd_bus_message* m, const VARIANT& value, std::vector<ArrayArgument>* arrays,
                    SharedFdLookup shared) {
  WIRE_TRY(Check(sd_bus_message_open_container(m, 'r', "qv")));
  WIRE_TRY(Check(sd_bus_message_append(m, "q", value.vt)));
  if (value.vt & VT_BYREF) {
    const VARTYPE base = value.vt & ~VT_BYREF;
    if (!value.byref) {
      // A null reference does not get as far as AppendPayload, so kinds that cannot be sent are
      // refused here.
      if (!PayloadSignature(base)) return DISP_E_BADVARTYPE;
      WIRE_TRY(Check(sd_bus_message_append(m, "v", "s", "")));
    } else if (base == VT_VARIANT) {
      // Ends the recursion after one level, and also stops a variant that refers to itself.
      if (value.pvarVal->vt == (VT_VARIANT | VT_BYREF)) return DISP_E_BADVARTYPE;
      WIRE_TRY(Check(sd_bus_message_open_container(m, 'v', "(qv)")));
      WIRE_TRY(AppendValue(m, *value.pvarVal, arrays, shared));
      WIRE_TRY(Check(sd_bus_message_close_container(m)));
    } else {
      WIRE_TRY(AppendPayload(m, base, value.byref, arrays, shared));
    }
  } else {
    WIRE_TRY(AppendPayload(m, value.vt, &value.llVal, arrays, shared));
  }
  return Check(sd_bus_message_close_container(m));
}

// Sends the value behind a reference, without VT_BYREF. sent is the array the argument pointed at
// when it was received, or null.
HRESULT AppendReferredValue(sd_bus_message* m, const VARIANT& argument, const SAFEARRAY* sent,
                            std::vector<ArrayArgument>* arrays) {
  const VARTYPE kind = argument.vt & ~VT_BYREF;
  // The argument still points at the array it came with, so its elements are already in the block
  // both sides have mapped. Only the shape is sent; AppendPayload would make a new block and copy
  // them.
  if ((argument.vt & VT_BYREF) && IsPlainArray(kind) && argument.pparray && *argument.pparray == sent && sent) {
    WIRE_TRY(Check(sd_bus_message_open_container(m, 'r', "qv")));
    WIRE_TRY(Check(sd_bus_message_append(m, "q", kind)));
    WIRE_TRY(Check(sd_bus_message_open_container(m, 'v', "(ua(ui)ah)")));
    WIRE_TRY(Check(sd_bus_message_open_container(m, 'r', "ua(ui)ah")));
    WIRE_TRY(Check(sd_bus_message_append(m, "u", sent->cbElements)));
    WIRE_TRY(Check(sd_bus_message_open_container(m, 'a', "(ui)")));
    for (USHORT d = 0; d < sent->cDims; ++d) {
      const SAFEARRAYBOUND& bound = sent->rgsabound[sent->cDims - 1 - d];
      WIRE_TRY(Check(sd_bus_message_append(m, "(ui)", bound.cElements, bound.lLbound)));
    }
    WIRE_TRY(Check(sd_bus_message_close_container(m)));
    // The empty list of descriptors is what makes ReadArray put the array into inPlace.
    WIRE_TRY(Check(sd_bus_message_append(m, "ah", 0)));
    WIRE_TRY(Check(sd_bus_message_close_container(m)));
    WIRE_TRY(Check(sd_bus_message_close_container(m)));
    return Check(sd_bus_message_close_container(m));
  }
  VARIANT referred{};
  if (argument.vt == (VT_VARIANT | VT_BYREF)) {
    if (!argument.pvarVal) return E_POINTER;
    // A shallow copy for reading: texts and arrays still belong to the variant referred to.
    referred = *argument.pvarVal;
  } else {
    if (!argument.byref) return E_POINTER;
    referred.vt = argument.vt & ~VT_BYREF;
    const char* signature = PayloadSignature(referred.vt);
    if (!signature) return DISP_E_BADVARTYPE;
    // How many bytes the target has in memory, which the wire type alone does not tell. Copying
    // more would read past the caller's variable.
    std::size_t size = 8;
    switch (signature[0]) {
      case 'y':
        size = referred.vt == VT_EMPTY || referred.vt == VT_NULL ? 0 : 1;
        break;
      case 'n':
      case 'q':
        // A VT_I1 travels as 16 bits but is one byte in memory.
        size = referred.vt == VT_I1 ? 1 : 2;
        break;
      case 'i':
      case 'u':
        size = 4;
        break;
      default:
        size = 8;
        break;
    }
    // These are held as pointers, though their wire types start with 'a', '(' or 'y'; the size set
    // above is replaced.
    if (referred.vt == VT_BSTR || IsPlainArray(referred.vt) || referred.vt == VT_DISPATCH || referred.vt == VT_UNKNOWN)
      size = sizeof(void*);
    std::memcpy(&referred.llVal, argument.byref, size);
  }
  return AppendValue(m, referred, arrays);
}

HRESULT ReadValue(sd_bus_message* m, VARIANT* out, ReceivedValues* storage) {
  return ReadValueAt(m, out, storage, false);
}

ReceivedValues::~ReceivedValues() {
  // Frees the descriptor alone. Its elements lie in a block, which ends on its own or was moved to
  // a BlockCache.
  for (SAFEARRAY* array : descriptors) std::free(array);
  for (BSTR text : texts) SysFreeString(text);
  for (Slot* slot : slots) delete slot;
}

// Frees a text or an array that the other side of an Invoke handed over, and leaves the value
// empty. Values from ReadValue must not come here, since their ReceivedValues frees them.
void ClearOwned(VARIANT* value) {
  if (value->vt == VT_BSTR) {
    SysFreeString(value->bstrVal);
  } else if ((value->vt & VT_ARRAY) && !(value->vt & VT_BYREF) && value->parray) {
    // With one of these flags the elements are not a heap block of this descriptor, so just the
    // descriptor is freed.
    if (!(value->parray->fFeatures & (FADF_AUTO | FADF_STATIC | FADF_EMBEDDED))) std::free(value->parray->pvData);
    std::free(value->parray);
  }
  *value = VARIANT{};
}

HRESULT AppendText(sd_bus_message* m, const OLECHAR* text, std::size_t length) {
  // The size is in bytes, so two characters give 4. A null text becomes an empty array.
  return Check(sd_bus_message_append_array(m, 'q', text ? text : u"", length * sizeof(OLECHAR)));
}

HRESULT ReadText(sd_bus_message* m, std::u16string* text) {
  const void* data = nullptr;
  std::size_t bytes = 0;
  WIRE_TRY(Check(sd_bus_message_read_array(m, 'q', &data, &bytes)));
  // Copied, because the data lies in the message. The length comes from the byte count, so zero
  // characters inside the text survive.
  text->assign(static_cast<const char16_t*>(data), bytes / sizeof(char16_t));
  return S_OK;
}

// Code, source, description, help file, help context and scode, in the order ReadExcepInfo reads
// them. pfnDeferredFillIn is not sent, as a function pointer is of no use in another process, so
// it has to be called beforehand.
HRESULT AppendExcepInfo(sd_bus_message* m, const EXCEPINFO& info) {
  WIRE_TRY(Check(sd_bus_message_open_container(m, 'r', "qaqaqaqui")));
  WIRE_TRY(Check(sd_bus_message_append(m, "q", info.wCode)));
  WIRE_TRY(AppendText(m, info.bstrSource, SysStringLen(info.bstrSource)));
  WIRE_TRY(AppendText(m, info.bstrDescription, SysStringLen(info.bstrDescription)));
  WIRE_TRY(AppendText(m, info.bstrHelpFile, SysStringLen(info.bstrHelpFile)));
  WIRE_TRY(Check(sd_bus_message_append(m, "ui", info.dwHelpContext, info.scode)));
  return Check(sd_bus_message_close_container(m));
}

HRESULT ReadExcepInfo(sd_bus_message* m, EXCEPINFO* info) {
  *info = EXCEPINFO{};
  WIRE_TRY(Check(sd_bus_message_enter_container(m, 'r', "qaqaqaqui")));
  WIRE_TRY(Check(sd_bus_message_read(m, "q", &info->wCode)));
  // Held as strings until the whole structure is read, so a failure on the way leaves no BSTR to
  // free.
  std::u16string source, description, helpFile;
  WIRE_TRY(ReadText(m, &source));
  WIRE_TRY(ReadText(m, &description));
  WIRE_TRY(ReadText(m, &helpFile));
  WIRE_TRY(Check(sd_bus_message_read(m, "ui", &info->dwHelpContext, &info->scode)));
  WIRE_TRY(Check(sd_bus_message_exit_container(m)));
  const auto take = [](const std::u16string& text) {
    // An empty text becomes null, so a text that was null at the sender is null again here. The
    // BSTRs made belong to the caller.
    return text.empty() ? nullptr : SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  };
  info->bstrSource = take(source);
  info->bstrDescription = take(description);
  info->bstrHelpFile = take(helpFile);
  return S_OK;
}

// Takes sd-bus's negative errno. Contents that do not match the expected types or are malformed
// become E_INVALIDARG; what is not listed, such as a lost connection, becomes E_FAIL.
HRESULT StatusOfBusError(int error) {
  switch (-error) {
    case ENOMEM:
      return E_OUTOFMEMORY;
    case ENXIO:
    case EBADMSG:
    case EINVAL:
      return E_INVALIDARG;
    default:
      return E_FAIL;
  }
}

}  // namespace ole::wire
