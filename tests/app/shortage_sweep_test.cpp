// The program under a limit on the user's processes and threads (ulimit -u)
// and on the address space (ulimit -v), one child process per limit, on the
// example files and on a file of a million rows: every run ends by itself,
// painted and fired, or having said why it cannot go on, in a box or on
// standard error. None hangs waiting for a thread that was never started,
// none is killed by a signal. A third sweep has the child leave itself a
// given room in the address space once its display is open, from none up to
// where the window shows.
//
// The child is shortage_child: the program as its process entry starts it,
// driven from inside, writing each step it takes. The limit on processes
// counts every process and thread of the child's real user, so each child of
// that sweep runs as a user id of its own that nothing else runs as, which
// only root can give it.

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/font_caches.h"
#include "tests/support/scratch_dir.h"
#include "vcl/display.h"
#include "vcl/forms.h"
#include "vcl/threads.h"

extern char** environ;

namespace {

// A run ends in about a second; the limit is far above that, so that a loaded
// machine does not fail it, and far below for ever.
constexpr std::chrono::seconds kEndsWithin{30};

constexpr int kExampleRows = 2520;
constexpr int kBigRows = 1008000;  // the example's rows 400 times: 45 MB

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Directories that every user may read, holding qqqq.md and qqqq.csv.
class DataDirectories {
 public:
  DataDirectories() {
    const std::filesystem::path examples = EXAMPLES_DIR;
    const std::string model = ReadFile(examples / "qqqq.md");
    const std::string data = ReadFile(examples / "qqqq.csv");
    example_.Write("qqqq.md", model);
    example_.Write("qqqq.csv", data);
    big_.Write("qqqq.md", model);
    const std::size_t firstRow = data.find('\n') + 1;
    std::string rows = data.substr(0, firstRow);
    rows.reserve(rows.size() + 400 * (data.size() - firstRow));
    for (int copy = 0; copy < kBigRows / kExampleRows; ++copy) rows.append(data, firstRow, std::string::npos);
    big_.Write("qqqq.csv", rows);
    for (const auto* dir : {&example_, &big_}) {
      ::chmod(dir->Path().c_str(), 0755);
      for (const char* name : {"qqqq.md", "qqqq.csv"}) ::chmod((*dir / name).c_str(), 0644);
    }
  }
  const testing_support::ScratchDirectory& Example() const { return example_; }
  const testing_support::ScratchDirectory& Big() const { return big_; }
  // What FONTCONFIG_FILE names for a child: the font library's caches apart.
  const std::string& FontConfig() const { return fonts_.ConfigFile(); }

