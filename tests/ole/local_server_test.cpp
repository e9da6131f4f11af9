// Local servers: creation through the registry, values both ways over the
// connection, lifetime, and a server process that fails mid-call.

#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ole/abi.h"
#include "ole/com.h"
#include "ole/local/local_client.h"
#include "ole/local/local_server.h"
#include "ole/local/shared_memory.h"
#include "ole/local/wire.h"
#include "ole/safearray.h"
#include "tests/support/scripted_server_control.h"

namespace {

using namespace ole;

constexpr const char* kServer = OLE_TEST_LOCAL_SERVER;
constexpr const char* kClsidText = "{0E6C1B52-7A43-4D8B-9F20-5B1C6D7E8F90}";
constexpr CLSID kClsid = {0x0E6C1B52, 0x7A43, 0x4D8B, {0x9F, 0x20, 0x5B, 0x1C, 0x6D, 0x7E, 0x8F, 0x90}};

// Whether the process has ended: gone, or a zombie that its new parent (a
// server whose client died is reparented) has not reaped yet.
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (Ended(pid)) return true;
    timespec t{0, 10'000'000};
    nanosleep(&t, nullptr);
  }
  return false;
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override {
    if (object_) object_->Release();
    EXPECT_EQ(RunningLocalServerCount(), 0);
    CoUninitialize();
  }

  void Register(const std::string& lines) {
    registry_.Write("test.class", "ProgID = Test.Local\nCLSID = " + std::string(kClsidText) + "\n" + lines);
  }
  HRESULT Create(DWORD context = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER) {
    return CoCreateInstance(kClsid, nullptr, context, IID_IDispatch, reinterpret_cast<void**>(&object_));
  }
  void CreateLocal(const std::string& extra = "") {
    Register("LocalServer = " + std::string(kServer) + "\n" + extra);
    ASSERT_EQ(Create(), S_OK);
    ASSERT_NE(object_, nullptr);
  }

  HRESULT Id(const char16_t* name, DISPID* id) {
    std::u16string text = name;
    LPOLESTR names[] = {text.data()};
    return object_->GetIDsOfNames(GUID_NULL, names, 1, 0, id);
  }

  // Calls a member with the arguments in the caller's order.
  HRESULT Call(const char16_t* name, std::vector<VARIANT> args, VARIANT* result, EXCEPINFO* info = nullptr) {
    DISPID id = DISPID_UNKNOWN;
    const HRESULT found = Id(name, &id);
    if (FAILED(found)) return found;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO ignored{};
    const HRESULT hr =
        object_->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, result, info ? info : &ignored, nullptr);
    if (!info) {
      SysFreeString(ignored.bstrSource);
      SysFreeString(ignored.bstrDescription);
      SysFreeString(ignored.bstrHelpFile);
    }
    return hr;
  }

  pid_t ServerPid() {
    VARIANT result{};
    EXPECT_EQ(Call(u"Pid", {}, &result), S_OK);
    return result.lVal;
  }

  scripted::TempClassRegistry registry_;
  IDispatch* object_ = nullptr;
};

TEST_F(LocalServerTest, ALocalServerOnlyClassRunsInItsOwnProcessUntilTheLastRelease) {
  // The connection is the runtime's own: no session bus is needed.
  const std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  CreateLocal();
  if (saved.empty())
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  const pid_t pid = ServerPid();
  EXPECT_NE(pid, getpid());
  EXPECT_EQ(RunningLocalServerCount(), 1);
  EXPECT_EQ(LoadedServerCount(), 0);
  object_->AddRef();
  EXPECT_EQ(object_->Release(), 1u);
  EXPECT_EQ(RunningLocalServerCount(), 1);
  object_->Release();
  object_ = nullptr;
  EXPECT_EQ(RunningLocalServerCount(), 0);
  EXPECT_TRUE(ProcessGone(pid));
}

