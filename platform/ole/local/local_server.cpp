/*
 * Answers the calls that arrive on one socket by making them on an IDispatch in this process.
 * ServeLocalObject checks the command line and hands the descriptor to ServeLocalConnection, which
 * checks the peer, starts an sd-bus server on it and runs the loop. Handle passes the two known
 * methods to their Answer functions, which read the arguments, call the object and send the reply
 * themselves. Both replies begin with the HRESULT and keep one signature in success and failure.
 * Received arguments live in a ReceivedValues for the length of one call; array mappings can
 * outlive it in the connection's BlockCache.
 */
#include "ole/local/local_server.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ole/local/wire.h"

namespace ole {

namespace {

using wire::ReceivedValues;

// Evaluates the expression once. Success codes other than S_OK pass too, since the test is FAILED.
#define SERVE_TRY(expression)                \
  do {                                       \
    const HRESULT serve_hr_ = (expression);  \
    if (FAILED(serve_hr_)) return serve_hr_; \
  } while (0)

// sd-bus returns 0 or a positive number for success, and 0 also at the end of an array, so just
// negative values become errors.
HRESULT BusStatus(int r) { return r < 0 ? wire::StatusOfBusError(r) : S_OK; }

HRESULT ReadIid(sd_bus_message* m, IID* iid) {
  const void* data = nullptr;
  std::size_t bytes = 0;
  SERVE_TRY(BusStatus(sd_bus_message_read_array(m, 'y', &data, &bytes)));
  // Checked before the copy, which would read past the end of a shorter array.
  if (bytes != sizeof(IID)) return E_INVALIDARG;
  std::memcpy(iid, data, sizeof(IID));
  return S_OK;
}

// Sends (status) alone, for a call that could not be read or answered.
int ReplyStatus(sd_bus_message* call, HRESULT status, const char* rest) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "i", status);
  // For an array the varargs give the element count first, so 0 appends an empty one.
  if (r >= 0 && std::strcmp(rest, "ai") == 0) r = sd_bus_message_append(reply, "ai", 0);
  if (r >= 0 && std::strcmp(rest, "invoke") == 0) {
    // The fields AppendInvokeReply writes, in the same order but empty: result, changed arguments,
    // exception, argument index. The two must change together.
    const EXCEPINFO none{};
    r = sd_bus_message_append(reply, "(qv)", VT_EMPTY, "y", 0);
    if (r >= 0) r = sd_bus_message_append(reply, "a(u(qv))", 0);
    if (r >= 0) r = FAILED(wire::AppendExcepInfo(reply, none)) ? -ENOMEM : 0;
    if (r >= 0) r = sd_bus_message_append(reply, "u", 0u);
  }
  // Given no bus, sd-bus sends on the one the message belongs to.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Reads the interface id, the names and the locale, then replies with the status and one DISPID
// per name. Each reading step runs while hr is a success, so the first failure skips the rest.
int AnswerGetIDsOfNames(sd_bus_message* call, IDispatch* object) {
  IID iid{};
  std::vector<std::u16string> names;
  LCID lcid = 0;
  HRESULT hr = ReadIid(call, &iid);
  if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_enter_container(call, 'a', "aq"));
  while (SUCCEEDED(hr)) {
    const int end = sd_bus_message_at_end(call, false);
    if (end != 0) {
      // A positive end becomes S_OK and finishes the loop; a negative one becomes the error the
      // steps below see.
      hr = BusStatus(end);
      break;
    }
    names.emplace_back();
    hr = wire::ReadText(call, &names.back());
  }
  if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_exit_container(call));
  if (SUCCEEDED(hr)) hr = BusStatus(sd_bus_message_read(call, "u", &lcid));
  // 65535 names pass, 65536 do not.
  if (FAILED(hr) || names.size() > 0xFFFF) return ReplyStatus(call, FAILED(hr) ? hr : E_INVALIDARG, "ai");

  // As BSTRs, which many servers take the names to be.
  std::vector<LPOLESTR> pointers;
  for (const std::u16string& name : names) {
    pointers.push_back(SysAllocStringLen(name.data(), static_cast<UINT>(name.size())));
    // The null entry stays in the list and the object is not called; SysFreeString accepts null in
    // the cleanup.
    if (!pointers.back()) hr = E_OUTOFMEMORY;
  }
  std::vector<DISPID> ids(names.size(), DISPID_UNKNOWN);
  // An exception must not unwind into sd-bus, whose C code called this handler.
  try {
    if (SUCCEEDED(hr))
      hr = object->GetIDsOfNames(iid, pointers.data(), static_cast<UINT>(names.size()), lcid, ids.data());
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  for (LPOLESTR name : pointers) SysFreeString(name);
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "i", hr);
  // Sent on failure too, so that the client can see which names were not found. Entries the object
  // did not fill in are still DISPID_UNKNOWN.
  if (r >= 0) r = sd_bus_message_append_array(reply, 'i', ids.data(), ids.size() * sizeof(DISPID));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// One decoded Invoke. args and sent have the same length and share an index. References in args