 private:
  testing_support::ScratchDirectory example_{"shortage_example"};
  testing_support::ScratchDirectory big_{"shortage_big"};
  testing_support::ScratchFontCaches fonts_;
};

struct Limit {
  int resource;  // RLIMIT_NPROC or RLIMIT_AS
  rlim_t value;
  bool big;  // the million rows, else the example
  // RLIMIT_AS only: value is the room the child leaves itself, past what it
  // maps once the display is open, rather than the limit.
  bool roomAfterDisplay = false;
};

std::string Describe(const Limit& limit) {
  const std::string data = limit.big ? "the million rows" : "the example";
  if (limit.resource == RLIMIT_NPROC) return "ulimit -u " + std::to_string(limit.value) + ", " + data;
  if (limit.roomAfterDisplay)
    return std::to_string(limit.value >> 10) + " KiB of address space left once the display is open, " + data;
  return "ulimit -v " + std::to_string(limit.value >> 20) + " MB, " + data;
}

// What a child wrote and how it ended.
struct Outcome {
  bool ended = false;  // by itself, before kEndsWithin
  bool signalled = false;
  int status = -1;  // exit code, or signal number when signalled
  std::vector<std::string> lines;
  std::string text;
};

// Whether a user that is neither the file's owner nor in its group can run
// `program`: every folder on the way may be passed through by others, and the
// file run by them. A build in a folder of its owner's alone cannot be run
// as a user of the sweep's own.
bool OthersCanRun(const std::filesystem::path& program) {
  std::filesystem::path walked;
  for (const auto& part : std::filesystem::absolute(program)) {
    walked /= part;
    struct stat seen {};
    if (::stat(walked.c_str(), &seen) != 0 || (seen.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// The real user of the process whose folder in /proc is `process`, if it
// is one and has not ended meanwhile: a process that ends while its status
// is read makes the read fail with ESRCH, which a stream would throw.
std::optional<uid_t> RealUserOf(const std::filesystem::path& process) {
  const int fd = ::open((process / "status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string status(4096, '\0');
  std::size_t filled = 0;
  for (ssize_t got; filled < status.size() && (got = ::read(fd, status.data() + filled, status.size() - filled)) > 0;)
    filled += static_cast<std::size_t>(got);
  ::close(fd);
  status.resize(filled);
  const std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<uid_t>(std::strtoul(status.c_str() + at + 5, nullptr, 10));
}

// Claims `user` for this test process's life against other sweeps run at the
// same time (two test runs side by side would otherwise pick the same ids):
// an exclusive lock on a file named after it, let go when the process ends.
bool ClaimForTheSweep(uid_t user) {
  const std::string name = "/tmp/shortage-sweep-user-" + std::to_string(user) + ".lock";
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and with it the lock
}

// A user id that no process runs as and no other sweep has claimed, one per
// child of the sweep on processes: nothing else then counts against its
// limit.
uid_t UnusedUserId(std::size_t index) {
  constexpr uid_t kFirst = 61000;
  static std::vector<uid_t> given;
  while (given.size() <= index) {
    uid_t candidate = given.empty() ? kFirst : given.back() + 1;
    for (;; ++candidate) {
      bool used = false;
      std::error_code error;
      for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
           entry.increment(error)) {
        if (RealUserOf(entry->path()) == std::optional<uid_t>(candidate)) {
          used = true;
          break;
        }
      }
      if (!used && ClaimForTheSweep(candidate)) break;
    }
    given.push_back(candidate);
  }
  return given[index];
}

// One child: started by Start, collected by Finish.
class Run {
 public:
  Run(Limit limit, const DataDirectories& data, uid_t user)
      : limit_(limit),
        dataDir_(limit.big ? data.Big().Path() : data.Example().Path()),
        fontConfig_(data.FontConfig()),
        user_(user) {}

  void Start() {
    const std::string runtime = (scratch_ / "runtime").string();
    std::filesystem::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    if (user_ != ::getuid() && ::chown(runtime.c_str(), user_, user_) != 0) ADD_FAILURE() << "chown " << runtime;
    // The environment of the test, with the build's registry and a runtime
    // directory of the child's own; the leak checker of a sanitizer build is
    // left out, since it needs a thread of its own as the child ends.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name != "OLE_CLASS_REGISTRY" && name != "XDG_RUNTIME_DIR" && name != "ASAN_OPTIONS" &&
          name != "LSAN_OPTIONS" && name != "FONTCONFIG_FILE")
        env.push_back(entry);
    }
    env.push_back("FONTCONFIG_FILE=" + fontConfig_);
    env.push_back("OLE_CLASS_REGISTRY=" BUILD_REGISTRY);
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    env.push_back("LSAN_OPTIONS=detect_leaks=0");
    if (limit_.roomAfterDisplay) env.push_back("SHORTAGE_ROOM_KB=" + std::to_string(limit_.value >> 10));
    const std::string output = (scratch_ / "output").string();
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0) << output;
    const std::string dir = dataDir_.string();
    const bool switchUser = user_ != ::getuid();
    const rlimit limit{limit_.value, limit_.value};
    const bool roomAfterDisplay = limit_.roomAfterDisplay;
    const bool started = child_.Start({SHORTAGE_CHILD_PATH}, env, [&]() -> int {
      if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(user_) != 0 || ::setuid(user_) != 0)) return 120;
      if ((!roomAfterDisplay && ::setrlimit(limit_.resource, &limit) != 0) || ::chdir(dir.c_str()) != 0) return 121;
      const int in = ::open("/dev/null", O_RDONLY);
      if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0)
        return 122;
      return 0;
    });
    const int error = errno;
    ::close(out);
    ASSERT_TRUE(started) << "fork: " << std::strerror(error);
  }

  // Waits until the child has ended or its time is up, then kills it.
  Outcome Finish() {
    Outcome outcome;
    const testing_support::ChildEnd end = child_.Finish(kEndsWithin);
    outcome.ended = end.ended;
    outcome.signalled = end.signalled;
    outcome.status = end.code;
    outcome.text = ReadFile(scratch_ / "output");
    std::istringstream lines(outcome.text);
    for (std::string line; std::getline(lines, line);) outcome.lines.push_back(line);
    return outcome;
  }