// Guards against: a server started from its descriptor listed among the processes as a bare number.
TEST_F(LocalServerTest, AServerIsListedByItsProgramsName) {
  CreateLocal();
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(ServerPid()) + "/comm"), name);
  // The system keeps the first 15 bytes of a process's name.
  EXPECT_EQ(name, std::string("ole_test_local_server").substr(0, 15));
}

TEST_F(LocalServerTest, TheContextChoosesTheServer) {
  registry_.Write("lib.class", "CLSID = " + std::string(kClsidText) + "\nInprocServer = " +
                                   scripted::ScriptedServer::LibraryPath() + "\nLocalServer = " + kServer + "\n");
  // Only the local server is allowed: it is started although a library is registered.
  ASSERT_EQ(Create(CLSCTX_LOCAL_SERVER), S_OK);
  EXPECT_NE(ServerPid(), getpid());
  object_->Release();
  object_ = nullptr;
  registry_.Write("lib.class", "CLSID = " + std::string(kClsidText) + "\nLocalServer = " + kServer + "\n");
  EXPECT_EQ(Create(CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(RunningLocalServerCount(), 0);
}

// Guards against: an unusable in-process library stopping creation when a local server is registered too.
TEST_F(LocalServerTest, AnUnusableLibraryLeavesTheLocalServer) {
  Register("InprocServer = /nonexistent/libserver.so\nLocalServer = " + std::string(kServer) + "\n");
  ASSERT_EQ(Create(), S_OK);
  EXPECT_NE(ServerPid(), getpid());
}

// Guards against: a server program that others may change started on the user's behalf.
TEST_F(LocalServerTest, CreationRefusesProgramsItCannotTrust) {
  const std::string dir = registry_.Directory();
  const std::string writable = registry_.Write("writable-server", "#!/bin/sh\n", 0777);
  const std::string notExecutable = registry_.Write("plain-server", "#!/bin/sh\n", 0644);
  struct Case {
    const char* name;
    std::string program;
    HRESULT status;
  } cases[] = {
      {"relative path", "bin/server", REGDB_E_CLASSNOTREG},
      {"missing", dir + "/no-such-server", HRESULT_FILE_NOT_FOUND},
      {"writable by others", writable, REGDB_E_CLASSNOTREG},
      {"not executable", notExecutable, E_ACCESSDENIED},
      {"a directory", dir, REGDB_E_CLASSNOTREG},
      {"not a server", "/bin/true", CO_E_SERVER_EXEC_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Register("LocalServer = " + c.program + "\n");
    EXPECT_EQ(Create(), c.status);
    EXPECT_EQ(object_, nullptr);
    EXPECT_EQ(RunningLocalServerCount(), 0);
  }
}

VARIANT Value(VARTYPE vt, std::uint64_t bits) {
  VARIANT v{};
  v.vt = vt;
  v.ullVal = bits;
  return v;
}

std::uint64_t Bits(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

TEST_F(LocalServerTest, ValuesCrossTheConnectionUnchanged) {
  CreateLocal();
  const std::uint32_t signallingNan = 0x7FA00001;
  struct Case {
    const char* name;
    VARIANT value;
    std::size_t bytes;  // of the union that count
  } cases[] = {
      {"empty", Value(VT_EMPTY, 0), 0},
      {"null", Value(VT_NULL, 0), 0},
      {"I1", Value(VT_I1, 0x80), 1},
      {"UI1", Value(VT_UI1, 0xFF), 1},
      {"I2", Value(VT_I2, 0x8000), 2},
      {"UI2", Value(VT_UI2, 0xFFFF), 2},
      {"I4", Value(VT_I4, 0x80000000u), 4},
      {"UI4", Value(VT_UI4, 0xFFFFFFFFu), 4},
      {"I8", Value(VT_I8, 0x8000000000000001u), 8},
      {"UI8", Value(VT_UI8, ~0ull), 8},
      {"R4 signalling NaN", Value(VT_R4, signallingNan), 4},
      {"R8 negative zero", Value(VT_R8, Bits(-0.0)), 8},
      {"R8 smallest subnormal", Value(VT_R8, 1), 8},
      {"R8 NaN with payload", Value(VT_R8, 0x7FF8000000ABCDEFu), 8},
      {"CY", Value(VT_CY, 0x7FFFFFFFFFFFFFFFu), 8},
      {"DATE", Value(VT_DATE, Bits(45000.75)), 8},
      {"BOOL true", Value(VT_BOOL, 0xFFFF), 2},
      {"BOOL not canonical", Value(VT_BOOL, 1), 2},
      {"ERROR", Value(VT_ERROR, 0x80020004u), 4},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT result{};
    ASSERT_EQ(Call(u"Echo", {c.value}, &result), S_OK);
    EXPECT_EQ(result.vt, c.value.vt);
    EXPECT_EQ(std::memcmp(&result.llVal, &c.value.llVal, c.bytes), 0);
  }
  // Texts are UTF-16 code units, whatever they hold.
  const char16_t units[] = {u'a', 0, 0xD800, u'z', 0xDFFF};
  VARIANT text{};
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocStringLen(units, 5);
  VARIANT result{};
  ASSERT_EQ(Call(u"Echo", {text}, &result), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(result.bstrVal, SysStringLen(result.bstrVal)), std::u16string(units, 5));
  SysFreeString(result.bstrVal);
  SysFreeString(text.bstrVal);
}

TEST_F(LocalServerTest, ReferencesAreReadBackAfterTheCall) {
  CreateLocal();
  LONG count = 41;
  double real = 1.25;
  VARIANT_BOOL flag = VARIANT_TRUE;
  BSTR text = SysAllocString(u"ab");
  VARIANT inner{};
  inner.vt = VT_R8;
  inner.dblVal = 3;
  SAFEARRAYBOUND bounds[] = {{3, 1}, {2, 1}};  // the descriptor's order: last dimension first
  SAFEARRAY* array = SafeArrayCreate(VT_R8, 2, bounds);
  for (int i = 0; i < 6; ++i) static_cast<double*>(array->pvData)[i] = i;
  SAFEARRAY* const before = array;

  std::vector<VARIANT> args(6);
  args[0].vt = VT_I4 | VT_BYREF, args[0].plVal = &count;
  args[1].vt = VT_R8 | VT_BYREF, args[1].pdblVal = &real;
  args[2].vt = VT_BOOL | VT_BYREF, args[2].pboolVal = &flag;
  args[3].vt = VT_BSTR | VT_BYREF, args[3].pbstrVal = &text;
  args[4].vt = VT_VARIANT | VT_BYREF, args[4].pvarVal = &inner;
  args[5].vt = VT_ARRAY | VT_R8 | VT_BYREF, args[5].pparray = &array;
  VARIANT result{};
  ASSERT_EQ(Call(u"Echo", args, &result), S_OK);
  EXPECT_EQ(count, 42);
  EXPECT_EQ(real, 2.5);
  EXPECT_EQ(flag, VARIANT_FALSE);
  EXPECT_EQ(std::u16string(text, SysStringLen(text)), u"ab!");
  EXPECT_EQ(inner.vt, VT_I4);
  EXPECT_EQ(inner.lVal, 7);
  ASSERT_EQ(array, before);  // the caller's own array, written in place
  for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<double*>(array->pvData)[i], i + 1);
  SysFreeString(text);
  SafeArrayDestroy(array);
}

TEST_F(LocalServerTest, ExceptionsAndUnknownNamesKeepTheirMeaning) {
  CreateLocal();
  VARIANT result{};
  EXCEPINFO info{};
  ASSERT_EQ(Call(u"Raise", {}, &result, &info), DISP_E_EXCEPTION);
  EXPECT_EQ(std::u16string(info.bstrSource), u"Test.Local");
  EXPECT_EQ(std::u16string(info.bstrDescription), u"raised on purpose");
  EXPECT_EQ(std::u16string(info.bstrHelpFile), u"help.txt");
  EXPECT_EQ(info.dwHelpContext, 42u);
  EXPECT_EQ(info.scode, E_FAIL);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  DISPID id = 0;
  EXPECT_EQ(Id(u"NoSuchMember", &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
}

TEST_F(LocalServerTest, ANameResolvedBeforeIsLookedUpWithoutAskingTheServer) {
  // Were the lookup sent, the stopped server would not answer it in time.
  CreateLocal("LocalServerTimeout = 1\n");
  DISPID first = DISPID_UNKNOWN;
  ASSERT_EQ(Id(u"Echo", &first), S_OK);
  const pid_t pid = ServerPid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  DISPID again = DISPID_UNKNOWN;
  EXPECT_EQ(Id(u"Echo", &again), S_OK);
  EXPECT_EQ(again, first);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_EQ(ServerPid(), pid);  // still running: nothing timed out
}

// Guards against: a server process left running for ever after its client dies.
TEST_F(LocalServerTest, AClientThatDiesLeavesNoServer) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  Register("LocalServer = " + std::string(kServer) + "\n");
  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    IDispatch* object = nullptr;
    pid_t serverPid = -1;
    if (CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object)) ==
        S_OK) {
      object_ = object;
      serverPid = ServerPid();
    }
    (void)!write(pipeFds[1], &serverPid, sizeof serverPid);
    raise(SIGKILL);  // no release, no clean-up
  }
  close(pipeFds[1]);
  pid_t serverPid = -1;
  ASSERT_EQ(read(pipeFds[0], &serverPid, sizeof serverPid), static_cast<ssize_t>(sizeof serverPid));
  close(pipeFds[0]);
  int status = 0;
  waitpid(client, &status, 0);
  ASSERT_GT(serverPid, 0);
  EXPECT_TRUE(ProcessGone(serverPid));
}

// Guards against: a call to a server killed since the last one hanging or failing without naming the server.
TEST_F(LocalServerTest, AServerKilledBetweenCallsIsNamedAtTheNextCall) {
  CreateLocal();
  const pid_t pid = ServerPid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(ProcessGone(pid));  // ended before the next call is made
  VARIANT result{};
  EXCEPINFO info{};
  ASSERT_EQ(Call(u"Pid", {}, &result, &info), DISP_E_EXCEPTION);
  EXPECT_EQ(info.scode, RPC_E_DISCONNECTED);
  std::string description;
  for (const OLECHAR* c = info.bstrDescription; c && *c; ++c) description += static_cast<char>(*c);
  EXPECT_NE(description.find("is no longer running: it was killed by signal 9"), std::string::npos) << description;
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  EXPECT_EQ(RunningLocalServerCount(), 0);
}

struct Fault {
  const char* name;
  const char16_t* member;
  const char* timeout;  // the registration's LocalServerTimeout
  HRESULT scode;
  const char* says;
};

class LocalServerFaultTest : public LocalServerTest, public ::testing::WithParamInterface<Fault> {};

// Guards against: a server that crashes, exits or hangs mid-call hanging the client or failing without a clear error.
TEST_P(LocalServerFaultTest, AServerThatFailsMidCallGivesAClearErrorAndStaysGone) {
  const Fault& fault = GetParam();
  CreateLocal(std::string("LocalServerTimeout = ") + fault.timeout + "\n");
  const pid_t pid = ServerPid();
  VARIANT result{};
  EXCEPINFO info{};
  ASSERT_EQ(Call(fault.member, {}, &result, &info), DISP_E_EXCEPTION);
  EXPECT_EQ(info.scode, fault.scode);
  EXPECT_EQ(std::u16string(info.bstrSource), u"Test.Local");
  std::string description;
  for (const OLECHAR* c = info.bstrDescription; c && *c; ++c) description += static_cast<char>(*c);
  EXPECT_NE(description.find(std::string("The server ") + kServer), std::string::npos) << description;
  EXPECT_NE(description.find(fault.says), std::string::npos) << description;
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(RunningLocalServerCount(), 0);
  // Later calls say the server is gone, at once: a name it never resolved at
  // the lookup, one it resolved (Pid) at the call, with what happened.
  DISPID id = 0;
  EXPECT_EQ(Id(u"Echo", &id), RPC_E_DISCONNECTED);
  ASSERT_EQ(Id(u"Pid", &id), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  info = EXCEPINFO{};
  EXPECT_EQ(object_->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &none, &result, &info, nullptr), DISP_E_EXCEPTION);
  description.clear();
  for (const OLECHAR* c = info.bstrDescription; c && *c; ++c) description += static_cast<char>(*c);
  EXPECT_NE(description.find("is no longer running: it "), std::string::npos) << description;
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
}

INSTANTIATE_TEST_SUITE_P(Faults, LocalServerFaultTest,
                         ::testing::Values(Fault{"Crash", u"Crash", "600", RPC_E_DISCONNECTED,
                                                 "ended during the call: it was killed by signal 11"},
                                           Fault{"Exit", u"Exit", "600", RPC_E_DISCONNECTED, "exited with status 3"},
                                           Fault{"Hang", u"Hang", "1", RPC_E_TIMEOUT,
                                                 "did not answer within 1 second and was stopped"}),
                         [](const ::testing::TestParamInfo<Fault>& fault) { return std::string(fault.param.name); });

}  // namespace

