#pragma once
// The local-server connection: how automation calls travel between a client
// and a server program over a private D-Bus peer-to-peer connection (a socket
// pair the client hands to the program it starts), shared by both ends.
//
// One object lives at kObjectPath with two methods of kInterface:
//   GetIDsOfNames (ay riid, aaq names, u lcid)  -> (i status, ai ids)
//   Invoke (i member, ay riid, u lcid, q flags, a(qv) args, ai named, b wantResult)
//       -> (i status, (qv) result, a(u(qv)) byRefValues, (qaqaqaqui) excepinfo, u argError)
// The connection closing ends the object: that is the last Release.
//
// A value is (q vt, v payload), the payload by kind:
//   EMPTY, NULL, a null DISPATCH or UNKNOWN  y 0
//   I1, I2 n   UI1 y   UI2 q   I4, INT, ERROR i   UI4, UINT u   I8, CY x   UI8 t
//   R4 u (its bits)   R8, DATE d   BOOL n (the VARIANT_BOOL as it is)
//   BSTR aq (UTF-16 code units, unpaired surrogates and zeros included)
//   ARRAY of a plain kind (numbers, dates, booleans, errors) (u a(ui) ah):
//     the element size, the bounds first dimension first as (count, lower
//     bound), then no or one shared-memory file (a sealed memfd holding the
//     elements in memory order). No bounds: a null array. Bounds and no file
//     in a reply: the elements were written in place, in the file sent.
//   BYREF of any of those: the payload of the value referred to; a null
//     reference is s "".
//   VARIANT|BYREF: (qv), the referred value (itself not VARIANT|BYREF).
// Other kinds (objects, other arrays) are refused with DISP_E_BADVARTYPE.

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ole/abi.h"
#include "rtl/keep_list.h"
#include "rtl/memory.h"

namespace ole::wire {

inline constexpr const char* kObjectPath = "/ole/object";
inline constexpr const char* kInterface = "ole.automation.Dispatch";

// The argument a server program finds its end of the connection by:
// "<program> --automation-peer-fd 3".
inline constexpr const char* kPeerFdArgument = "--automation-peer-fd";
inline constexpr int kPeerFd = 3;

// The largest array the connection carries, in bytes.
inline constexpr std::size_t kMaxArrayBytes = std::size_t{1} << 40;

// A shared-memory block: a sealed memfd and its mapping.
class SharedBlock {
 public:
  SharedBlock() = default;
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  SharedBlock(SharedBlock&& other) noexcept;
  SharedBlock& operator=(SharedBlock&& other) noexcept;
  ~SharedBlock();

  // When a fresh block's pages are made. kNow suits a block filled at once
  // by one thread (a copy): one call makes them all. kOnFirstTouch leaves
  // each page to be made by whichever thread first writes it, as fresh
  // memory from malloc is: the caller's threads that fill an array share the
  // work, and pages the server is first to write are made there.
  enum class Pages { kNow, kOnFirstTouch };

  // A fresh block of `bytes` zero bytes, sealed against shrinking and growing.
  static HRESULT Create(std::size_t bytes, SharedBlock* out, Pages pages = Pages::kNow);
  // Maps a block received from the peer. It must be a memfd sealed against
  // shrinking, at least `bytes` long; E_INVALIDARG otherwise. Its pages are
  // mapped as they are first touched.
  static HRESULT Map(int fd, std::size_t bytes, SharedBlock* out);

  double* Data() const { return reinterpret_cast<double*>(map_.Data()); }
  std::size_t Bytes() const { return bytes_; }
  int Fd() const { return fd_; }
  // Which file it maps: device and inode.
  std::uint64_t Device() const { return device_; }
  std::uint64_t Inode() const { return inode_; }

 private:
  int fd_ = -1;
  rtl::MappedBuffer map_;
  std::size_t bytes_ = 0;
  std::uint64_t device_ = 0, inode_ = 0;
};

// The blocks a server mapped for the last call that lent arrays, kept until
// the next such call: an array lent again (the same file) maps at no cost and
// its pages are already mapped. Calls without arrays in between (a client
// reads properties before it calls with its arrays) leave them kept when they
// hold kKeptBytes or less, and none is held beyond the next call that lends
// arrays.
class BlockCache {
 public:
  // As much as the client keeps of freed arrays for reuse.
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 30;