  const Limit& Of() const { return limit_; }

 private:
  Limit limit_;
  std::filesystem::path dataDir_;
  std::string fontConfig_;
  uid_t user_;
  testing_support::ScratchDirectory scratch_{"shortage_run"};
  testing_support::ChildProcess child_;
};

bool Has(const Outcome& outcome, const std::string& line) {
  for (const std::string& seen : outcome.lines)
    if (seen == line) return true;
  return false;
}

bool HasBox(const Outcome& outcome) {
  for (const std::string& seen : outcome.lines)
    if (seen.rfind("box ", 0) == 0 && seen.size() > 4) return true;
  return false;
}

// One of the program's own lines for a start that cannot go on (no thread,
// no memory, or, under a limit on memory, a platform plugin that could not be
// loaded) with exit code 1; or, below what the program's libraries take, the
// dynamic loader's line with its exit code 127.
bool SaidWhyOnStandardError(const Outcome& outcome) {
  for (const std::string& seen : outcome.lines) {
    if (outcome.status == 1 &&
        (seen == vcl::kNoThreadsMessage || seen == vcl::kOutOfMemoryMessage || seen == vcl::kNoRoomForFontsMessage ||
         seen.rfind("cannot start the platform plugin ", 0) == 0))
      return true;
    if (outcome.status == 127 && seen.find("error while loading shared libraries") != std::string::npos) return true;
  }
  return false;
}

// Painted, fired over every row, painted again and closed.
bool Fired(const Outcome& outcome, bool big) {
  return outcome.status == 0 && Has(outcome, "painted") &&
         Has(outcome, "fired " + std::to_string(big ? kBigRows : kExampleRows)) && Has(outcome, "closed") &&
         !HasBox(outcome);
}

// How a run ended, in a few words, for the log: counted over repeated sweeps,
// these say how often each limit gets how far.
std::string Summary(const Limit& limit, const Outcome& outcome) {
  if (!outcome.ended) return "did not end";
  if (outcome.signalled) return "signal " + std::to_string(outcome.status);
  if (Fired(outcome, limit.big)) return "fired";
  if (HasBox(outcome)) return "box";
  if (Has(outcome, "painted") || Has(outcome, "not painted")) return "window shown";
  return "exit " + std::to_string(outcome.status) + ": " + (outcome.lines.empty() ? "" : outcome.lines.back());
}

// Checks that the run ended by itself, was not killed by a signal, and either
// fired or said why not: in a box, after which the program went on to its
// orderly end, or in the program's own line on standard error.
void ExpectEndedWellOrSaidWhy(const Limit& limit, const Outcome& outcome) {
  SCOPED_TRACE(Describe(limit) + ":\n" + outcome.text);
  ASSERT_TRUE(outcome.ended) << "did not end by itself within " << kEndsWithin.count() << " s";
  ASSERT_FALSE(outcome.signalled) << "killed by signal " << outcome.status;
  if (Fired(outcome, limit.big)) return;
  if (HasBox(outcome)) {
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(Has(outcome, "ended"));
    return;
  }
  EXPECT_TRUE(SaidWhyOnStandardError(outcome)) << "neither fired nor said why";
}

// Runs every limit, a few children at a time, and checks each; gives the
// outcomes in the order of `limits`.
std::vector<Outcome> Sweep(const std::vector<Limit>& limits, const DataDirectories& data, bool ownUsers) {
  const std::size_t atOnce = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
  std::vector<Outcome> outcomes;
  for (std::size_t first = 0; first < limits.size(); first += atOnce) {
    std::vector<std::unique_ptr<Run>> runs;
    for (std::size_t i = first; i < std::min(limits.size(), first + atOnce); ++i) {
      const Limit& limit = limits[i];
      const uid_t user = ownUsers ? UnusedUserId(i) : ::getuid();
      runs.push_back(std::make_unique<Run>(limit, data, user));
      runs.back()->Start();
    }
    for (auto& run : runs) {
      outcomes.push_back(run->Finish());
      std::printf("outcome: %s: %s\n", Describe(run->Of()).c_str(), Summary(run->Of(), outcomes.back()).c_str());
      ExpectEndedWellOrSaidWhy(run->Of(), outcomes.back());
    }
  }
  return outcomes;
}

