#include "ole/local/local_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ole/bstr.h"
#include "ole/hresult.h"
#include "ole/local/server_process.h"
#include "ole/local/shared_memory.h"
#include "ole/local/wire.h"
#include "ole/safearray.h"
#include "ole/trusted_file.h"
#include "ole/unknown_impl.h"
#include "ole/variant.h"

extern char** environ;

namespace ole {

namespace {

using wire::ReceivedValues;

using local::Clock;
using local::Drive;
using local::IsDisconnect;
using local::Seconds;
using local::ServerProcess;
using local::Waited;
using local::WaitScope;

constexpr UINT kNoArgError = 0xFFFFFFFFu;

#define CALL_TRY(expression)               \
  do {                                     \
    const HRESULT call_hr_ = (expression); \
    if (FAILED(call_hr_)) return call_hr_; \
  } while (0)

HRESULT BusStatus(int r) { return r < 0 ? wire::StatusOfBusError(r) : S_OK; }

// Copies a value received from the server into the caller's own storage.
HRESULT CopyOut(const VARIANT& received, VARIANT* out) {
  VariantInit(out);
  CALL_TRY(VariantCopy(out, &received));
  if ((out->vt & VT_ARRAY) && out->parray)
    out->parray->fFeatures &= static_cast<USHORT>(~(FADF_FIXEDSIZE | FADF_HAVEVARTYPE));
  return S_OK;
}

bool SameBounds(const SAFEARRAY& a, const SAFEARRAY& b) {
  if (a.cDims != b.cDims) return false;
  for (USHORT d = 0; d < a.cDims; ++d)
    if (a.rgsabound[d].cElements != b.rgsabound[d].cElements || a.rgsabound[d].lLbound != b.rgsabound[d].lLbound)
      return false;
  return true;
}

// Whether what the server left in a by-reference argument can be written back
// into it: a reference keeps its kind (a VARIANT reference takes any), and an
// array written in place is one that was sent, with its bounds.
bool Fits(const VARIANT& arg, const VARIANT& received, const ReceivedValues& storage,
          const std::vector<wire::ArrayArgument>& sent) {
  const VARTYPE base = arg.vt & ~VT_BYREF;
  if (!(arg.vt & VT_BYREF) || !arg.byref) return false;
  if (base == VT_VARIANT) return true;
  if (received.vt != base) return false;
  if (!wire::IsPlainArray(base)) return true;
  const SAFEARRAY* theirs = received.parray;
  if (std::find(storage.inPlace.begin(), storage.inPlace.end(), theirs) == storage.inPlace.end()) return true;
  const SAFEARRAY* mine = *arg.pparray;
  const bool wasSent =
      std::any_of(sent.begin(), sent.end(), [&](const wire::ArrayArgument& a) { return a.array == mine; });
  return mine && wasSent && SameBounds(*mine, *theirs) && mine->cbElements == theirs->cbElements;
}

// Writes what the server left in a by-reference argument back into what the
// caller's argument refers to.
HRESULT WriteBack(VARIANT& arg, const VARIANT& received, const ReceivedValues& storage,
                  std::vector<wire::ArrayArgument>& sent) {
  const VARTYPE base = arg.vt & ~VT_BYREF;
  if (!(arg.vt & VT_BYREF) || !arg.byref) return E_UNEXPECTED;
  if (base == VT_VARIANT) {
    VariantClear(arg.pvarVal);
    return CopyOut(received, arg.pvarVal);
  }
  if (received.vt != base) return E_UNEXPECTED;  // a reference keeps its kind
  if (wire::IsPlainArray(base)) {
    SAFEARRAY* mine = *arg.pparray;
    const SAFEARRAY* theirs = received.parray;
    const bool inPlace = std::find(storage.inPlace.begin(), storage.inPlace.end(), theirs) != storage.inPlace.end();
    if (inPlace) {
      auto block =
          std::find_if(sent.begin(), sent.end(), [&](const wire::ArrayArgument& a) { return a.array == mine; });
      if (!mine || block == sent.end() || !SameBounds(*mine, *theirs) || mine->cbElements != theirs->cbElements)
        return E_UNEXPECTED;
      if (block->block.Bytes() > 0) std::memcpy(mine->pvData, block->block.Data(), block->block.Bytes());
      return S_OK;
    }
    SAFEARRAY* copy = nullptr;
    CALL_TRY(SafeArrayCopy(received.parray, &copy));
    if (copy) copy->fFeatures &= static_cast<USHORT>(~(FADF_FIXEDSIZE | FADF_HAVEVARTYPE));
    if (mine && FAILED(SafeArrayDestroy(mine))) {
      SafeArrayDestroy(copy);
      return DISP_E_ARRAYISLOCKED;
    }
    *arg.pparray = copy;
    return S_OK;
  }
  switch (base) {
    case VT_BSTR: {
      const BSTR copy =
          received.bstrVal ? SysAllocStringLen(received.bstrVal, SysStringLen(received.bstrVal)) : nullptr;
      if (received.bstrVal && !copy) return E_OUTOFMEMORY;
      SysFreeString(*arg.pbstrVal);
      *arg.pbstrVal = copy;
      return S_OK;
    }
    default: {
      // A plain value: as many bytes as the kind has (the union holds it at its start).
      const std::optional<std::size_t> size = ValueBytes(base);
      if (!size) return DISP_E_BADVARTYPE;
      std::memcpy(arg.byref, &received.llVal, *size);
      return S_OK;
    }
  }
}

// The array an argument carries, or nullptr.
SAFEARRAY* ArrayOf(const VARIANT& arg) {
  if (wire::IsPlainArray(arg.vt)) return arg.parray;
  if ((arg.vt & VT_BYREF) && wire::IsPlainArray(arg.vt & ~VT_BYREF) && arg.pparray) return *arg.pparray;
  return nullptr;
}

// Arrays go to the server as their own shared memory or as a copy of their
// elements, so each must hold plain values in memory of its own: a descriptor
// that says otherwise would make the copy read or write where the caller never
// meant. The reason when not, with the argument's place in the caller's order.
std::string CheckArrays(const DISPPARAMS& args, UINT* at) {
  struct Range {
    const unsigned char* begin;
    std::size_t bytes;
    UINT index;
  };
  std::vector<Range> ranges;
  const auto position = [&](UINT index) { return "Argument " + std::to_string(args.cArgs - index); };
  for (UINT i = 0; i < args.cArgs; ++i) {
    const SAFEARRAY* array = ArrayOf(args.rgvarg[i]);
    if (!array) continue;
    *at = i;
    constexpr USHORT kOtherKinds = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;
    if (array->cDims == 0) return position(i) + ": the array has no dimension";
    if (array->fFeatures & kOtherKinds)
      return position(i) + ": the array's elements are not numbers; only arrays of plain values can be shared";
    if (array->cbElements == 0 || array->cbElements > wire::kMaxElementBytes)
      return position(i) + ": the array's elements are " + std::to_string(array->cbElements) + " bytes";
    std::vector<ULONG> counts;
    for (USHORT d = 0; d < array->cDims; ++d) counts.push_back(array->rgsabound[d].cElements);
    std::size_t bytes = 0;
    if (!wire::ArrayBytes(counts, array->cbElements, &bytes)) return position(i) + ": the array is too large to share";
    if (bytes > 0 && !array->pvData)
      return position(i) + ": the array holds " + std::to_string(bytes / array->cbElements) + " elements but no data";
    const auto* begin = static_cast<const unsigned char*>(array->pvData);
    for (const Range& other : ranges) {
      if (ArrayOf(args.rgvarg[other.index]) == array) continue;  // the same array twice shares one block
      if (bytes > 0 && other.bytes > 0 && std::less<>()(begin, other.begin + other.bytes) &&
          std::less<>()(other.begin, begin + bytes))
        return position(i) + " shares memory with argument " + std::to_string(args.cArgs - other.index) +
               "; each array must have memory of its own";
    }
    ranges.push_back({begin, bytes, i});
  }
  return {};
}

class LocalServerProxy final : public UnknownImpl<IDispatch, IID_IDispatch> {
 public:
  LocalServerProxy(std::string source, std::uint64_t timeoutUsec, ServerProcess* process)
      : source_(std::move(source)), timeoutUsec_(timeoutUsec), process_(process) {}

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, void** info) override {
    if (info) *info = nullptr;
    return DISP_E_BADINDEX;
  }

  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    if ((count > 0 && !names) || !ids) return E_POINTER;
    if (!process_->Running()) return Remembered(names, count, ids);
    // A name's id is fixed for the object's life: one resolved before, for
    // the same locale, costs no round trip (a client looks its members up
    // again at every call).
    if (count == 1 && names[0] && riid == GUID_NULL) {
      const auto found = resolved_.find({names[0], lcid});
      if (found != resolved_.end()) {
        ids[0] = found->second;
        return S_OK;
      }
    }
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    HRESULT hr = BusStatus(sd_bus_message_new_method_call(process_->Bus(), &call, nullptr, wire::kObjectPath,
                                                          wire::kInterface, "GetIDsOfNames"));
    if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_append_array(call, 'y', &riid, sizeof(IID)));
    if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_open_container(call, 'a', "aq"));
    for (UINT i = 0; SUCCEEDED(hr) && i < count; ++i) {
      const OLECHAR* name = names[i] ? names[i] : u"";
      hr = wire::AppendText(call, name, std::char_traits<char16_t>::length(name));
    }
    if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_close_container(call));
    if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_append(call, "u", lcid));
    if (SUCCEEDED(hr)) hr = Send(call, &reply, nullptr);
    sd_bus_message_unref(call);
    if (hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT || hr == E_ABORT || hr == RPC_E_INVALID_DATAPACKET) {
      const HRESULT known = Remembered(names, count, ids);
      return SUCCEEDED(known) ? known : hr;
    }
    if (FAILED(hr)) return hr;
    // (i status, ai ids): an id for every name, or none with a failure.
    HRESULT status = S_OK;
    const void* data = nullptr;
    std::size_t bytes = 0;
    bool readable = sd_bus_message_has_signature(reply, "iai") > 0 && sd_bus_message_read(reply, "i", &status) > 0 &&
                    sd_bus_message_read_array(reply, 'i', &data, &bytes) >= 0 && sd_bus_message_at_end(reply, true) > 0;
    readable = readable && (bytes == count * sizeof(DISPID) || (FAILED(status) && bytes == 0));
    if (!readable) {
      sd_bus_message_unref(reply);
      Unreadable("its answer to a name lookup does not hold one id for each name");
      for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
      return RPC_E_INVALID_DATAPACKET;
    }
    for (UINT i = 0; i < count; ++i) ids[i] = bytes > 0 ? static_cast<const DISPID*>(data)[i] : DISPID_UNKNOWN;
    if (status == S_OK && count == 1 && names[0] && riid == GUID_NULL && resolved_.size() < kMaxRemembered)
      resolved_[{names[0], lcid}] = ids[0];
    sd_bus_message_unref(reply);
    return status;
  }

  HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* argError) override {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    DISPPARAMS& args = params ? *params : none;
    if ((args.cArgs && !args.rgvarg) || (args.cNamedArgs && !args.rgdispidNamedArgs)) return E_POINTER;
    if (args.cNamedArgs > args.cArgs) return E_INVALIDARG;
    if (!process_->StillRunning())
      return Gone(exception, RPC_E_DISCONNECTED, "is no longer running: it " + process_->Ended());
    if (result) VariantInit(result);
    UINT badArray = 0;
    if (const std::string bad = CheckArrays(args, &badArray); !bad.empty()) {
      if (argError) *argError = badArray;
      return Refuse(exception, E_INVALIDARG, bad);
    }

    std::vector<wire::ArrayArgument> arrays;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    HRESULT hr = BusStatus(
        sd_bus_message_new_method_call(process_->Bus(), &call, nullptr, wire::kObjectPath, wire::kInterface, "Invoke"));
    if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_append(call, "i", member));
    if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_append_array(call, 'y', &riid, sizeof(IID)));
    if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_append(call, "uq", lcid, flags));
    if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_open_container(call, 'a', "(qv)"));
    for (UINT i = 0; SUCCEEDED(hr) && i < args.cArgs; ++i) {
      hr = wire::AppendValue(call, args.rgvarg[i], &arrays, &SharedArrayFd);
      if (FAILED(hr) && argError) *argError = i;
    }
    if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_close_container(call));
    if (SUCCEEDED(hr))
      hr = BusStatus(sd_bus_message_append_array(call, 'i', args.rgdispidNamedArgs, args.cNamedArgs * sizeof(DISPID)));
    if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_append(call, "b", result != nullptr));
    if (FAILED(hr)) {
      sd_bus_message_unref(call);
      return hr;
    }
    std::string lost;
    HRESULT lostCode = S_OK;
    hr = Send(call, &reply, &lost, &lostCode);
    sd_bus_message_unref(call);
    if (!lost.empty()) return Gone(exception, lostCode, lost);
    if (FAILED(hr)) return hr;
    std::string unreadable;
    hr = ReadReply(reply, args, result, exception, argError, arrays, &unreadable);
    sd_bus_message_unref(reply);
    if (!unreadable.empty()) {
      const std::string what = Unreadable(unreadable);
      return Gone(exception, RPC_E_INVALID_DATAPACKET, what);
    }
    return hr;
  }

 private:
  ~LocalServerProxy() override { delete process_; }

  // Once the server is gone, a name it resolved before (for any locale)
  // keeps its id, so that the call that follows fails with a description of
  // what happened to the server rather than at the lookup, whose status can
  // say no more than RPC_E_DISCONNECTED. A name never resolved gets that
  // status.
  HRESULT Remembered(LPOLESTR* names, UINT count, DISPID* ids) const {
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (count != 1 || !names[0]) return RPC_E_DISCONNECTED;
    const std::u16string_view name = names[0];
    const auto found = resolved_.lower_bound({std::u16string(name), LCID{0}});
    if (found == resolved_.end() || found->first.first != name) return RPC_E_DISCONNECTED;
    ids[0] = found->second;
    return S_OK;
  }

  // A call the server cannot answer: DISP_E_EXCEPTION naming what happened.
  HRESULT Gone(EXCEPINFO* exception, HRESULT scode, const std::string& what) {
    return Refuse(exception, scode, "The server " + process_->Path() + " " + what);
  }

  HRESULT Refuse(EXCEPINFO* exception, HRESULT scode, const std::string& text) {
    if (exception) {
      *exception = EXCEPINFO{};
      exception->bstrSource = StringToOleStr(source_);
      exception->bstrDescription = StringToOleStr(text);
      exception->scode = scode;
    }
    return DISP_E_EXCEPTION;
  }

  // Sends a call and waits for its reply, with the installed waiter. When
  // the server cannot answer (the connection broke, the time ran out, the
  // user cancelled, or what came back cannot be read), *lost says what
  // happened and *lostCode its status, and the server is gone (reaped or
  // stopped); without `lost` the status alone is returned.
  HRESULT Send(sd_bus_message* call, sd_bus_message** reply, std::string* lost, HRESULT* lostCode = nullptr) {
    *reply = nullptr;
    const Clock::time_point start = Clock::now();
    sd_bus_message* answer = nullptr;
    sd_bus_slot* slot = nullptr;
    // No limit of sd-bus's own: the call's limit is kept here, so that a
    // timeout and a connection that ended are told apart.
    int error = sd_bus_call_async(process_->Bus(), &slot, call, TakeReply, &answer, UINT64_MAX);
    Waited waited = Waited::kBroken;
    if (error >= 0) {
      const WaitScope scope(process_->Path());
      waited = Drive(
          process_->Bus(), [&answer] { return answer != nullptr; }, start + std::chrono::microseconds(timeoutUsec_),
          scope, &error);
    }
    sd_bus_slot_unref(slot);
    std::string what;
    HRESULT code = RPC_E_DISCONNECTED;
    switch (waited) {
      case Waited::kDone:
        if (!sd_bus_message_is_method_error(answer, nullptr)) {
          *reply = answer;
          return S_OK;
        }
        if (!sd_bus_message_is_method_error(answer, SD_BUS_ERROR_NO_REPLY)) {
          // The server's own refusal: it did not understand the call.
          const sd_bus_error* refusal = sd_bus_message_get_error(answer);
          ReportOnce("local server " + process_->Path() +
                     " refused a call: " + (refusal && refusal->message ? refusal->message : ""));
          sd_bus_message_unref(answer);
          return E_UNEXPECTED;
        }
        // sd-bus's word for a call whose connection ended.
        sd_bus_message_unref(answer);
        process_->Lost();
        what = "ended during the call: it " + process_->Ended();
        break;
      case Waited::kBroken:
        if (IsDisconnect(error)) {
          process_->Lost();
          what = "ended during the call: it " + process_->Ended();
        } else {
          process_->Stop("sent what this program cannot read and was stopped");
          what = "sent a reply this program cannot read (" + std::string(std::strerror(-error)) + ") and was stopped";
          code = RPC_E_INVALID_DATAPACKET;
        }
        break;
      case Waited::kTimedOut:
        process_->Stop("did not answer in time and was stopped");
        what = "did not answer within " + Seconds(timeoutUsec_) + " and was stopped";
        code = RPC_E_TIMEOUT;
        break;
      case Waited::kCancelled: {
        const auto waitedFor = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        process_->Stop("was stopped when a call to it was cancelled");
        what = "was stopped: the call was cancelled after " + std::to_string(waitedFor) +
               (waitedFor == 1 ? " second" : " seconds");
        code = E_ABORT;
        break;
      }
    }
    ReportOnce("local server " + process_->Path() + " " + what);
    if (lost) {
      *lost = what;
      if (lostCode) *lostCode = code;
      return S_OK;
    }
    return code;
  }

  static int TakeReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    *static_cast<sd_bus_message**>(userdata) = sd_bus_message_ref(m);
    return 0;
  }

  // Reads the reply of an Invoke whole before anything of the caller's is
  // written. A reply that is not what a server sends (another form, fields
  // past its end, a value that does not read, a reference answered that was
  // not sent as one, or twice, or with another kind, an argument beyond the
  // call's) leaves every value of the caller as it was, and *unreadable says
  // what was wrong with it.
  HRESULT ReadReply(sd_bus_message* reply, DISPPARAMS& args, VARIANT* result, EXCEPINFO* exception, UINT* argError,
                    std::vector<wire::ArrayArgument>& arrays, std::string* unreadable) {
    ReceivedValues storage;
    HRESULT status = S_OK;
    VARIANT received{};
    struct Referred {
      std::uint32_t index;
      VARIANT value;
    };
    std::vector<Referred> referred;
    EXCEPINFO info{};
    struct FreeInfo {
      EXCEPINFO& info;
      ~FreeInfo() {
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
      }
    } freeInfo{info};
    std::uint32_t errorIndex = kNoArgError;
    const auto bad = [unreadable](const char* why) {
      *unreadable = why;
      return E_UNEXPECTED;
    };
    if (sd_bus_message_has_signature(reply, "i(qv)a(u(qv))(qaqaqaqui)u") <= 0)
      return bad("its answer to a call is not of the form of one");
    if (sd_bus_message_read(reply, "i", &status) <= 0 || FAILED(wire::ReadValue(reply, &received, &storage)))
      return bad("the result in its answer cannot be read");
    if (sd_bus_message_enter_container(reply, 'a', "(u(qv))") <= 0) return bad("its answer cannot be read");
    for (;;) {
      const int end = sd_bus_message_at_end(reply, false);
      if (end < 0) return bad("its answer cannot be read");
      if (end > 0) break;
      Referred value{0, VARIANT{}};
      if (sd_bus_message_enter_container(reply, 'r', "u(qv)") <= 0 ||
          sd_bus_message_read(reply, "u", &value.index) <= 0 ||
          FAILED(wire::ReadValue(reply, &value.value, &storage)) || sd_bus_message_exit_container(reply) <= 0)
        return bad("a by-reference value in its answer cannot be read");
      if (value.index >= args.cArgs || !(args.rgvarg[value.index].vt & VT_BYREF))
        return bad("its answer gives back an argument that was not passed by reference");
      for (const Referred& before : referred)
        if (before.index == value.index) return bad("its answer gives back an argument twice");
      if (!Fits(args.rgvarg[value.index], value.value, storage, arrays))
        return bad("its answer gives back an argument of another kind or size than was sent");
      referred.push_back(value);
    }
    if (sd_bus_message_exit_container(reply) <= 0 || FAILED(wire::ReadExcepInfo(reply, &info)) ||
        sd_bus_message_read(reply, "u", &errorIndex) <= 0)
      return bad("the error information in its answer cannot be read");
    if (sd_bus_message_at_end(reply, true) <= 0) return bad("its answer holds more than an answer does");
    // The argument in error, where the status says that there is one.
    const bool namesArgument = status == DISP_E_TYPEMISMATCH || status == DISP_E_PARAMNOTFOUND;
    if (namesArgument && errorIndex != kNoArgError && errorIndex >= args.cArgs)
      return bad("its answer names an argument beyond those of the call");

    HRESULT writeBack = S_OK;
    for (const Referred& value : referred) {
      const HRESULT hr = WriteBack(args.rgvarg[value.index], value.value, storage, arrays);
      if (FAILED(hr) && SUCCEEDED(writeBack)) writeBack = hr;
    }
    if (status == DISP_E_EXCEPTION && exception) {
      *exception = info;
      info = EXCEPINFO{};
    }
    if (FAILED(status) && argError && errorIndex != kNoArgError) *argError = errorIndex;
    if (SUCCEEDED(status) && result) CALL_TRY(CopyOut(received, result));
    return SUCCEEDED(status) ? writeBack : status;
  }

  // Says that the server sent what cannot be read and stops it, since
  // nothing it sends later could be trusted to belong to the call it answers.
  std::string Unreadable(const std::string& why) {
    process_->Stop("sent what this program cannot read and was stopped");
    const std::string what = "sent a reply this program cannot read (" + why + ") and was stopped";
    ReportOnce("local server " + process_->Path() + " " + what);
    return what;
  }

  static constexpr std::size_t kMaxRemembered = 1024;

  std::string source_;
  std::uint64_t timeoutUsec_;
  ServerProcess* process_;
  std::map<std::pair<std::u16string, LCID>, DISPID> resolved_;  // single names the server resolved, by locale
};