  // The kept mapping of the same file when it covers `bytes`.
  bool Take(std::uint64_t device, std::uint64_t inode, std::size_t bytes, SharedBlock* out);
  // Keeps the blocks of a call and lets go of everything kept before, when
  // the call lent any; after a call that lent none, what is kept stays if it
  // holds kKeptBytes or less.
  void Keep(std::vector<SharedBlock> blocks);

 private:
  rtl::KeepList<SharedBlock> blocks_{{.maxBytes = kKeptBytes}};
};

inline constexpr ULONG kMaxElementBytes = 16;

// Whether vt is an array (not by reference) of a kind whose elements hold no
// pointers, which the connection carries in shared memory.
bool IsPlainArray(VARTYPE vt);

// The byte size of an array with these element counts; false when it would
// exceed kMaxArrayBytes.
bool ArrayBytes(const std::vector<ULONG>& counts, ULONG elementBytes, std::size_t* bytes);

// Array arguments of one call as they travel: the caller's array and the block
// its elements were copied to (empty when the array's data is itself shared,
// so that nothing needs copying back after the call).
struct ArrayArgument {
  SAFEARRAY* array = nullptr;
  SharedBlock block;
};

// The memfd of an array's data when that is already shared memory holding at
// least `bytes`, else -1.
using SharedFdLookup = int (*)(const void* data, std::size_t bytes);

// Appends a value. An array whose data `shared` knows goes as that memory;
// any other is copied into a fresh shared block kept in `arrays` (so that it
// lives until the reply has been read).
HRESULT AppendValue(sd_bus_message* m, const VARIANT& value, std::vector<ArrayArgument>* arrays,
                    SharedFdLookup shared = nullptr);

// Reads a value appended by AppendValue into *out, which owns what it holds
// (texts, arrays, the storage a reference points at) through `storage`.
// Arrays are shared blocks mapped in place; their descriptors are marked
// FADF_FIXEDSIZE | FADF_STATIC: a server may write their elements but must
// neither free nor replace them.
struct ReceivedValues;
HRESULT ReadValue(sd_bus_message* m, VARIANT* out, ReceivedValues* storage);

// What ReadValue allocated for one call's values; freed with the object.
struct ReceivedValues {
  ReceivedValues() = default;
  ReceivedValues(const ReceivedValues&) = delete;
  ReceivedValues& operator=(const ReceivedValues&) = delete;
  ~ReceivedValues();

  struct Slot {
    VARIANT value{};             // what a reference points at
    SAFEARRAY* array = nullptr;  // a reference's array
  };
  BlockCache* reuse = nullptr;          // where kept mappings come from, if anywhere
  std::vector<SAFEARRAY*> descriptors;  // arrays made here (their data is in blocks)
  std::vector<SharedBlock> blocks;
  std::vector<BSTR> texts;
  std::vector<Slot*> slots;
  // Arrays of a reply that were written in place: bounds, no data of their own.
  std::vector<SAFEARRAY*> inPlace;
};

// Appends what a by-reference argument refers to after the call, for the
// reply. An array still at `sent` (the descriptor ReadValue made) goes as
// written in place; anything else as a value of its own.
HRESULT AppendReferredValue(sd_bus_message* m, const VARIANT& argument, const SAFEARRAY* sent,
                            std::vector<ArrayArgument>* arrays);

// Frees what a plain (not by-reference) VARIANT owns, as the abi allocates
// it: texts with SysFreeString, arrays as two malloc blocks. Leaves it empty.
void ClearOwned(VARIANT* value);

// EXCEPINFO as (q wCode, aq source, aq description, aq help file, u help
// context, i scode).
HRESULT AppendExcepInfo(sd_bus_message* m, const EXCEPINFO& info);
HRESULT ReadExcepInfo(sd_bus_message* m, EXCEPINFO* info);

// UTF-16 text as aq.
HRESULT AppendText(sd_bus_message* m, const OLECHAR* text, std::size_t length);
HRESULT ReadText(sd_bus_message* m, std::u16string* text);

// A status for a failing sd-bus return value (a negative errno).
HRESULT StatusOfBusError(int error);

}  // namespace ole::wire
