/*
 * Tests how a file is judged before it is opened, loaded or started, from the bare rules up to
 * whole object creations. The rule functions are fed made-up stat values, OpenTrustedFile walks
 * real trees built in a scratch directory from a table of rows, and CoCreateInstance runs while a
 * second thread keeps pointing the registered link elsewhere. The racing tests give the two
 * targets different modes and recognise which one ran by its own result code or exit status. They
 * count outcomes over many rounds, and pass only if the copy writable by others never ran and both
 * targets were met.
 */
#include "ole/trusted_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ole/com.h"
#include "ole/hresult.h"
#include "ole/registry.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_server_control.h"

namespace ole {
namespace {

// Used as a bare number in stat values and in lchown, so no account with this id has to exist.
constexpr uid_t kOtherUser = 4321;

// The rules judged on what fstat says, for a caller who is not root: the
// cases that need files of another user, without being root.
TEST(TrustRules, JudgeOwnerAndModeOfEachStep) {
  // Passed to the rules as an argument, so the verdicts do not depend on who runs the tests. It
  // differs from both 0 and kOtherUser, which keeps the three kinds of owner apart.
  constexpr uid_t caller = 1000;
  // Fills in owner and mode only; the other fields stay zero, so no row can rest on them.
  const auto status = [](uid_t owner, mode_t mode) {
    struct stat st {};
    st.st_uid = owner;
    st.st_mode = mode;
    return st;
  };
  // Neighbouring rows differ in one property: 0775 adds just the group's write bit to 0755. A
  // sticky 01777 directory passes when root owns it but not when another user does, because a
  // directory's owner may rename or remove its entries despite the sticky bit. Links carry 0777
  // and are judged by owner alone.
  struct Case {
    const char* name;
    char kind;  // 'd' directory, 'l' link, 'f' file
    struct stat st;
    std::string refusal;  // empty: trusted
  } cases[] = {
      {"own directory", 'd', status(caller, S_IFDIR | 0755), ""},
      {"root's directory", 'd', status(0, S_IFDIR | 0755), ""},
      {"root's sticky directory that all may write", 'd', status(0, S_IFDIR | 01777), ""},
      {"another's directory", 'd', status(kOtherUser, S_IFDIR | 0755), "the directory /d may be written by others"},
      {"another's sticky directory", 'd', status(kOtherUser, S_IFDIR | 01777),
       "the directory /d may be written by others"},
      {"own directory the group writes", 'd', status(caller, S_IFDIR | 0775),
       "the directory /d may be written by others"},
      {"own link", 'l', status(caller, S_IFLNK | 0777), ""},
      {"root's link", 'l', status(0, S_IFLNK | 0777), ""},
      {"another's link", 'l', status(kOtherUser, S_IFLNK | 0777), "the link /d is owned by another user"},
      {"own file", 'f', status(caller, S_IFREG | 0644), ""},
      {"root's program", 'f', status(0, S_IFREG | 0755), ""},
      {"another's file", 'f', status(kOtherUser, S_IFREG | 0644), "owned by another user"},
      {"a file the group writes", 'f', status(caller, S_IFREG | 0664), "writable by others"},
      {"a file all may write", 'f', status(0, S_IFREG | 0646), "writable by others"},
      {"a directory in a file's place", 'f', status(caller, S_IFDIR | 0755), "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory and link rules take a path, which comes back in their message; the file rule
    // takes none, and its texts name no path.
    const std::string refusal = c.kind == 'd'   ? RefuseDirectory(c.st, caller, "/d")
                                : c.kind == 'l' ? RefuseLink(c.st, caller, "/d")
                                                : RefuseFile(c.st, caller);
    EXPECT_EQ(refusal, c.refusal);
  }
}

// One thing made below the test's private directory.
struct Entry {
  char kind;             // 'd' directory, 'f' file, 'l' link
  std::string path;      // below the root
  std::string target;    // of a link: as written, "<root>" replaced
  mode_t mode = 0;       // of a directory or file
  bool another = false;  // given to another user (needs root)
};

struct WalkCase {
  // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Made in this order, so a directory must come before what lies in it. A link may come before
  // its target.
  std::vector<Entry> entries;
  std::string opened;  // below the root
  TrustOutcome outcome;
  std::string reason;  // "<root>" replaced; empty when trusted
};

// Found by googletest through the argument's namespace; without it a failing row would be printed
// as raw bytes.
void PrintTo(const WalkCase& row, std::ostream* out) { *out << row.name; }

// The 6 is the length of "<root>": with root "/tmp/x", "<root>/f" becomes "/tmp/x/f". Each search
// starts again from the beginning, so a root that itself contained "<root>" would keep the loop
// going for ever.
std::string WithRoot(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("<root>")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

class TrustedWalkTest : public ::testing::TestWithParam<WalkCase> {};

// Guards against: a file reached through a link, a directory or a name that someone else may swap trusted.
TEST_P(TrustedWalkTest, OpensOnlyWhatNobodyElseMayChange) {
  const WalkCase& c = GetParam();
  // Only rows that give an entry away need root; the others run for any user. The skip comes
  // before anything is created.
  const bool needsRoot = std::any_of(c.entries.begin(), c.entries.end(), [](const Entry& e) { return e.another; });
  if (needsRoot && geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  testing_support::ScratchDirectory scratch("trusted-walk");
  const std::string root = scratch.Path().string();
  for (const Entry& e : c.entries) {
    const std::string path = root + "/" + e.path;
    if (e.kind == 'd') {
      // Owner-only for now, so that entries can be made inside whatever mode the row asks for in
      // the end.
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    } else if (e.kind == 'f') {
      // The temporary stream closes at the end of the statement, so the byte is written before the
      // walk. A file that could not be made shows up at the chmod below.
      std::ofstream(path) << "x";
    } else {
      // symlink does not look at its target, which is what lets a row build loops and dangling
      // links.
      ASSERT_EQ(symlink(WithRoot(e.target, root).c_str(), path.c_str()), 0) << path;
    }
  }
  // Modes and owners last, so that making the entries is not refused.
  for (auto e = c.entries.rbegin(); e != c.entries.rend(); ++e) {
    // Going backwards finishes the contents of a directory before the directory itself: in
    // AnothersDirectory, d/f gets its mode before d changes hands.
    const std::string path = root + "/" + e->path;
    // chmod follows links, so on a link it would change the target's mode, or fail where the
    // target is absent.
    if (e->kind != 'l') {
      ASSERT_EQ(chmod(path.c_str(), e->mode), 0) << path;
    }
    if (e->another) {
      // Unlike chown, lchown changes the owner of the link itself and leaves its target alone.
      ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
    }
  }

  TrustedFile file;
  std::string reason;
  const TrustOutcome outcome = OpenTrustedFile(root + "/" + c.opened, TrustedUse::kRead, &file, &reason);
  EXPECT_EQ(outcome, c.outcome) << reason;
  if (c.outcome == TrustOutcome::kTrusted) {
    char byte = 0;
    // Reads through the returned descriptor, not the path, which shows that it is open for
    // reading, stands at the start and refers to the file made above.
    EXPECT_EQ(read(file.fd.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
  } else {
    EXPECT_EQ(reason, WithRoot(c.reason, root));
    // A walk that fails must hand out no descriptor along with its reason.
    EXPECT_FALSE(file.fd);
  }
}

// Only a name that does not exist gives kMissing, as in DanglingLink; a loop or a file in a
// directory's place is kRefused. Relative targets count from the directory holding the link:
// a/first leads to ../b/second, which is b/second, and that leads to ./f, which is b/f. In the
// sticky rows the directory passes, so the verdict falls on the entry inside it.
INSTANTIATE_TEST_SUITE_P(
    Trees, TrustedWalkTest,
    ::testing::Values(
        WalkCase{"PrivateFile", {{'d', "a", "", 0755}, {'f', "a/f", "", 0644}}, "a/f", TrustOutcome::kTrusted, ""},
        WalkCase{"OwnFileInAStickyDirectory",
                 {{'d', "t", "", 01777}, {'f', "t/f", "", 0644}},
                 "t/f",
                 TrustOutcome::kTrusted,
                 ""},
        WalkCase{"OwnRelativeLinksThroughParent",
                 {{'d', "a", "", 0755},
                  {'d', "b", "", 0755},
                  {'f', "b/f", "", 0644},
                  {'l', "a/first", "../b/second"},
                  {'l', "b/second", "./f"}},
                 "a/first",
                 TrustOutcome::kTrusted,
                 ""},
        WalkCase{"AnothersLinkInAStickyDirectory",
                 {{'d', "t", "", 01777}, {'f', "f", "", 0644}, {'l', "t/l", "<root>/f", 0, true}},
                 "t/l",
                 TrustOutcome::kRefused,
                 "the link <root>/t/l is owned by another user"},
        WalkCase{"AnothersLinkOnTheWay",
                 {{'d', "a", "", 0755}, {'f', "a/f", "", 0644}, {'l', "via", "a", 0, true}},
                 "via/f",
                 TrustOutcome::kRefused,
                 "the link <root>/via is owned by another user"},
        WalkCase{"AnothersFileInAStickyDirectory",
                 {{'d', "t", "", 01777}, {'f', "t/f", "", 0644, true}},
                 "t/f",
                 TrustOutcome::kRefused,
                 "owned by another user"},
        WalkCase{"AnothersDirectory",
                 {{'d', "d", "", 0755, true}, {'f', "d/f", "", 0644}},
                 "d/f",
                 TrustOutcome::kRefused,
                 "the directory <root>/d may be written by others"},
        WalkCase{"LinkTargetInADirectoryOthersWrite",
                 {{'d', "open", "", 0777}, {'f', "open/f", "", 0644}, {'l', "l", "open/f"}},
                 "l",
                 TrustOutcome::kRefused,
                 "the directory <root>/open may be written by others"},
        WalkCase{"LinksInALoop",
                 {{'l', "one", "two"}, {'l', "two", "one"}},
                 "one",
                 TrustOutcome::kRefused,
                 "Too many levels of symbolic links"},
        WalkCase{"DanglingLink", {{'l', "l", "absent"}}, "l", TrustOutcome::kMissing, "No such file or directory"},
        WalkCase{"FileInADirectorysPlace", {{'f', "f", "", 0644}}, "f/x", TrustOutcome::kRefused, "Not a directory"},
        WalkCase{"DirectoryInAFilesPlace", {{'d', "a", "", 0755}}, "a", TrustOutcome::kRefused, "not a regular file"},
        WalkCase{"FileTheGroupWrites", {{'f', "f", "", 0664}}, "f", TrustOutcome::kRefused, "writable by others"}),
    [](const auto& row) { return std::string(row.param.name); });

// Copies `from` to `to` with `mode`.
void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream(to, std::ios::binary) << in.rdbuf();
  // Set explicitly because the stream creates files without execute bits and the umask may strip
  // write bits from others. A failed assertion leaves only this function; the calling test carries
  // on.
  ASSERT_EQ(chmod(to.c_str(), mode), 0);
}

// Points the link at each target in turn, replacing it whole each time, until
// told to stop.
class LinkSwapper {
 public:
  // The thread keeps its own copies of both targets, but reads link_ and stop_ through this, so
  // the object must outlive it.
  LinkSwapper(std::string link, std::string first, std::string second)
      : link_(std::move(link)), thread_([this, first, second] {
          const std::string spare = link_ + ".new";
          // Starts with the second target, since the tests have already pointed the link at the
          // first.
          for (bool toFirst = false; !stop_; toFirst = !toFirst) {
            // Clears a spare left behind by a failed rename; usually there is none and the error
            // is ignored.
            unlink(spare.c_str());
            // rename replaces the link in one step, so the name exists at every moment. Unlinking
            // and remaking the link in place would leave gaps in which a creation finds nothing.
            if (symlink((toFirst ? first : second).c_str(), spare.c_str()) == 0) rename(spare.c_str(), link_.c_str());
          }
        }) {}
  ~LinkSwapper() {
    // The flag must be set before the join, or the loop would never end; a std::thread destroyed
    // without a join would terminate the program.
    stop_ = true;
    thread_.join();
  }

 private:
  std::string link_;
  // Written by the test's thread while the swapping thread reads it, hence atomic.
  std::atomic<bool> stop_{false};
  // Must stay the last member: members are initialised in declaration order, and the thread uses
  // the two above as soon as it starts.
  std::thread thread_;
};

// Result codes that tell which identity library answered a creation. Both are failures, so these
// creations leave no object to release. The cast is needed because the value exceeds a signed
// 32-bit integer.
constexpr HRESULT kFirstServer = static_cast<HRESULT>(0x80040201);
constexpr HRESULT kSecondServer = static_cast<HRESULT>(0x80040202);

// Guards against: a library checked by its path and then loaded by that path again, after the path was pointed
// elsewhere.
TEST(TrustedLoad, ASwappedLinkNeverLoadsTheFileNotChecked) {
  scripted::TempClassRegistry registry;
  const std::string dir = registry.Directory();
  CopyFile(OLE_FIXTURE_IDENTITY_SERVER_1, dir + "/trusted.so", 0755);
  // Same owner and directory as the other copy, so the mode is what sets this one apart: 0777 lets
  // others write.
  CopyFile(OLE_FIXTURE_IDENTITY_SERVER_2, dir + "/writable.so", 0777);
  ASSERT_EQ(symlink((dir + "/trusted.so").c_str(), (dir + "/server.so").c_str()), 0);
  // Registers the link, not either file, so what a creation reaches depends on where the link
  // points at that moment.
  registry.Register("swapped", "Swapped.Server", scripted::kClsidText, dir + "/server.so");

  int first = 0, refused = 0, second = 0;
  std::vector<HRESULT> others;
  ::testing::internal::CaptureStderr();
  {
    // The inner scope ends the swapping before the results are judged, and the destructor also
    // joins the thread if an assertion returns early.
    LinkSwapper swapper(dir + "/server.so", dir + "/trusted.so", dir + "/writable.so");
    for (int i = 0; i < 3000; ++i) {
      // S_OK rather than S_FALSE shows that the previous round's CoUninitialize really closed the
      // apartment.
      ASSERT_EQ(CoInitialize(nullptr), S_OK);
      void* object = nullptr;
      const HRESULT hr = CoCreateInstance(scripted::kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object);
      CoUninitialize();  // unloads the library, so that the next creation loads it anew
      if (hr == kFirstServer)
        ++first;
      else if (hr == REGDB_E_CLASSNOTREG)
        ++refused;
      else if (hr == kSecondServer)
        ++second;
      else
        others.push_back(hr);
    }
  }
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second, 0) << "the library writable by others ran " << second << " times";
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(others.empty()) << HResultText(others.front());
  // Both targets were met, so the swaps raced the creations.
  EXPECT_GT(first, 0);
  EXPECT_GT(refused, 0);
  // The report names the registered link and the class file it came from, not the target the link
  // had at the time.
  EXPECT_NE(reported.find("server.so (registered in " + dir + "/swapped.class): writable by others"), std::string::npos)
      << reported;
  EXPECT_EQ(LoadedServerCount(), 0);
}

// Guards against: a library's descriptor name reused for another library while the loader still knows the first by it.
TEST(TrustedLoad, ALibraryStillLoadedElsewhereIsNotTakenForTheNextOne) {
  scripted::TempClassRegistry registry;
  registry.RegisterScriptedServer();
  scripted::ScriptedServer held;  // keeps the scripted library loaded past the apartment
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  void* object = nullptr;
  ASSERT_EQ(CoCreateInstance(scripted::kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object), S_OK);
  static_cast<IUnknown*>(object)->Release();
  CoUninitialize();
  // The count is zero although held still keeps the library mapped, which is exactly the state the
  // next creation has to cope with.
  ASSERT_EQ(LoadedServerCount(), 0);

  constexpr const char* kIdentityClsid = "{0D5E2A71-6C3B-4B8F-A2E4-7F10C9D3B6A5}";
  registry.Register("identity", "Identity.Server", kIdentityClsid, OLE_FIXTURE_IDENTITY_SERVER_1);
  CLSID clsid{};
  // Obtains the binary CLSID through the registration just written, rather than spelling it out a
  // second time.
  ASSERT_EQ(CLSIDFromProgID(u"Identity.Server", &clsid), S_OK);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  // Had the loader taken this library for the one still mapped, the scripted server would have
  // answered in its place; this code can come only from the identity library.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object), kFirstServer);
  CoUninitialize();
}

// Guards against: a local server program checked by its path and then started by that path again, after the path was
// pointed elsewhere.
TEST(TrustedStart, ASwappedLinkNeverStartsTheProgramNotChecked) {
  scripted::TempClassRegistry registry;
  const std::string dir = registry.Directory();
  CopyFile(OLE_FIXTURE_IDENTITY_PROGRAM_1, dir + "/trusted", 0755);
  CopyFile(OLE_FIXTURE_IDENTITY_PROGRAM_2, dir + "/writable", 0777);
  ASSERT_EQ(symlink((dir + "/trusted").c_str(), (dir + "/server").c_str()), 0);
  // Written out by hand because the entry needs a LocalServer line, again naming the link.
  registry.Write("swapped.class",
                 "CLSID = " + std::string(scripted::kClsidText) + "\nLocalServer = " + dir + "/server\n");

  int first = 0, refused = 0, second = 0;
  std::vector<std::string> others;
  ::testing::internal::CaptureStderr();
  // One apartment serves all the rounds here: a program is started for a creation and exits by
  // itself, so there is no library to unload in between.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    LinkSwapper swapper(dir + "/server", dir + "/trusted", dir + "/writable");
    for (int i = 0; i < 400; ++i) {
      void* object = nullptr;
      const HRESULT hr = CoCreateInstance(scripted::kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &object);
      // Fetched right after the creation it explains, before the next round makes another.
      const std::string reason = CreationFailureReason();
      // The programs are told apart by exit status, 10 for the first and 20 for the second. The
      // second is counted whatever the result code, so that no run of it slips into the others.
      if (hr == CO_E_SERVER_EXEC_FAILURE && reason.find("exited with status 10") != std::string::npos)
        ++first;
      else if (hr == REGDB_E_CLASSNOTREG)
        ++refused;
      else if (reason.find("exited with status 20") != std::string::npos)
        ++second;
      else
        others.push_back(HResultText(hr) + " " + reason);
    }
  }
  CoUninitialize();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second, 0) << "the program writable by others ran " << second << " times";
  EXPECT_TRUE(others.empty()) << others.front();
  // Without at least one start and one refusal the zero above would prove nothing, as the link
  // might never have moved during the rounds.
  EXPECT_GT(first, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace ole
