#include "ole/local/local_client.h"

#include <fcntl.h>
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
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ole/bstr.h"
#include "ole/hresult.h"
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

std::atomic<int> runningServers{0};

// How long the first handshake may take.
constexpr std::uint64_t kStartTimeoutUsec = 30'000'000;
// How long a server may take to end once its client has let go.
constexpr int kEndGraceMilliseconds = 5000;
constexpr UINT kNoArgError = 0xFFFFFFFFu;

#define CALL_TRY(expression)               \
  do {                                     \
    const HRESULT call_hr_ = (expression); \
    if (FAILED(call_hr_)) return call_hr_; \
  } while (0)

HRESULT BusStatus(int r) { return r < 0 ? wire::StatusOfBusError(r) : S_OK; }

void SleepMilliseconds(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1'000'000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// How a child ended, from its wait status.
std::string EndText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // "was killed by signal 11 (Segmentation fault)"
    const int signal = WTERMSIG(status);
    const char* name = strsignal(signal);
    return "was killed by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : std::string());
  }
  return "ended";
}

// The process of one local server and its connection.
class ServerProcess {
 public:
  ServerProcess(std::string path, pid_t pid, sd_bus* bus) : path_(std::move(path)), pid_(pid), bus_(bus) {
    ++runningServers;
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Close(); }

  const std::string& Path() const { return path_; }
  sd_bus* Bus() const { return bus_; }
  bool Running() const { return bus_ != nullptr; }
  const std::string& Ended() const { return ended_; }

  // Closes the connection, which tells the server to end, and waits for it.
  void Close() {
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    if (pid_ > 0) {
      for (int waited = 0; waited < kEndGraceMilliseconds && !Reap(); waited += 5) SleepMilliseconds(5);
      if (pid_ > 0) Kill();
    }
  }

  // Whether the server still runs. One that has ended since the last call
  // (a zombie by now) is reaped and its connection closed, so that the next
  // call is not sent to it and says that it is no longer running.
  bool StillRunning() {
    if (bus_ && pid_ > 0 && Reap()) bus_ = sd_bus_flush_close_unref(bus_);
    return Running();
  }

  // After a broken call: how the server ended (it is reaped or stopped).
  void Lost(bool timedOut) {
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    if (timedOut) {
      Kill();
      ended_ = "did not answer in time and was stopped";
      return;
    }
    for (int waited = 0; waited < 2000 && !Reap(); waited += 5) SleepMilliseconds(5);
    if (pid_ > 0) {
      Kill();
      ended_ = "closed its connection and was stopped";
    }
  }

 private:
  // True once the process is gone (and reaped).
  bool Reap() {
    if (pid_ <= 0) return true;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    if (r == pid_) ended_ = EndText(status);
    pid_ = -1;
    CountEnded();
    return true;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    CountEnded();
  }
  static void CountEnded() {
    if (--runningServers == 0) DropSharedArrayPool();
  }