namespace {

// 128 KiB of doubles: above the size from which arrays are shared.
constexpr ULONG kLargeRows = 16 * 1024;

TEST_F(LocalServerTest, LargeArraysAreSharedSoTheServerWritesTheCallersOwnMemory) {
  CreateLocal();
  SAFEARRAYBOUND bounds[] = {{kLargeRows, 1}};
  SAFEARRAY* array = SafeArrayCreate(VT_R8, 1, bounds);
  ASSERT_NE(array, nullptr);
  EXPECT_TRUE(array->fFeatures & FADF_STATIC);  // shared memory, not the descriptor's to free
  ASSERT_GE(SharedArrayFd(array->pvData, kLargeRows * sizeof(double)), 0);
  auto* data = static_cast<double*>(array->pvData);
  for (ULONG i = 0; i < kLargeRows; ++i) data[i] = i;
  VARIANT arg{};
  arg.vt = VT_ARRAY | VT_R8 | VT_BYREF;
  arg.pparray = &array;
  VARIANT result{};
  ASSERT_EQ(Call(u"Echo", {arg}, &result), S_OK);
  ASSERT_EQ(static_cast<double*>(array->pvData), data);
  for (ULONG i = 0; i < kLargeRows; ++i) ASSERT_EQ(data[i], i + 1.0) << i;
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  // A block kept for reuse comes back zero-filled.
  SAFEARRAY* again = SafeArrayCreate(VT_R8, 1, bounds);
  ASSERT_NE(again, nullptr);
  const auto* fresh = static_cast<const double*>(again->pvData);
  EXPECT_TRUE(std::all_of(fresh, fresh + kLargeRows, [](double d) { return d == 0.0; }));
  EXPECT_EQ(SafeArrayDestroy(again), S_OK);
}

// The inodes of the shared-memory files a process has mapped.
std::vector<ino_t> MappedArrayFiles(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<ino_t> inodes;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("memfd:ole-array") == std::string::npos) continue;
    // address perms offset device inode path
    std::istringstream fields(line);
    std::string address, perms, offset, device;
    ino_t inode = 0;
    fields >> address >> perms >> offset >> device >> inode;
    inodes.push_back(inode);
  }
  return inodes;
}

