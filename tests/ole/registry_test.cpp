/*
 * Checks how text registrations become classes and how those classes become objects. Parsing is
 * tried on bare strings; the later tests write real files into a temporary registry, look a class
 * up by ProgID or CLSID and in part go on to CoCreateInstance. Failures are compared by status and
 * by wording, taken from a reason string, captured standard error or CreationFailureReason.
 * Creation needs an open apartment on the thread, so those tests pair CoInitialize with
 * CoUninitialize, and the registry must be filled before the lookup. Rows that give files to
 * another user are skipped unless run as root.
 */
#include "ole/registry.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ostream>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

#include "ole/bstr.h"
#include "ole/com.h"
#include "ole/hresult.h"
#include "ole/trusted_file.h"
#include "tests/support/scripted_server_control.h"

namespace ole {
namespace {

using scripted::ScriptedServer;
using scripted::TempClassRegistry;

// A class id the scripted server does not serve. The WrongClsid row depends on that, and other
// tests use it where the library is never loaded.
constexpr const char* kOtherClsid = "{0D5E2A71-6C3B-4B8F-A2E4-7F10C9D3B6A5}";

// One text for the parser. The accepted rows must describe the same registration, because the test
// compares them with one fixed set of values.
struct ParseCase {
  const char* name;
  // A view with its own length, so that a row can carry a zero byte in the middle of its text.
  std::string_view text;
  const char* reason;  // nullptr: accepted
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const ParseCase& row, std::ostream* out) { *out << row.name; }

class ParseRegistrationTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRegistrationTest, AcceptsOrSaysWhy) {
  ClassRegistration registration;
  std::string reason;
  const bool ok = ParseClassRegistration(GetParam().text, &registration, &reason);
  if (!GetParam().reason) {
    ASSERT_TRUE(ok) << reason;
    EXPECT_EQ(registration.progId, "Velvorn_Runtime.DLL");
    // The id is compared in its printed form, which is upper case: the row that writes 47c0b768 in
    // lower case must give the same text as the one with 47C0B768.
    EXPECT_EQ(GuidToString(registration.clsid), "{47C0B768-939B-4A80-8170-ECBE0AA7C757}");
    // The space inside the path belongs to the value; only the blanks around a value are dropped.
    EXPECT_EQ(registration.inprocServer, "/opt/velvorn/lib velvorn.so");
  } else {
    EXPECT_FALSE(ok);
    // The whole reason has to match, line number included, so rewording a parser message means
    // changing its row here.
    EXPECT_EQ(reason, GetParam().reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRegistrationTest,
    ::testing::Values(
        ParseCase{"Plain",
                  "ProgID = Velvorn_Runtime.DLL\nCLSID = {47C0B768-939B-4A80-8170-ECBE0AA7C757}\n"
                  "InprocServer = /opt/velvorn/lib velvorn.so\n",
                  nullptr},
        ParseCase{
            "CommentsBlanksCrLfAndLaterKeys",
            "# a comment\r\n\r\n  ProgID=Velvorn_Runtime.DLL  \r\n\tCLSID =\t{47c0b768-939b-4a80-8170-ecbe0aa7c757}\r\n"
            "Description = the model server\r\nInprocServer = /opt/velvorn/lib velvorn.so",
            nullptr},
        ParseCase{"NoEquals", "ProgID Velvorn_Runtime.DLL\n", "line 1: expected 'Key = value'"},
        ParseCase{"BadKey", "\n= value\n", "line 2: expected 'Key = value'"},
        ParseCase{"KeyTwice",
                  "CLSID = {47C0B768-939B-4A80-8170-ECBE0AA7C757}\nCLSID = {47C0B768-939B-4A80-8170-ECBE0AA7C757}\n",
                  "line 2: CLSID given twice"},
        ParseCase{"EmptyValue", "ProgID =\n", "line 1: ProgID is empty"},
        ParseCase{"BadClsid", "CLSID = 47C0B768-939B-4A80-8170-ECBE0AA7C757\n",
                  "line 1: CLSID is not of the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"},
        ParseCase{"KeysAreCaseSensitive", "clsid = {47C0B768-939B-4A80-8170-ECBE0AA7C757}\nInprocServer = /x.so\n",
                  "no CLSID"},
        ParseCase{"RelativeServer", "CLSID = {47C0B768-939B-4A80-8170-ECBE0AA7C757}\nInprocServer = lib/velvorn.so\n",
                  "line 2: InprocServer is not an absolute path: lib/velvorn.so"},
        ParseCase{"NoServer", "CLSID = {47C0B768-939B-4A80-8170-ECBE0AA7C757}\n",
                  "neither InprocServer nor LocalServer"},
        ParseCase{"RelativeLocalServer",
                  "CLSID = {47C0B768-939B-4A80-8170-ECBE0AA7C757}\nLocalServer = velvorn_local_server\n",
                  "line 2: LocalServer is not an absolute path: velvorn_local_server"},
        ParseCase{"LocalServerWithAShellLine",
                  "CLSID = {47C0B768-939B-4A80-8170-ECBE0AA7C757}\nLocalServer = sh -c 'x'\n",
                  "line 2: LocalServer is not an absolute path: sh -c 'x'"},
        ParseCase{"TimeoutNotSeconds",
                  "CLSID = {47C0B768-939B-4A80-8170-ECBE0AA7C757}\nLocalServer = /x\nLocalServerTimeout = 1.5\n",
                  "line 3: LocalServerTimeout is not a number of seconds from 1 to 86400: 1.5"},
        ParseCase{"TimeoutZero",
                  "CLSID = {47C0B768-939B-4A80-8170-ECBE0AA7C757}\nLocalServer = /x\nLocalServerTimeout = 0\n",
                  "line 3: LocalServerTimeout is not a number of seconds from 1 to 86400: 0"},
        ParseCase{"ZeroByte", std::string_view("ProgID = a\0b\n", 13), "line 1 holds a zero byte"}),
    [](const auto& row) { return std::string(row.param.name); });

// Guards against: a registration line without end read into memory without limit.
TEST(ParseRegistration, BoundsTheLineLength) {
  // The value alone fills the limit of 4096 bytes; with the 9 bytes of "ProgID = " the line comes
  // to 4105 and must be refused.
  const std::string text = "ProgID = " + std::string(kMaxRegistrationLine, 'x') + "\n";
  ClassRegistration registration;
  std::string reason;
  EXPECT_FALSE(ParseClassRegistration(text, &registration, &reason));
  EXPECT_EQ(reason, "line 1 is longer than 4096 bytes");
}

// Each case leaves one thing wrong between the ProgID and a created object.
struct BrokenCase {
  // Prepare chooses what to write by this name, so a row and its branch there must be spelled
  // alike.
  const char* name;
  HRESULT progIdStatus;  // of CLSIDFromProgID
  HRESULT createStatus;  // of CoCreateInstance, when the ProgID resolved
  // An empty text is stricter than it looks: the test then requires that nothing at all was
  // written.
  const char* reported;  // part of what goes to standard error
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const BrokenCase& row, std::ostream* out) { *out << row.name; }

// The registry is a member, so it exists before SetUp opens the apartment and goes only after
// TearDown has closed it.
class BrokenRegistrationTest : public ::testing::TestWithParam<BrokenCase> {
 protected:
  // S_OK and not merely success: a second CoInitialize on the thread gives S_FALSE, so an
  // apartment left open by an earlier test shows up here.
  void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // A private copy of a library, with its own owner and mode.
  std::string CopyLibrary(const std::string& from, const std::string& name, mode_t mode) {
    // Changing mode or owner on the built library itself would spoil it for the other tests, hence
    // the copy.
    const std::string to = registry.Directory() + "/" + name;
    std::ifstream in(from, std::ios::binary);
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the mode is changed or the library is loaded.
    std::ofstream(to, std::ios::binary) << in.rdbuf();
    // Set explicitly because a stream creates files without execute permission and the umask
    // removes further bits; 0777 would otherwise not arrive as 0777.
    chmod(to.c_str(), mode);
    return to;
  }

  // Prepares the registry as the case says.
  void Prepare(const std::string& name) {
    // A name without a branch below writes nothing and would behave like an unregistered class, so
    // a new row needs its own branch.
    const std::string server = ScriptedServer::LibraryPath();
    if (name == "NotRegistered") {
      // The registry holds some other class, so the lookup has a registration to pass over instead
      // of an empty directory.
      registry.Register("other", "Some.Other.Class", kOtherClsid, server);
    } else if (name == "RelativePath") {
      registry.Write("rel.class", "ProgID = Broken.Server\nCLSID = " + std::string(scripted::kClsidText) +
                                      "\nInprocServer = libole_scripted_server.so\n");
    } else if (name == "RegistrationWritableByOthers") {
      registry.Write("w.class", RegistrationText(server), 0666);
    } else if (name == "RegistrationWritableByGroup") {
      registry.Write("w.class", RegistrationText(server), 0664);
    } else if (name == "RegistrationOwnedByAnotherUser") {
      const std::string file = registry.Write("o.class", RegistrationText(server));
      // The file keeps its contents and mode; only the owner differs, which pins the refusal on
      // ownership.
      ASSERT_EQ(chown(file.c_str(), 4321, 4321), 0);
    } else if (name == "Malformed") {
      registry.Write("m.class", "ProgID = Broken.Server\nthis is not a registration\n");
    } else if (name == "LocalServerNotAServer") {
      // This program exits at once without ever answering as a server, so the lookup succeeds and
      // the failure comes at creation.
      registry.Write("l.class", "ProgID = Broken.Server\nCLSID = " + std::string(scripted::kClsidText) +
                                    "\nLocalServer = /usr/bin/true\n");
    } else if (name == "LibraryWritableByOthers") {
      registry.Write("s.class", RegistrationText(CopyLibrary(server, "writable.so", 0777)));
    } else if (name == "LibraryOwnedByAnotherUser") {
      const std::string library = CopyLibrary(server, "foreign.so", 0755);
      ASSERT_EQ(chown(library.c_str(), 4321, 4321), 0);
      registry.Write("s.class", RegistrationText(library));
    } else if (name == "MissingLibrary") {
      registry.Write("s.class", RegistrationText(registry.Directory() + "/absent.so"));
    } else if (name == "NotALibrary") {
      // Mode 0755 lets the file through the permission check, so that it is the loader that
      // rejects it.
      registry.Write("text.so", "this is text, not a shared library\n", 0755);
      registry.Write("s.class", RegistrationText(registry.Directory() + "/text.so"));
    } else if (name == "MissingEntryPoint") {
      registry.Write("s.class", RegistrationText(OLE_FIXTURE_NO_ENTRY_POINT));
    } else if (name == "WrongClsid") {
      // ProgID and library are both right, but the id is one the library has no factory for, so
      // the failure comes from the library's answer after loading.
      registry.Register("s", "Broken.Server", kOtherClsid, server);
    }
  }

  // A registration that is right in itself, so that the only fault is the one its caller adds
  // through the library, the file mode or the owner.
  static std::string RegistrationText(const std::string& library) {
    return "ProgID = Broken.Server\nCLSID = " + std::string(scripted::kClsidText) + "\nInprocServer = " + library +
           "\n";
  }

  TempClassRegistry registry;
};

// Guards against: a broken registration failing creation without saying what is wrong with it.
TEST_P(BrokenRegistrationTest, FailsCreationAndSaysWhy) {
  const BrokenCase& c = GetParam();
  // Tested before Prepare, whose chown would fail for an ordinary user. The match covers both the
  // registration row and the library row.
  if (std::string(c.name).find("OwnedByAnotherUser") != std::string::npos && geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  Prepare(c.name);
  ::testing::internal::CaptureStderr();
  CLSID clsid{};
  const HRESULT progIdStatus = CLSIDFromProgID(u"Broken.Server", &clsid);
  // When the ProgID does not resolve, creation is not tried and this value stands. That is why
  // such rows carry the same status in both columns.
  HRESULT createStatus = progIdStatus;
  // A pointer that is not null on entry, so the check below proves that a failed creation sets it
  // to null and does not just leave it alone.
  void* object = reinterpret_cast<void*>(1);
  if (SUCCEEDED(progIdStatus)) {
    createStatus = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch, &object);
    EXPECT_EQ(object, nullptr);
  }
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(progIdStatus, c.progIdStatus) << HResultText(progIdStatus);
  EXPECT_EQ(createStatus, c.createStatus) << HResultText(createStatus);
  EXPECT_NE(reported.find(c.reported), std::string::npos) << reported;
  // Searching for an empty string succeeds in any text, so the check above proves nothing for such
  // a row; only this comparison shows that the runtime stayed silent.
  if (std::string(c.reported).empty()) {
    EXPECT_EQ(reported, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, BrokenRegistrationTest,
    ::testing::Values(
        BrokenCase{"NotRegistered", CO_E_CLASSSTRING, CO_E_CLASSSTRING, ""},
        BrokenCase{"RelativePath", CO_E_CLASSSTRING, CO_E_CLASSSTRING,
                   "rel.class: line 3: InprocServer is not an absolute path: libole_scripted_server.so"},
        BrokenCase{"RegistrationWritableByOthers", CO_E_CLASSSTRING, CO_E_CLASSSTRING, "w.class: writable by others"},
        BrokenCase{"RegistrationWritableByGroup", CO_E_CLASSSTRING, CO_E_CLASSSTRING, "w.class: writable by others"},
        BrokenCase{"RegistrationOwnedByAnotherUser", CO_E_CLASSSTRING, CO_E_CLASSSTRING,
                   "o.class: owned by another user"},
        BrokenCase{"Malformed", CO_E_CLASSSTRING, CO_E_CLASSSTRING, "m.class: line 2: expected 'Key = value'"},
        BrokenCase{"LocalServerNotAServer", S_OK, CO_E_SERVER_EXEC_FAILURE, "did not start as a server"},
        BrokenCase{"LibraryWritableByOthers", S_OK, REGDB_E_CLASSNOTREG, "writable.so (registered in"},
        BrokenCase{"LibraryOwnedByAnotherUser", S_OK, REGDB_E_CLASSNOTREG, "owned by another user"},
        BrokenCase{"MissingLibrary", S_OK, CO_E_DLLNOTFOUND, "absent.so (registered in"},
        BrokenCase{"NotALibrary", S_OK, CO_E_ERRORINDLL, "cannot load"},
        BrokenCase{"MissingEntryPoint", S_OK, CO_E_ERRORINDLL, "does not export DllGetClassObject"},
        BrokenCase{"WrongClsid", S_OK, CLASS_E_CLASSNOTAVAILABLE, "gives no class factory for {0D5E2A71"}),
    [](const auto& row) { return std::string(row.param.name); });

// Guards against: a later registration of the same name quietly replacing the first.
TEST(ClassRegistry, TheFirstRegistrationFoundWins) {
  TempClassRegistry registry;
  // Written first but sorting second, so a registry that went by age instead of file name would
  // give /b.so.
  registry.Register("b", "Twice.Registered", kOtherClsid, "/b.so");
  registry.Register("a", "twice.registered", scripted::kClsidText, "/a.so");
  // A later directory of the search order is consulted only after it.
  const std::string userDirectory = std::string(std::getenv("XDG_DATA_HOME")) + "/ole/classes";
  ASSERT_EQ(system(("mkdir -p '" + userDirectory + "'").c_str()), 0);
  std::ofstream(userDirectory + "/only.class")
      << "ProgID = Only.In.User.Location\nCLSID = " << kOtherClsid << "\nInprocServer = /u.so\n";
  // Without this a permissive umask could leave the file writable by the group, and it would then
  // be refused like the 0664 row above.
  ASSERT_EQ(chmod((userDirectory + "/only.class").c_str(), 0644), 0);

  // The spelling matches neither file, so this also shows that ProgIDs are compared without regard
  // to case.
  const auto first = FindClassByProgID("TWICE.REGISTERED");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->inprocServer, "/a.so");  // a.class sorts before b.class
  const auto user = FindClassByProgID("Only.In.User.Location");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->inprocServer, "/u.so");
  // The id found in the user's directory is also that of b.class, which comes earlier in the
  // search order, so a lookup by id leads to /b.so and not back to /u.so.
  const auto byClsid = FindClassByCLSID(user->clsid);
  ASSERT_TRUE(byClsid);
  EXPECT_EQ(byClsid->inprocServer, "/b.so");
  // An empty name must find nothing rather than match some registration.
  EXPECT_FALSE(FindClassByProgID(""));
}

// Guards against: an oversized registration file read whole into memory.
TEST(ClassRegistry, RefusesAnOversizedFile) {
  TempClassRegistry registry;
  // One byte over the limit. It is also a single comment line far beyond the 4096 bytes a line may
  // have, so the reason expected below shows that the size is checked before the text is parsed.
  const std::string path = registry.Write("big.class", std::string(kMaxRegistrationBytes + 1, '#'));
  std::string reason;
  EXPECT_FALSE(ReadClassRegistration(path, &reason));
  EXPECT_EQ(reason, "larger than 65536 bytes");
}

TEST(Apartment, IsCountedPerThreadAndGuardsCreation) {
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(scripted::kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
            CO_E_NOTINITIALIZED);
  // The out pointer is cleared even though the call is refused for want of an apartment.
  EXPECT_EQ(object, nullptr);
  // The argument is reserved: anything but null is refused and opens no apartment, as the S_OK of
  // the next call confirms.
  EXPECT_EQ(CoInitialize(reinterpret_cast<void*>(1)), E_INVALIDARG);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  // S_FALSE still counts as an opening and needs its own CoUninitialize; after the first of the
  // two closings the apartment is therefore still open.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  EXPECT_TRUE(CoIsInitialized());
  CoUninitialize();
  EXPECT_FALSE(CoIsInitialized());
  CoUninitialize();  // unbalanced: nothing happens
  EXPECT_EQ(CoCreateInstance(scripted::kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
            CO_E_NOTINITIALIZED);
  // No apartment is open here either, so E_POINTER shows that the out pointer is checked before
  // the apartment.
  EXPECT_EQ(CoCreateInstance(scripted::kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, nullptr), E_POINTER);
}

// Gives the caller one reference to release, or null when creation failed. It uses EXPECT because
// gtest's ASSERT macros work only in functions that return nothing.
IUnknown* CreateScripted() {
  void* object = nullptr;
  EXPECT_EQ(
      CoCreateInstance(scripted::kClsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch, &object),
      S_OK);
  return static_cast<IUnknown*>(object);
}

// Guards against: the server library left loaded after the last apartment closes.
TEST(Apartment, TheLastUninitializeUnloadsAServerThatAgrees) {
  TempClassRegistry registry;
  registry.RegisterScriptedServer();
  // A library left loaded by an earlier test would make the later checks on loading meaningless.
  ASSERT_FALSE(ScriptedServer::IsLoaded());

  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  IUnknown* object = CreateScripted();
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(ScriptedServer::IsLoaded());
  EXPECT_EQ(LoadedServerCount(), 1);
  // Released before the apartment closes; the second half of the test turns this order round.
  object->Release();
  CoUninitialize();
  EXPECT_FALSE(ScriptedServer::IsLoaded());
  EXPECT_EQ(LoadedServerCount(), 0);

  // An object still alive keeps its library loaded past the last CoUninitialize.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  object = CreateScripted();
  // Unloading now would remove the code that the Release below still has to run.
  CoUninitialize();
  EXPECT_TRUE(ScriptedServer::IsLoaded());
  object->Release();
  // Releasing the object does not by itself have to unload the library; opening and closing an
  // apartment once more gives the runtime the occasion to do it.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
  EXPECT_FALSE(ScriptedServer::IsLoaded());
}

// Guards against: the server's own reason for refusing creation replaced by a status that says less.
TEST(Creation, PassesTheServersOwnRefusal) {
  TempClassRegistry registry;
  registry.RegisterScriptedServer();
  ScriptedServer server;
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  // Makes the server refuse on its own account, with a status the runtime would not need to
  // invent, so it can be recognised when it comes back unchanged.
  server->createStatus = E_ACCESSDENIED;
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(scripted::kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object), E_ACCESSDENIED);
  // Put back to success, so that the second refusal can only be about the interface.
  server->createStatus = S_OK;
  IID unknownInterface = IID_IDispatch;
  // Changing one field of a real interface id gives one the object does not support.
  unknownInterface.Data1 = 0x12345678;
  EXPECT_EQ(CoCreateInstance(scripted::kClsid, nullptr, CLSCTX_INPROC_SERVER, unknownInterface, &object),
            E_NOINTERFACE);
  // Neither refusal may leak: the object made before the interface was asked for, if there was
  // one, is gone again, and so is the factory.
  EXPECT_EQ(server->liveObjects, 0);
  EXPECT_EQ(server->factoryReferences, 0);
  CoUninitialize();
}

// A tree of directories below a private one; each case makes one of them
// writable by others (or not) and asks about a file below.
struct DirectoryCase {
  const char* name;
  // A parent has to stand before its children, since each directory is made with a plain mkdir.
  std::vector<std::pair<std::string, mode_t>> directories;  // made in this order, then given the mode
  std::vector<std::pair<std::string, std::string>> links;   // link -> target, both below the root
  std::string file;                                         // checked; made unless it is a link
  const char* refused;  // the directory named in the reason, below the root; nullptr: trusted
};

// It stands in the same namespace as DirectoryCase because gtest finds PrintTo through the type of
// its argument.
void PrintTo(const DirectoryCase& row, std::ostream* out) { *out << row.name; }

class TrustedDirectoriesTest : public ::testing::TestWithParam<DirectoryCase> {};

// Guards against: a registration or library that other users may change trusted and loaded.
TEST_P(TrustedDirectoriesTest, RefuseWhatOthersMayChange) {
  const DirectoryCase& c = GetParam();
  TempClassRegistry registry;
  const std::string root = registry.Directory();
  // Made private first and given the real mode only after the files exist. A mode passed to mkdir
  // would also be cut by the umask: with 022, 0777 would become 0755 and the row would test
  // nothing.
  for (const auto& [directory, mode] : c.directories) ASSERT_EQ(mkdir((root + "/" + directory).c_str(), 0700), 0);
  for (const auto& [link, target] : c.links)
    ASSERT_EQ(symlink((root + "/" + target).c_str(), (root + "/" + link).c_str()), 0);
  const bool fileIsLink = std::any_of(c.links.begin(), c.links.end(), [&](const auto& l) { return l.first == c.file; });
  // The links were made first and point nowhere until this creates their targets.
  for (const auto& [link, target] : c.links) std::ofstream(root + "/" + target) << "x";
  if (!fileIsLink) std::ofstream(root + "/" + c.file) << "x";
  for (const auto& [directory, mode] : c.directories) ASSERT_EQ(chmod((root + "/" + directory).c_str(), mode), 0);

  std::string reason;
  TrustedFile file;
  const bool trusted =
      OpenTrustedFile(root + "/" + c.file, TrustedUse::kRead, &file, &reason) == TrustOutcome::kTrusted;
  if (c.refused == nullptr) {
    EXPECT_TRUE(trusted) << reason;
  } else {
    EXPECT_FALSE(trusted);
    // The reason must name the directory at fault, which need not be the one that holds the file.
    EXPECT_EQ(reason, "the directory " + root + "/" + c.refused + " may be written by others");
  }
}

// Whoever may write a directory can replace what is in it, so the ones above count too: with "a"
// at 0757 and "a/b" at 0755, the file in "a/b" is refused because of "a". Write permission for the
// group is enough. With the sticky bit, 01777, other users cannot rename or remove files they do
// not own, so that row is accepted. For a link both ends matter: the directory holding the link
// and the one holding its target, as the last two rows show.
INSTANTIATE_TEST_SUITE_P(
    Trees, TrustedDirectoriesTest,
    ::testing::Values(DirectoryCase{"OnlyTheOwnerWrites", {{"a", 0755}, {"a/b", 0700}}, {}, "a/b/lib.so", nullptr},
                      DirectoryCase{"OthersWriteTheDirectory", {{"a", 0777}}, {}, "a/lib.so", "a"},
                      DirectoryCase{"TheGroupWritesTheDirectory", {{"a", 0775}}, {}, "a/lib.so", "a"},
                      DirectoryCase{"OthersWriteADirectoryAbove", {{"a", 0757}, {"a/b", 0755}}, {}, "a/b/lib.so", "a"},
                      DirectoryCase{"StickyBitGuardsTheFiles", {{"a", 01777}}, {}, "a/lib.so", nullptr},
                      DirectoryCase{"LinkIntoADirectoryOthersWrite",
                                    {{"open", 0777}, {"safe", 0755}},
                                    {{"safe/lib.so", "open/real.so"}},
                                    "safe/lib.so",
                                    "open"},
                      DirectoryCase{"LinkInADirectoryOthersWrite",
                                    {{"open", 0777}, {"safe", 0755}},
                                    {{"open/lib.so", "safe/real.so"}},
                                    "open/lib.so",
                                    "open"}),
    [](const auto& row) { return std::string(row.param.name); });

// Guards against: a registration in another user's directory trusted and its library loaded.
TEST(TrustedDirectories, ADirectoryOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  TempClassRegistry registry;
  const std::string directory = registry.Directory() + "/theirs";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  std::ofstream(directory + "/lib.so") << "x";
  // The mode stays 0755, so no permission bit is at fault; the owner alone can change the
  // contents, and here the owner is someone else. The file inside is not handed over.
  ASSERT_EQ(chown(directory.c_str(), 4321, 4321), 0);
  std::string reason;
  TrustedFile file;
  EXPECT_EQ(OpenTrustedFile(directory + "/lib.so", TrustedUse::kRead, &file, &reason), TrustOutcome::kRefused);
  EXPECT_EQ(reason, "the directory " + directory + " may be written by others");
}

// Where the directory lists name at or after the limit.
std::size_t ListingPosition(const std::string& directory, const std::string& name) {
  // Counts the registration files that readdir returns before the name, in the file system's own
  // order, which is not sorted. If the name is absent the result is the number of registration
  // files. The directory must exist, because the handle is used unchecked.
  std::size_t position = 0;
  DIR* dir = opendir(directory.c_str());
  while (const dirent* entry = readdir(dir)) {
    const std::string_view entryName = entry->d_name;
    if (entryName == name) break;
    // Only names ending in ".class" with something before the ending are counted; "." and ".." are
    // thereby passed over.
    if (entryName.size() > 6 && entryName.substr(entryName.size() - 6) == ".class") ++position;
  }
  closedir(dir);
  return position;
}

// Guards against: a directory of endless registration files read without limit, or which ones are kept left to chance.
TEST(ClassRegistry, TheLimitOnFilesKeepsTheFirstByName) {
  TempClassRegistry registry;
  // Twice the limit, 8192 files. Starting the numbers at 10000 keeps them all five digits long, so
  // that sorting by name and by number agree.
  for (std::size_t i = 0; i < 2 * kMaxRegistrationFiles; ++i) {
    registry.Register("z" + std::to_string(10000 + i), "Sorted.Later", kOtherClsid, "/z.so");
  }
  // The first file by name, placed where the directory lists it beyond the
  // limit (about every other name qualifies).
  std::string first;
  // A reader that simply stopped after 4096 entries as listed would pass if the wanted file
  // happened to come early. Names are tried until one is listed at position 4096 or later, and
  // each failed try is removed, so that one "Sorted.First" file remains.
  for (int k = 0; first.empty(); ++k) {
    const std::string name = "a" + std::to_string(k);
    registry.Register(name, "Sorted.First", kOtherClsid, "/a.so");
    if (ListingPosition(registry.Directory(), name + ".class") >= kMaxRegistrationFiles)
      first = name;
    else
      std::remove((registry.Directory() + "/" + name + ".class").c_str());
  }
  // "zz" sorts after "z1" and whatever follows it, so this file is the last by name and lies
  // beyond the limit.
  registry.Register("zz", "Sorted.Last", kOtherClsid, "/zz.so");
  ::testing::internal::CaptureStderr();
  const auto found = FindClassByProgID("Sorted.First");
  const std::string reported = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(found);
  // Comparing the file, not just the class, proves that the one deliberately listed late was read.
  EXPECT_EQ(found->file, registry.Directory() + "/" + first + ".class");
  EXPECT_NE(reported.find("beyond the first 4096 by name"), std::string::npos) << reported;

  // Guards against: a class registered past the limit reported as not registered at all.
  EXPECT_FALSE(FindClassByProgID("Sorted.Last"));
  // The class exists on disk but was not read, so the reason has to mention the limit; a bare "not
  // registered" would send the user looking for the wrong fault.
  EXPECT_EQ(CreationFailureReason(), "Sorted.Last is not among the registrations read: " + registry.Directory() +
                                         " holds more than 4096 registration files, and only the first 4096 by "
                                         "name are read from a directory");
}

TEST(PrintableText, EscapesWhatATerminalWouldObey) {
  // Bytes are escaped one by one: C2 9B is valid UTF-8 but encodes a control character, so it
  // becomes \xC2\x9B, while the accented letter stays. In the invalid row C3 opens a sequence that
  // "(" does not continue, so C3 is escaped and "(" is kept. Newlines are escaped so that a text
  // cannot start a line of its own in the report. Backslashes are doubled to tell a literal \x1B
  // in the text from an escaped byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/opt/x/lib x.so", "/opt/x/lib x.so"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 stays as it is
      {"a\x1B[2Jb", "a\\x1B[2Jb"},
      {"line\nole: forged\r", "line\\x0Aole: forged\\x0D"},
      {"tab\t del\x7F", "tab\\x09 del\\x7F"},
      {"csi \xC2\x9B", "csi \\xC2\\x9B"},    // a C1 control, encoded
      {"bad \xFF\xC3(", "bad \\xFF\\xC3("},  // not UTF-8
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [text, printable] : cases) EXPECT_EQ(PrintableText(text), printable) << text;
}

// Guards against: the name of a registration file reaching standard error with its escape bytes raw.
TEST(ClassRegistry, ReportsFileNamesEscaped) {
  TempClassRegistry registry;
  // The name carries a terminal control sequence, and the malformed contents force the runtime to
  // report the file by that name.
  registry.Write("evil\x1B]0;owned\x07.class", "not a registration\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(FindClassByProgID("Any.Class"));
  const std::string reported = ::testing::internal::GetCapturedStderr();
  // The newline at the end of the expected text is the report's own and stays raw; only the bytes
  // of the name are escaped.
  EXPECT_NE(reported.find("/evil\\x1B]0;owned\\x07.class: line 1: expected 'Key = value'\n"), std::string::npos)
      << reported;
  EXPECT_EQ(reported.find('\x1B'), std::string::npos);
  // The reason kept for the caller must be free of the raw byte as well, since a program may print
  // it in turn.
  EXPECT_EQ(CreationFailureReason().find('\x1B'), std::string::npos);
}
}  // namespace
}  // namespace ole