class Shortage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { data_ = new DataDirectories; }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  static DataDirectories* data_;
};

DataDirectories* Shortage::data_ = nullptr;

// Guards against: a window left black and frozen for ever, waiting for a thread of the widget library's own that the
// program's threads left no room for.
TEST_F(Shortage, EveryLimitOnProcessesEndsFiredOrSaysWhy) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the limit on processes counts every process of the user, so each run needs a user "
                    "of its own that nothing else runs as";
  if (!OthersCanRun(SHORTAGE_CHILD_PATH))
    GTEST_SKIP() << "the build lies in a folder that other users may not pass through, so the sweep's own users "
                    "cannot run " SHORTAGE_CHILD_PATH;
  std::vector<Limit> limits;
  for (const bool big : {false, true})
    for (rlim_t threads = 1; threads <= 24; ++threads) limits.push_back({RLIMIT_NPROC, threads, big});
  const std::vector<Outcome> outcomes = Sweep(limits, *data_, true);
  // Where threads are few but enough, the program works as ever.
  for (std::size_t i = 0; i < limits.size(); ++i)
    if (limits[i].value == 24) {
      EXPECT_TRUE(Fired(outcomes[i], limits[i].big)) << Describe(limits[i]);
    }
}

// Guards against: a window left black and frozen for ever when the address space leaves no room for another thread's
// stack.
TEST_F(Shortage, EveryLimitOnTheAddressSpaceEndsFiredOrSaysWhy) {
#if VELVORN_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory takes more address space than any limit of the sweep";
#endif
  std::vector<Limit> limits;
  for (const bool big : {false, true})
    for (rlim_t megabytes = 80; megabytes <= 200; megabytes += 8) limits.push_back({RLIMIT_AS, megabytes << 20, big});
  const std::vector<Outcome> outcomes = Sweep(limits, *data_, false);
  for (std::size_t i = 0; i < limits.size(); ++i)
    if (!limits[i].big && limits[i].value == rlim_t{200} << 20) {
      EXPECT_TRUE(Fired(outcomes[i], false)) << Describe(limits[i]);
    }
}

// The room the start-up has once the display is open, a quarter of a megabyte
// at a time, up to where the window shows: the threads and the font library's
// reading of its configuration each meet a shortage somewhere in it. Each run
// ends by itself and is not killed by a signal before the window or a box
// shows; it then says why it cannot start, or goes on. (How the window fares
// with a few megabytes left once it shows is the sweep above's matter.)
// Guards against: the font library crashing on its own out-of-memory path when too little address space is left to
// read its configuration at start-up.
TEST_F(Shortage, EveryRoomLeftAtStartEndsOrSaysWhyBeforeTheWindow) {
#if VELVORN_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory takes more address space than any limit of the sweep";
#endif
  const auto reachedWindow = [](const Outcome& outcome) {
    return HasBox(outcome) || Has(outcome, "painted") || Has(outcome, "not painted");
  };
  const std::size_t atOnce = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
  bool shown = false;
  for (rlim_t kib = 0; !shown && kib <= 64 << 10; kib += 256 * atOnce) {
    std::vector<std::unique_ptr<::Run>> runs;
    for (std::size_t i = 0; i < atOnce; ++i) {
      const Limit limit{RLIMIT_AS, (kib + 256 * i) << 10, false, true};
      runs.push_back(std::make_unique<::Run>(limit, *data_, ::getuid()));
      runs.back()->Start();
    }
    for (auto& run : runs) {
      const Outcome outcome = run->Finish();
      std::printf("outcome: %s: %s\n", Describe(run->Of()).c_str(), Summary(run->Of(), outcome).c_str());
      SCOPED_TRACE(Describe(run->Of()) + ":\n" + outcome.text);
      ASSERT_TRUE(outcome.ended) << "did not end by itself within " << kEndsWithin.count() << " s";
      if (reachedWindow(outcome)) {
        shown = true;
        continue;
      }
      EXPECT_FALSE(outcome.signalled) << "killed by signal " << outcome.status << " before the window showed";
      if (!outcome.signalled) {
        EXPECT_TRUE(SaidWhyOnStandardError(outcome)) << "neither showed the window nor said why";
      }
    }
  }
  EXPECT_TRUE(shown) << "the window never showed";
}

}  // namespace