// point into the ReceivedValues given to ReadInvoke, which must outlive them.
struct InvokeCall {
  DISPID member = 0;
  IID iid{};
  LCID lcid = 0;
  WORD flags = 0;
  std::vector<VARIANT> args;     // rgvarg order: the last argument first
  std::vector<SAFEARRAY*> sent;  // per argument, the array a reference pointed at as received
  std::vector<DISPID> named;
  // An int because sd-bus stores a 'b' in an int, not in a C++ bool.
  int wantResult = 0;
};

// Reads in wire order: member, interface id, locale and flags, arguments, named ids, wantResult.
// On failure the call is partly filled, and what the values allocated belongs to storage.
HRESULT ReadInvoke(sd_bus_message* m, InvokeCall* call, ReceivedValues* storage) {
  SERVE_TRY(BusStatus(sd_bus_message_read(m, "i", &call->member)));
  SERVE_TRY(ReadIid(m, &call->iid));
  SERVE_TRY(BusStatus(sd_bus_message_read(m, "uq", &call->lcid, &call->flags)));
  SERVE_TRY(BusStatus(sd_bus_message_enter_container(m, 'a', "(qv)")));
  for (;;) {
    const int end = sd_bus_message_at_end(m, false);
    SERVE_TRY(BusStatus(end));
    if (end > 0) break;
    if (call->args.size() == 0xFFFF) return E_INVALIDARG;
    VARIANT value{};
    SERVE_TRY(wire::ReadValue(m, &value, storage));
    // The vector may move its VARIANTs as it grows: a reference points at a slot in storage, not
    // into this vector.
    call->args.push_back(value);
    const bool arrayRef = (value.vt & VT_BYREF) && wire::IsPlainArray(value.vt & ~VT_BYREF) && value.pparray;
    // Noted before the object runs, so that AnswerInvoke can tell an array written in place from
    // one the object replaced.
    call->sent.push_back(arrayRef ? *value.pparray : nullptr);
  }
  SERVE_TRY(BusStatus(sd_bus_message_exit_container(m)));
  const void* named = nullptr;
  std::size_t bytes = 0;
  SERVE_TRY(BusStatus(sd_bus_message_read_array(m, 'i', &named, &bytes)));
  // The bytes belong to the message, so they are copied: 8 bytes give two ids.
  call->named.assign(static_cast<const DISPID*>(named), static_cast<const DISPID*>(named) + bytes / sizeof(DISPID));
  return BusStatus(sd_bus_message_read(m, "b", &call->wantResult));
}