  std::string path_;
  pid_t pid_;
  sd_bus* bus_;
  std::string ended_;
};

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
    if (hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT) return Remembered(names, count, ids);
    if (FAILED(hr)) return hr;
    HRESULT status = S_OK;
    const void* data = nullptr;
    std::size_t bytes = 0;
    hr = BusStatus(sd_bus_message_read(reply, "i", &status));
    if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_read_array(reply, 'i', &data, &bytes));
    if (SUCCEEDED(hr)) {
      for (UINT i = 0; i < count; ++i)
        ids[i] = i < bytes / sizeof(DISPID) ? static_cast<const DISPID*>(data)[i] : DISPID_UNKNOWN;
      if (status == S_OK && count == 1 && names[0] && riid == GUID_NULL && resolved_.size() < kMaxRemembered)
        resolved_[{names[0], lcid}] = ids[0];
    }
    sd_bus_message_unref(reply);
    return FAILED(hr) ? hr : status;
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
    hr = ReadReply(reply, args, result, exception, argError, arrays);
    sd_bus_message_unref(reply);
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

  // Sends a call and waits for its reply. When the connection breaks or the
  // time runs out, *lost says how the server went (and it has been reaped).
  HRESULT Send(sd_bus_message* call, sd_bus_message** reply, std::string* lost, HRESULT* lostCode = nullptr) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal
    const int r = sd_bus_call(process_->Bus(), call, timeoutUsec_, &error, reply);
    if (r >= 0) return S_OK;
    const bool methodError = sd_bus_error_is_set(&error) && r != -ETIMEDOUT && r != -ECONNRESET && r != -ENOTCONN &&
                             r != -EPIPE && r != -ESHUTDOWN;
    if (methodError) {
      ReportOnce("local server " + process_->Path() + " refused a call: " + (error.message ? error.message : ""));
      sd_bus_error_free(&error);
      return E_UNEXPECTED;
    }
    sd_bus_error_free(&error);
    const bool timedOut = r == -ETIMEDOUT;
    process_->Lost(timedOut);
    const std::string what =
        timedOut ? "did not answer within " + std::to_string(timeoutUsec_ / 1'000'000) + " seconds and was stopped"
                 : "ended during the call: it " + process_->Ended();
    ReportOnce("local server " + process_->Path() + " " + what);
    if (lost) {
      *lost = what;
      if (lostCode) *lostCode = timedOut ? RPC_E_TIMEOUT : RPC_E_DISCONNECTED;
      return S_OK;
    }
    return timedOut ? RPC_E_TIMEOUT : RPC_E_DISCONNECTED;
  }

  HRESULT ReadReply(sd_bus_message* reply, DISPPARAMS& args, VARIANT* result, EXCEPINFO* exception, UINT* argError,
                    std::vector<wire::ArrayArgument>& arrays) {
    ReceivedValues storage;
    HRESULT status = S_OK;
    VARIANT received{};
    CALL_TRY(BusStatus(sd_bus_message_read(reply, "i", &status)));
    CALL_TRY(wire::ReadValue(reply, &received, &storage));
    CALL_TRY(BusStatus(sd_bus_message_enter_container(reply, 'a', "(u(qv))")));
    HRESULT writeBack = S_OK;
    for (;;) {
      const int end = sd_bus_message_at_end(reply, false);
      CALL_TRY(BusStatus(end));
      if (end > 0) break;
      std::uint32_t index = 0;
      VARIANT value{};
      CALL_TRY(BusStatus(sd_bus_message_enter_container(reply, 'r', "u(qv)")));
      CALL_TRY(BusStatus(sd_bus_message_read(reply, "u", &index)));
      CALL_TRY(wire::ReadValue(reply, &value, &storage));
      CALL_TRY(BusStatus(sd_bus_message_exit_container(reply)));
      if (index >= args.cArgs) return E_UNEXPECTED;
      const HRESULT hr = WriteBack(args.rgvarg[index], value, storage, arrays);
      if (FAILED(hr) && SUCCEEDED(writeBack)) writeBack = hr;
    }
    CALL_TRY(BusStatus(sd_bus_message_exit_container(reply)));
    EXCEPINFO info{};
    std::uint32_t errorIndex = kNoArgError;
    CALL_TRY(wire::ReadExcepInfo(reply, &info));
    const HRESULT tail = BusStatus(sd_bus_message_read(reply, "u", &errorIndex));
    if (FAILED(tail)) {
      SysFreeString(info.bstrSource);
      SysFreeString(info.bstrDescription);
      SysFreeString(info.bstrHelpFile);
      return tail;
    }
    if (status == DISP_E_EXCEPTION && exception) {
      *exception = info;
    } else {
      SysFreeString(info.bstrSource);
      SysFreeString(info.bstrDescription);
      SysFreeString(info.bstrHelpFile);
    }
    if (FAILED(status) && argError && errorIndex != kNoArgError) *argError = errorIndex;
    if (SUCCEEDED(status) && result) CALL_TRY(CopyOut(received, result));
    return SUCCEEDED(status) ? writeBack : status;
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
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, kStartTimeoutUsec);
  if (r >= 0) r = sd_bus_start(bus);
  auto* process = new ServerProcess(registration.localServer, pid, bus);
  // The handshake and a first answer tell that the program is a server.
  if (r >= 0) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal
    r = sd_bus_call_method(bus, nullptr, wire::kObjectPath, "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, "");
    sd_bus_error_free(&error);
  }
  if (r < 0) {
    process->Lost(false);
    ReportOnce("local server " + registration.localServer + " (registered in " + registration.file +
               ") did not start as a server: " +
               (process->Ended().empty() ? std::string(std::strerror(-r)) : "it " + process->Ended()));
    delete process;
    return CO_E_SERVER_EXEC_FAILURE;
  }
  const std::string source = registration.progId.empty() ? GuidToString(registration.clsid) : registration.progId;
  *ppv = static_cast<IDispatch*>(new LocalServerProxy(source, registration.localServerTimeoutUsec, process));
  return S_OK;
}

int RunningLocalServerCount() { return runningServers; }

}  // namespace ole
