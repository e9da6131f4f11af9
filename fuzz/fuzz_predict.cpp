// The model server's members through IDispatch::Invoke with arguments built
// from the input: any member, call kind and argument count; integers, texts,
// references (null ones too), wrapped variants, and arrays of any dimension,
// bounds, element size and features, some sharing memory. The arrays are
// honest (their data is as large as their bounds say, or null), so whatever a
// server does outside them is its fault. After each call: a refused call wrote
// nothing anywhere, a Predict that succeeded wrote only its outputs' rows, no
// array stays locked, and a failure carries a description.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "ole/abi.h"
#include "ole/com.h"
#include "ole/variant.h"
#include "tests/support/scratch_dir.h"

namespace {

// Reads the input front to back; past its end every read gives zero.
class Bytes {
 public:
  // Keeps a bare pointer, so the input must outlive this object.
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    // The first byte read ends up highest: 01 02 03 04 gives 0x01020304. With only 01 left the
    // zeros past the end fill the low bytes, giving 0x01000000.
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  double Value() {
    switch (Byte() % 8) {
      case 0:
        return 0.0;
      case 1:
        return std::nan("");
      case 2:
        return HUGE_VAL;
      case 3: {
        std::uint64_t bits = static_cast<std::uint64_t>(U32()) << 32 | U32();
        double d;
        // Any bit pattern can come out here, NaNs with odd payloads and denormals included, which
        // is why later comparisons work on bytes.
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      default:
        // Four of the eight selectors land here and give quarters from -32 to 31.75; byte 0xFE is
        // -2 and gives -0.5.
        return static_cast<double>(static_cast<std::int8_t>(Byte())) / 4;
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr double kGuardValue = -12345.5;
// Counted in doubles, so 32 bytes on each side whatever the element size.
constexpr std::size_t kGuard = 4;
// With elements of at most 16 bytes this caps one array's data at 64 KiB.
constexpr std::size_t kMaxElements = 4096;

// One array argument: a descriptor with room for three dimensions and the
// data it describes, with guard elements on both sides.
struct Array {
  // SAFEARRAY itself holds one bound, so two more make three. The trailing () zeroes the block, so
  // fields that BuildArray leaves alone read as zero.
  std::unique_ptr<unsigned char[]> descriptor{
      new unsigned char[sizeof(ole::SAFEARRAY) + 2 * sizeof(ole::SAFEARRAYBOUND)]()};
  std::vector<double> storage;  // empty when the data is borrowed or null
  std::size_t elements = 0;     // what the bounds describe, when it fits
  // By-reference arguments carry the address of this field, so it must not move while the call
  // runs.
  ole::SAFEARRAY* pointer = nullptr;
  ole::ULONG locks = 0;
  ole::SAFEARRAY* Get() { return reinterpret_cast<ole::SAFEARRAY*>(descriptor.get()); }
};

// Owns whatever the arguments point to and must outlive the Invoke. Each object has its own heap
// block, so growing a vector leaves the addresses already handed out valid.
struct Call {
  std::vector<std::unique_ptr<Array>> arrays;
  std::vector<std::unique_ptr<ole::LONG>> integers;
  std::vector<std::unique_ptr<ole::VARIANT>> wrapped;
  std::vector<ole::BSTR> texts;
  // The argument variants are never cleared, so their texts are freed here and only here.
  ~Call() {
    for (ole::BSTR t : texts) ole::SysFreeString(t);
  }
};

// Expects `a` to be in call.arrays already. The descriptor is filled first, then the data is
// chosen: null, borrowed from another array, or its own.
void BuildArray(Bytes& in, Call& call, Array& a) {
  ole::SAFEARRAY* sa = a.Get();
  sa->cDims = static_cast<ole::USHORT>(in.Byte() % 4);
  const std::uint8_t size = in.Byte();
  // Most arrays get the 8 bytes of a double; 4 and 16 are sizes a server should have to tell apart
  // from it.
  sa->cbElements = size % 8 == 0 ? 4 : size % 8 == 1 ? 16 : 8;
  const std::uint8_t features = in.Byte();
  sa->fFeatures = features % 8 == 0 ? ole::FADF_BSTR : features % 8 == 1 ? ole::FADF_VARIANT : 0;
  // One array in sixteen starts at the highest lock count, where one more lock would wrap to 0.
  sa->cLocks = in.Byte() % 16 == 0 ? 0xFFFFFFFFu : 0;
  a.locks = sa->cLocks;
  bool fits = true;
  std::size_t elements = 1;
  for (ole::USHORT d = 0; d < sa->cDims; ++d) {
    ole::SAFEARRAYBOUND& bound = sa->rgsabound[d];
    const std::uint8_t lower = in.Byte();
    bound.lLbound = lower % 8 == 0 ? 0 : lower % 8 == 1 ? -1 : lower % 8 == 2 ? static_cast<ole::LONG>(in.U32()) : 1;
    const std::uint8_t count = in.Byte();
    // Mostly a small count from 0 to 11: byte 18 gives 6. Remainders 14 and 15 of 16 give huge
    // counts instead, to strain size arithmetic.
    bound.cElements = count % 16 == 15 ? in.U32() : count % 16 == 14 ? 0x80000000u : count % 12;
    // The flag is needed besides the product: after an overflow, a later bound of 0 would bring
    // the product back to a small number.
    if (__builtin_mul_overflow(elements, static_cast<std::size_t>(bound.cElements), &elements)) fits = false;
  }
  if (sa->cDims == 0) elements = 0;
  fits = fits && elements <= kMaxElements;
  const std::uint8_t source = in.Byte();
  if (!fits || source % 16 == 0) {
    sa->pvData = nullptr;  // bounds without data, as a broken caller might send
    return;
  }
  // Borrow the data of an earlier array that is at least as large.
  if (source % 8 == 1 && !call.arrays.empty()) {
    for (auto& other : call.arrays)
      if (other.get() != &a && other->Get()->pvData && other->elements >= elements && sa->cbElements == 8) {
        sa->pvData = other->Get()->pvData;
        // Storage stays empty, so a write through this array shows up in the owner's storage.
        // Setting the count lets a later array borrow from this one in turn.
        a.elements = elements;
        return;
      }
  }
  // Rounds the bytes up to whole doubles: 3 elements of 4 bytes are 12 bytes, so 2 doubles, and 10
  // with the guards. Zero elements still get a non-null pointer, straight at the rear guard.
  a.storage.assign((elements * sa->cbElements + 7) / 8 + 2 * kGuard, kGuardValue);
  for (std::size_t i = kGuard; i < a.storage.size() - kGuard; ++i) a.storage[i] = in.Value();
  sa->pvData = a.storage.data() + kGuard;
  a.elements = elements;
}

ole::VARIANT BuildArgument(Bytes& in, Call& call, int depth) {
  ole::VARIANT v{};
  v.vt = ole::VT_EMPTY;
  switch (in.Byte() % 13) {
    case 0: {
      v.vt = ole::VT_I4;
      const std::uint8_t k = in.Byte();
      // Three quarters of the values are small, from -1 to 13, close to plausible row counts; k =
      // 5 gives 3.
      v.lVal = k % 4 == 0 ? static_cast<ole::LONG>(in.U32()) : static_cast<ole::LONG>(k % 16) - 2;
      break;
    }
    case 1:
      v.vt = ole::VT_I2;
      v.iVal = static_cast<std::int16_t>(static_cast<std::int8_t>(in.Byte()));
      break;
    case 2: {
      call.integers.push_back(std::make_unique<ole::LONG>(static_cast<ole::LONG>(in.Byte() % 12)));
      v.vt = ole::VT_I4 | ole::VT_BYREF;
      v.plVal = call.integers.back().get();
      break;
    }
    case 3:
      v.vt = static_cast<ole::VARTYPE>((in.Byte() % 2 ? ole::VT_I4 : ole::VT_BSTR) | ole::VT_BYREF);
      v.byref = nullptr;
      break;
    case 4:
      v.vt = ole::VT_R8;
      v.dblVal = in.Value();
      break;
    case 5: {
      std::u16string text;
      for (std::uint8_t n = in.Byte() % 24; n > 0; --n) text += static_cast<char16_t>(in.Byte());
      v.vt = ole::VT_BSTR;
      // The length is passed because the text may hold zero characters.
      v.bstrVal = ole::SysAllocStringLen(text.data(), static_cast<ole::UINT>(text.size()));
      call.texts.push_back(v.bstrVal);
      break;
    }
    case 6:
      v.vt = ole::VT_ERROR;
      // Automation's convention for an optional argument left out.
      v.scode = ole::DISP_E_PARAMNOTFOUND;
      break;
    case 7: {
      // Depths 0 to 2 may wrap, so there are at most three wrappers; a fourth attempt leaves
      // VT_EMPTY.
      if (depth > 2) break;
      call.wrapped.push_back(std::make_unique<ole::VARIANT>(BuildArgument(in, call, depth + 1)));
      v.vt = ole::VT_VARIANT | ole::VT_BYREF;
      v.pvarVal = call.wrapped.back().get();
      break;
    }
    case 8:
      v.vt = ole::VT_VARIANT | ole::VT_BYREF;
      v.pvarVal = nullptr;
      break;
    case 12:
      v.vt = ole::VT_ARRAY | ole::VT_I4 | ole::VT_BYREF;
      [[fallthrough]];
    case 9:
    case 10: {
      call.arrays.push_back(std::make_unique<Array>());
      Array& a = *call.arrays.back();
      BuildArray(in, call, a);
      // The descriptor stays in call.arrays even when the argument gets null, and so is still
      // checked after the call.
      a.pointer = in.Byte() % 16 == 0 ? nullptr : a.Get();
      // Case 12 has set its type before falling through; a type still empty means cases 9 and 10,
      // which choose between by-value and by-reference.
      if (v.vt == ole::VT_EMPTY) {
        if (in.Byte() % 4 == 0) {
          v.vt = ole::VT_ARRAY | ole::VT_R8;
          v.parray = a.pointer;
        } else {
          v.vt = ole::VT_ARRAY | ole::VT_R8 | ole::VT_BYREF;
          v.pparray = &a.pointer;
        }
      } else {
        v.pparray = &a.pointer;
      }
      break;
    }
    case 11:
      v.vt = ole::VT_ARRAY | ole::VT_R8 | ole::VT_BYREF;
      v.pparray = nullptr;
      break;
  }
  return v;
}

struct Fixture {
  std::filesystem::path dir;
  std::vector<std::u16string> models;
};

Fixture* g_fixture = nullptr;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void WriteModel(Fixture& f, const std::string& name, const std::string& text) {
  const auto path = f.dir / name;
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // server opens it.
  std::ofstream(path, std::ios::binary) << text;
  f.models.push_back(Wide(path.string()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("OLE_CLASS_REGISTRY", FUZZ_CLASS_REGISTRY, 1);
  // Static, because g_fixture keeps its address for every later input.
  static Fixture fixture;
  fixture.dir = testing_support::ProcessScratchDirectory("fuzz_predict");
  WriteModel(fixture, "one.md", "velvorn model 1\nkind = prediction\ninput x = \"Close\"\nformula = x * 2 + 1\n");
  // A c of 1 makes the divisor zero.
  WriteModel(fixture, "three.md",
             "velvorn model 1\nkind = trading strategy\ninput a = \"High\"\ninput b = \"Low\"\ninput c = \"Close\"\n"
             "formula = (a + b) / (c - 1)\nlong = output > a\nshort = output < b\nmissing = -7\n");
  WriteModel(fixture, "zero.md", "velvorn model 1\nkind = prediction\nformula = 42\n");
  g_fixture = &fixture;
  if (!ole::SUCCEEDED(ole::CoInitialize(nullptr))) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  ole::CLSID clsid{};
  FUZZ_CHECK(ole::CLSIDFromProgID(u"Velvorn_Runtime.DLL", &clsid) == ole::S_OK);
  ole::IDispatch* server = nullptr;
  FUZZ_CHECK(ole::CoCreateInstance(clsid, nullptr, ole::CLSCTX_INPROC_SERVER, ole::IID_IDispatch,
                                   reinterpret_cast<void**>(&server)) == ole::S_OK);

  // Open one of the models, or none.
  const std::uint8_t model = in.Byte() % 4;
  // Value 3 matches no model, so the member is then called on a server with nothing opened.
  if (model < g_fixture->models.size()) {
    const std::u16string& name = g_fixture->models[model];
    ole::VARIANT arg{};
    arg.vt = ole::VT_BSTR;
    arg.bstrVal = ole::SysAllocStringLen(name.data(), static_cast<ole::UINT>(name.size()));
    ole::DISPPARAMS params{&arg, nullptr, 1, 0};
    ole::VARIANT result{};
    FUZZ_CHECK(server->Invoke(1, ole::GUID_NULL, 0, ole::DISPATCH_METHOD, &params, &result, nullptr, nullptr) ==
               ole::S_OK);
    FUZZ_CHECK(result.vt == ole::VT_I4 && result.lVal == 0);
    ole::SysFreeString(arg.bstrVal);
  }

  const std::uint8_t memberByte = in.Byte();
  // Remainders 0 to 8 are the member itself, 9 and 10 become 7, and 11 takes any 32-bit id.
  const ole::DISPID member = memberByte % 12 == 11  ? static_cast<ole::DISPID>(in.U32())
                             : memberByte % 12 >= 9 ? 7  // Predict, most of the time
                                                    : memberByte % 12;
  const ole::WORD kinds[] = {ole::DISPATCH_METHOD, ole::DISPATCH_PROPERTYGET,
                             ole::DISPATCH_METHOD | ole::DISPATCH_PROPERTYGET, ole::DISPATCH_PROPERTYPUT};
  const ole::WORD flags = kinds[in.Byte() % 4];
  const ole::UINT count = in.Byte() % 6;

  Call call;
  std::vector<ole::VARIANT> args;
  // Invoke takes arguments last to first, so args[count - 1] is the first in call order.
  for (ole::UINT i = 0; i < count; ++i) args.push_back(BuildArgument(in, call, 0));
  ole::DISPID named = -3;  // the property-put argument
  const bool withNamed = flags == ole::DISPATCH_PROPERTYPUT && count > 0;
  ole::DISPPARAMS params{args.empty() ? nullptr : args.data(), withNamed ? &named : nullptr, count,
                         withNamed ? 1u : 0u};

  // Copies guards and data alike; a borrowing array adds an empty entry, which keeps the indexes
  // in step with call.arrays.
  std::vector<std::vector<double>> before;
  for (auto& a : call.arrays) before.push_back(a->storage);
  std::vector<ole::LONG> integersBefore;
  for (auto& i : call.integers) integersBefore.push_back(*i);

  ole::VARIANT result{};
  ole::EXCEPINFO info{};
  // Starts out of range, so a mismatch reported without an argument index fails the check below.
  ole::UINT argError = ~0u;
  const bool withResult = in.Byte() % 8 != 0;
  const ole::HRESULT hr =
      server->Invoke(member, ole::GUID_NULL, 0, flags, &params, withResult ? &result : nullptr, &info, &argError);

  if (hr == ole::DISP_E_EXCEPTION) FUZZ_CHECK(info.bstrDescription && ole::SysStringLen(info.bstrDescription) > 0);
  if (hr == ole::DISP_E_TYPEMISMATCH || hr == ole::DISP_E_PARAMNOTFOUND) FUZZ_CHECK(argError < count);
  // Freed whatever the outcome: info starts zeroed, and SysFreeString ignores null.
  ole::SysFreeString(info.bstrDescription);
  ole::SysFreeString(info.bstrSource);
  ole::SysFreeString(info.bstrHelpFile);
  ole::VariantClear(&result);

  for (std::size_t i = 0; i < call.integers.size(); ++i) FUZZ_CHECK(*call.integers[i] == integersBefore[i]);
  for (auto& a : call.arrays) FUZZ_CHECK(a->Get()->cLocks == a->locks);

  // Where a successful Predict may write: dimension 1 (the rows) times 3
  // columns of the outputs argument, the third in call order.
  const double* outBegin = nullptr;
  std::size_t stride = 0, rows = 0;
  if (hr == ole::S_OK && member == 7) {
    FUZZ_CHECK(count == 3 || count == 4);
    auto unwrap = [](const ole::VARIANT& v) -> const ole::VARIANT& {
      return v.vt == (ole::VT_VARIANT | ole::VT_BYREF) ? *v.pvarVal : v;
    };
    const ole::VARIANT& rowsArg = unwrap(args[count - 1]);
    const ole::VARTYPE rowKind = rowsArg.vt & ~ole::VT_BYREF;
    const bool byRef = rowsArg.vt & ole::VT_BYREF;
    // A negative count becomes a huge unsigned one and then fails the stride check.
    rows = rowKind == ole::VT_I2 ? static_cast<std::size_t>(byRef ? *rowsArg.piVal : rowsArg.iVal)
                                 : static_cast<std::size_t>(byRef ? *rowsArg.plVal : rowsArg.lVal);
    const ole::VARIANT& outArg = unwrap(args[count - 3]);
    const ole::SAFEARRAY* out = (outArg.vt & ole::VT_BYREF) ? *outArg.pparray : outArg.parray;
    FUZZ_CHECK(out && out->cDims == 2 && out->cbElements == 8);
    // Bounds are stored last dimension first, so index 1 is the rows and index 0 the columns. Rows
    // vary fastest in memory, which makes each column one run of `stride` doubles.
    stride = out->rgsabound[1].cElements;
    FUZZ_CHECK(stride >= rows && out->rgsabound[0].cElements == 3);
    outBegin = static_cast<const double*>(out->pvData);
  }
  for (std::size_t k = 0; k < call.arrays.size(); ++k) {
    const std::vector<double>& now = call.arrays[k]->storage;
    for (std::size_t i = 0; i < now.size(); ++i) {
      // Compared as bytes, so an untouched NaN counts as unchanged and 0 turning into -0 as a
      // write.
      const bool same = std::memcmp(&now[i], &before[k][i], sizeof(double)) == 0;
      if (same) continue;
      const double* at = &now[i];
      bool allowed = false;
      if (outBegin && at >= outBegin && at < outBegin + 3 * stride)
        allowed = static_cast<std::size_t>(at - outBegin) % stride < rows;
      FUZZ_CHECK(allowed);
    }
  }
  server->Release();
  return 0;
}