// Writes the whole reply body. A failure leaves the message half built, and AnswerInvoke then
// drops it and sends a ReplyStatus instead.
HRESULT AppendInvokeReply(sd_bus_message* reply, HRESULT status, const InvokeCall& call, const VARIANT& result,
                          const EXCEPINFO& info, UINT argError) {
  std::vector<wire::ArrayArgument> arrays;  // blocks of results, alive until sent
  SERVE_TRY(BusStatus(sd_bus_message_append(reply, "i", status)));
  SERVE_TRY(wire::AppendValue(reply, result, &arrays));
  SERVE_TRY(BusStatus(sd_bus_message_open_container(reply, 'a', "(u(qv))")));
  // After a failed call the list of changed arguments is sent empty.
  if (SUCCEEDED(status)) {
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      const VARIANT& arg = call.args[i];
      if (!(arg.vt & VT_BYREF) || !arg.byref) continue;
      SERVE_TRY(BusStatus(sd_bus_message_open_container(reply, 'r', "u(qv)")));
      // The index follows rgvarg: of three arguments, 0 names the last.
      SERVE_TRY(BusStatus(sd_bus_message_append(reply, "u", static_cast<std::uint32_t>(i))));
      SERVE_TRY(wire::AppendReferredValue(reply, arg, call.sent[i], &arrays));
      SERVE_TRY(BusStatus(sd_bus_message_close_container(reply)));
    }
  }
  SERVE_TRY(BusStatus(sd_bus_message_close_container(reply)));
  SERVE_TRY(wire::AppendExcepInfo(reply, info));
  return BusStatus(sd_bus_message_append(reply, "u", argError));
}

// What one connection serves, and the mappings it keeps between calls.
struct Connection {
  // Borrowed: ServeLocalConnection holds the reference and releases it after the bus is closed,
  // when no handler can run any more.
  IDispatch* object;
  wire::BlockCache cache;
};

// Decodes the call, runs it, replies, and then frees what the object handed back. Freeing comes
// last because the reply is built from those same values.
int AnswerInvoke(sd_bus_message* m, IDispatch* object, wire::BlockCache* cache) {
  ReceivedValues storage;
  storage.reuse = cache;
  InvokeCall call;
  HRESULT hr = ReadInvoke(m, &call, &storage);
  if (FAILED(hr)) return ReplyStatus(m, hr, "invoke");

  // Points into the vectors of call, which stay unchanged until the object returns. Empty lists
  // are passed as null.
  DISPPARAMS params{call.args.empty() ? nullptr : call.args.data(), call.named.empty() ? nullptr : call.named.data(),
                    static_cast<UINT>(call.args.size()), static_cast<UINT>(call.named.size())};
  VARIANT result{};
  EXCEPINFO info{};
  UINT argError = 0;
  try {
    hr = object->Invoke(call.member, call.iid, call.lcid, call.flags, &params, call.wantResult ? &result : nullptr,
                        &info, &argError);
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  // The object may leave the exception texts to this callback, so it runs before they are copied
  // into the reply. If it throws, the reply carries what info holds by then.
  if (hr == DISP_E_EXCEPTION && info.pfnDeferredFillIn) {
    try {
      info.pfnDeferredFillIn(&info);
    } catch (...) {
    }
  }
  // A server that replaced an array it was lent has freed what it was lent
  // (or left it): the descriptor is no longer ours to free.
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    if (call.sent[i] && *call.args[i].pparray != call.sent[i]) std::erase(storage.descriptors, call.sent[i]);
  }

  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) {
    const HRESULT appended = AppendInvokeReply(reply, hr, call, result, info, argError);
    if (FAILED(appended)) {
      sd_bus_message_unref(reply);
      reply = nullptr;
      // Nothing has been sent yet, so the client still gets exactly one answer, with the reason
      // the full one could not be built.
      r = ReplyStatus(m, appended, "invoke");
    } else {
      r = sd_bus_send(nullptr, reply, nullptr);
    }
  }
  sd_bus_message_unref(reply);
  // What the server handed back is ours to free: its result, its exception's
  // texts, and the arrays or texts it put in place of ours.
  wire::ClearOwned(&result);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  // Moved out before storage is destroyed, so that a later call lending the same memory can find
  // it still mapped.
  cache->Keep(std::move(storage.blocks));
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    VARIANT& arg = call.args[i];
    if (call.sent[i] && *arg.pparray != call.sent[i]) {
      // A by-value VARIANT around the new array lets ClearOwned apply its ownership rules. An
      // object that set the pointer to null leaves nothing to free.
      VARIANT replaced{};
      replaced.vt = arg.vt & ~VT_BYREF;
      replaced.parray = *arg.pparray;
      wire::ClearOwned(&replaced);
    } else if (arg.vt == (VT_BSTR | VT_BYREF) && arg.pbstrVal) {
      if (std::find(storage.texts.begin(), storage.texts.end(), *arg.pbstrVal) == storage.texts.end()) {
        SysFreeString(*arg.pbstrVal);
      }
    }
  }
  return r;
}