ino_t InodeOf(const SAFEARRAY* array) {
  struct stat st {};
  const int fd = SharedArrayFd(array->pvData, kLargeRows * sizeof(double));
  return fd >= 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Guards against: the server letting go of a lent array while the caller still reads it through the mapping.
TEST_F(LocalServerTest, TheServerKeepsALentArrayMappedUntilACallLendsOthers) {
  CreateLocal();
  const pid_t pid = ServerPid();
  SAFEARRAYBOUND bounds[] = {{kLargeRows, 1}};
  SAFEARRAY* first = SafeArrayCreate(VT_R8, 1, bounds);
  SAFEARRAY* second = SafeArrayCreate(VT_R8, 1, bounds);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const auto lend = [&](SAFEARRAY** array) {
    VARIANT arg{};
    arg.vt = VT_ARRAY | VT_R8 | VT_BYREF;
    arg.pparray = array;
    VARIANT result{};
    return Call(u"Echo", {arg}, &result);
  };
  ASSERT_EQ(lend(&first), S_OK);
  EXPECT_EQ(MappedArrayFiles(pid), std::vector<ino_t>{InodeOf(first)});
  // Calls without arrays between (as a client reads properties before its
  // next call with arrays) leave the mapping for that call.
  EXPECT_EQ(ServerPid(), pid);
  EXPECT_EQ(MappedArrayFiles(pid), std::vector<ino_t>{InodeOf(first)});
  ASSERT_EQ(lend(&first), S_OK);
  EXPECT_EQ(static_cast<const double*>(first->pvData)[0], 2.0);  // written in place both times
  // A call that lends other arrays lets go of it (once answered: the next
  // answer tells that the server is done with that call).
  ASSERT_EQ(lend(&second), S_OK);
  EXPECT_EQ(ServerPid(), pid);
  EXPECT_EQ(MappedArrayFiles(pid), std::vector<ino_t>{InodeOf(second)});
  EXPECT_EQ(SafeArrayDestroy(first), S_OK);
  EXPECT_EQ(SafeArrayDestroy(second), S_OK);
}

// Guards against: a shared block that its sender may shrink crashing the recipient on a read past its end.
TEST(SharedBlock, ARecipientRefusesFilesThatCouldShrinkOrAreTooSmall) {
  wire::SharedBlock block;
  ASSERT_EQ(wire::SharedBlock::Create(4096, &block), S_OK);
  // Sealed: neither side can cut the file under the other's mapping.
  EXPECT_NE(ftruncate(block.Fd(), 0), 0);
  wire::SharedBlock mapped;
  EXPECT_EQ(wire::SharedBlock::Map(block.Fd(), 4096, &mapped), S_OK);
  EXPECT_EQ(wire::SharedBlock::Map(block.Fd(), 8192, &mapped), E_INVALIDARG);  // larger than the file

  const int unsealed = memfd_create("test", MFD_CLOEXEC);
  ASSERT_GE(unsealed, 0);
  ASSERT_EQ(ftruncate(unsealed, 4096), 0);
  EXPECT_EQ(wire::SharedBlock::Map(unsealed, 4096, &mapped), E_INVALIDARG);
  close(unsealed);
  EXPECT_EQ(wire::SharedBlock::Map(STDIN_FILENO, 0, &mapped), E_INVALIDARG);
}

}  // namespace

namespace {

// Counts its releases; answers nothing.
class Idle final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }
  ULONG references = 1;
};

// Guards against: another user connecting to the user's server and driving it.
TEST(LocalServerConnection, AServerRefusesAPeerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
  char directory[] = "/tmp/ole-peer-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  ASSERT_EQ(chmod(directory, 0777), 0);
  const std::string path = std::string(directory) + "/s";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const pid_t stranger = fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    // Another user tries a call over a real connection: it must not be answered.
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (setuid(4321) != 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_fd(bus, s, s);
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0)
      r = sd_bus_call_method(bus, nullptr, wire::kObjectPath, "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                             "");
    _exit(r < 0 ? 0 : 1);
  }
  const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  Idle object;
  ServeLocalConnection(connection, &object);
  EXPECT_EQ(object.references, 0u);  // released, as it would be at the end of a connection
  int status = 0;
  waitpid(stranger, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(listener);
  unlink(path.c_str());
  rmdir(directory);
}

}  // namespace