// Starts the program, the file that `program` holds open, with its end of a
// socket pair as fd 3; the client's end in *clientFd. The program is started
// as /proc/self/fd/N, so what runs is the file that was checked, whatever its
// path names by now: N stays open in the child until the program replaces it,
// and closes on that (close-on-exec).
HRESULT Spawn(const std::string& path, const TrustedFile& program, pid_t* pid, int* clientFd) {
  // Above the connection, and below everything closed in the child.
  const FileDescriptor executable(fcntl(program.fd.get(), F_DUPFD_CLOEXEC, wire::kPeerFd + 1));
  if (!executable) {
    ReportOnce("cannot start " + path + ": " + std::strerror(errno));
    return CO_E_SERVER_EXEC_FAILURE;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return E_OUTOFMEMORY;
  int serverEnd = pair[1];
  if (serverEnd == wire::kPeerFd) {  // dup2 onto itself would keep close-on-exec
    serverEnd = fcntl(pair[1], F_DUPFD_CLOEXEC, wire::kPeerFd + 1);
    close(pair[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, serverEnd, wire::kPeerFd);
  for (int fd = wire::kPeerFd + 1; fd < executable.get(); ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, executable.get() + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string fdText = std::to_string(wire::kPeerFd);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(wire::kPeerFdArgument),
                  const_cast<char*>(fdText.c_str()), nullptr};
  // posix_spawn, not posix_spawnp: no search path.
  const std::string executableName = "/proc/self/fd/" + std::to_string(executable.get());
  const int error = posix_spawn(pid, executableName.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(serverEnd);
  if (error != 0) {
    close(pair[0]);
    ReportOnce("cannot start " + path + ": " + std::strerror(error));
    return CO_E_SERVER_EXEC_FAILURE;
  }
  *clientFd = pair[0];
  return S_OK;
}

// Opens the program under the registry's checks; `program` holds it open.
HRESULT CheckProgram(const ClassRegistration& registration, TrustedFile* program) {
  const std::string& path = registration.localServer;
  std::string reason;
  const TrustOutcome opened = OpenTrustedFile(path, TrustedUse::kUse, program, &reason);
  if (opened == TrustOutcome::kMissing) {
    ReportOnce("cannot start " + path + " (registered in " + registration.file + "): no such file");
    return HRESULT_FILE_NOT_FOUND;
  }
  if (opened != TrustOutcome::kTrusted) {
    ReportOnce("refusing " + path + " (registered in " + registration.file + "): " + reason);
    return REGDB_E_CLASSNOTREG;
  }
  if (!IsExecutable(*program)) {
    ReportOnce("cannot start " + path + " (registered in " + registration.file + "): not executable");
    return E_ACCESSDENIED;
  }
  return S_OK;
}

}  // namespace

HRESULT CreateLocalServerObject(const ClassRegistration& registration, REFIID riid, void** ppv) {
  *ppv = nullptr;
  if (!(riid == IID_IUnknown || riid == IID_IDispatch)) return E_NOINTERFACE;
  TrustedFile program;
  CALL_TRY(CheckProgram(registration, &program));
  pid_t pid = -1;
  int fd = -1;
  CALL_TRY(Spawn(registration.localServer, program, &pid, &fd));
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0)
    r = sd_bus_set_fd(bus, fd, fd);
  else
    close(fd);
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  auto* process = new ServerProcess(registration.localServer, pid, bus);
  // The handshake and a first answer (a Ping) tell that the program is a
  // server, within the registration's limit for both together: sd-bus's own
  // limit for the handshake is not the registration's, so the connection is
  // driven here.
  const std::uint64_t limitUsec = registration.localServerStartTimeoutUsec;
  Waited waited = Waited::kBroken;
  bool handshaken = false;
  const bool started = r >= 0;
  bool heard = false;   // anything came from the program during the handshake
  std::string refused;  // the error a first call was answered with
  if (started) {
    const WaitScope scope(registration.localServer);
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(limitUsec);
    // Whether the program sent anything at all, for a handshake that never
    // completes: sd-bus waits for whole lines and says nothing of what it has.
    const auto listen = [&heard, fd] {
      char byte;
      if (!heard && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) heard = true;
    };
    waited = Drive(
        bus, [bus] { return sd_bus_is_ready(bus) > 0; }, deadline, scope, &r, listen);
    if (waited == Waited::kTimedOut && heard) {
      waited = Waited::kBroken;
      r = -EPROTO;
    }
    handshaken = waited == Waited::kDone;
    sd_bus_message* ping = nullptr;
    sd_bus_message* answer = nullptr;
    sd_bus_slot* slot = nullptr;
    if (handshaken) {
      r = sd_bus_message_new_method_call(bus, &ping, nullptr, wire::kObjectPath, "org.freedesktop.DBus.Peer", "Ping");
      if (r >= 0)
        r = sd_bus_call_async(
            bus, &slot, ping,
            [](sd_bus_message* m, void* userdata, sd_bus_error*) {
              *static_cast<sd_bus_message**>(userdata) = sd_bus_message_ref(m);
              return 0;
            },
            &answer, UINT64_MAX);
      waited = r < 0 ? Waited::kBroken
                     : Drive(
                           bus, [&answer] { return answer != nullptr; }, deadline, scope, &r);
    }
    sd_bus_slot_unref(slot);
    sd_bus_message_unref(ping);
    if (waited == Waited::kDone && sd_bus_message_is_method_error(answer, nullptr)) {
      waited = Waited::kBroken;
      r = -ECONNRESET;  // sd-bus's word for a call whose connection ended
      if (!sd_bus_message_is_method_error(answer, SD_BUS_ERROR_NO_REPLY)) {
        const sd_bus_error* error = sd_bus_message_get_error(answer);
        refused = error && error->name ? error->name : "an error";
      }
    }
    sd_bus_message_unref(answer);
  }
  if (waited != Waited::kDone) {
    std::string reason;
    switch (waited) {
      case Waited::kTimedOut:
        process->Stop({});
        reason = "it did not answer within " + Seconds(limitUsec) + " and was stopped";
        break;
      case Waited::kCancelled:
        process->Stop({});
        reason = "its start was cancelled and it was stopped";
        break;
      default:
        if (!refused.empty()) {
          process->Stop({});
          reason = "it answered its first call with " + refused + ", as no server of this kind does, and was stopped";
        } else if (started && r < 0 && !IsDisconnect(r)) {
          // What it sent was not a handshake (or not a reply) this side can read.
          process->Stop({});
          const std::string detail = r == -EPROTO && heard && !handshaken ? "none complete within " + Seconds(limitUsec)
                                                                          : std::string(std::strerror(-r));
          reason = std::string("it sent ") + (handshaken ? "a first answer" : "a handshake") +
                   " this program cannot read (" + detail + ")";
          reason += process->Ended().empty() ? " and was stopped" : "; it " + process->Ended();
        } else {
          process->Lost();
          reason = process->Ended().empty() ? std::string(std::strerror(-r)) : "it " + process->Ended();
        }
        break;
    }
    ReportOnce("local server " + registration.localServer + " (registered in " + registration.file +
               ") did not start as a server: " + reason);
    delete process;
    return CO_E_SERVER_EXEC_FAILURE;
  }
  const std::string source = registration.progId.empty() ? GuidToString(registration.clsid) : registration.progId;
  *ppv = static_cast<IDispatch*>(new LocalServerProxy(source, registration.localServerTimeoutUsec, process));
  return S_OK;
}

}  // namespace ole