// userdata is the Connection registered with the object path. A negative result makes sd-bus
// answer the call with an error.
int Handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* connection = static_cast<Connection*>(userdata);
  if (sd_bus_message_is_method_call(m, wire::kInterface, "GetIDsOfNames"))
    return AnswerGetIDsOfNames(m, connection->object);
  if (sd_bus_message_is_method_call(m, wire::kInterface, "Invoke"))
    return AnswerInvoke(m, connection->object, &connection->cache);
  return 0;  // sd-bus answers an unknown method
}

// Finds the argument pair that names the descriptor. A flag in last place has no value and is not
// matched, and the first match decides.
bool PeerFd(int argc, char** argv, int* fd) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == wire::kPeerFdArgument) {
      char* end = nullptr;
      // strtol sets errno on overflow but does not clear it on success.
      errno = 0;
      const long value = std::strtol(argv[i + 1], &end, 10);
      // A trailing character refuses the number: "3x" leaves end at the x.
      if (errno || *end || value < 0 || value > 1 << 20) return false;
      *fd = static_cast<int>(value);
      // Fails for a number that is not an open descriptor here.
      return fcntl(*fd, F_GETFD) >= 0;
    }
  }
  return false;
}

}  // namespace

// Takes over the caller's reference: it is released here on a usage error, otherwise by
// ServeLocalConnection.
int ServeLocalObject(int argc, char** argv, IDispatch* object) {
  const char* program = argc > 0 ? argv[0] : "server";
  int fd = -1;
  if (!object || !PeerFd(argc, argv, &fd)) {
    std::fprintf(stderr,
                 "%s: a local automation server, started by the automation runtime for one client "
                 "(%s <fd> names the client's connection)\n",
                 program, wire::kPeerFdArgument);
    if (object) object->Release();
    return 2;
  }
  // The runtime starts the program from a descriptor, /proc/self/fd/N, which
  // would leave it named "N" in the process list: it takes the name of its
  // registered path (argv[0]) again.
  const std::string_view path = program;
  // "/opt/demo/calc" gives "calc". Without a slash find_last_of returns npos, and npos + 1 is 0,
  // so the whole string is used.
  const std::string name(path.substr(path.find_last_of('/') + 1));
  // The kernel keeps the first 15 characters.
  prctl(PR_SET_NAME, name.c_str());
  return ServeLocalConnection(fd, object);
}

int ServeLocalConnection(int fd, IDispatch* object) {
  // Programs the object starts must not inherit the socket: a copy there would hold the connection
  // open.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Only a process of the same user may talk to this server.
  struct ucred peer {};
  socklen_t length = sizeof peer;
  // SO_PEERCRED also fails when fd is not a socket, for instance a file or a pipe.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
    std::fprintf(stderr, "ole: local server: the connection is not a socket of this user's\n");
    close(fd);
    object->Release();
    return 1;
  }
  sd_bus* bus = nullptr;
  sd_id128_t id;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_id128_randomize(&id);
  if (r >= 0) r = sd_bus_set_fd(bus, fd, fd);
  if (r >= 0) r = sd_bus_set_server(bus, 1, id);
  // Arrays arrive as file descriptors. Passing them has to be negotiated before the bus is
  // started.
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  // Lives on this stack frame and is used by Handle, so the bus must be closed before the function
  // returns.
  Connection connection{object, {}};
  if (r >= 0) r = sd_bus_add_object(bus, nullptr, wire::kObjectPath, Handle, &connection);
  if (r < 0) {
    std::fprintf(stderr, "ole: local server: cannot serve the connection: %s\n", std::strerror(-r));
    if (bus)
      sd_bus_close_unref(bus);
    else
      close(fd);
    object->Release();
    return 1;
  }
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;  // the client has gone
    // One call handles at most one message, so it is repeated until nothing is queued; waiting
    // earlier could leave a received message unanswered.
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    // A signal just restarts the wait.
    if (r < 0 && r != -EINTR) break;
  }
  sd_bus_flush_close_unref(bus);
  object->Release();
  return 0;
}

}  // namespace ole
