#pragma once
// A program run as a child process of a test, and how it ended: started with
// fork and exec (with an optional step in the child between the two), waited
// for until it ends or its time is up, and then killed, so that the test
// itself reports a hung child instead of leaving it running. Without Qt, so
// that every layer's tests can use it.
//
//   const int status = testing_support::RunChild({HELPER_PATH, "--flag"});
//   EXPECT_EQ(status, 0);  // or 128 + the signal that ended it

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// How a child ended.
struct ChildEnd {
  bool ended = false;  // by itself, within the time given
  bool signalled = false;
  int code = -1;  // the exit code, or the signal's number when signalled; -1 when never started

  // The exit code, or 128 + the signal that ended it, as a shell gives it;
  // -1 when the child was never started.
  int Status() const { return signalled ? 128 + code : code; }
};

// The exit code of a child whose program could not be executed.
constexpr int kExecFailed = 127;

class ChildProcess {
 public:
  // Runs in the child between fork and exec, so it may call only functions
  // that are safe in the child of a process with threads (no allocation, no
  // locks): 0 goes on to exec the program, anything else ends the child at
  // once with that exit code.
  using BeforeExec = std::function<int()>;

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed and collected.
  ~ChildProcess();

  // Starts the program args[0] with the arguments args, in the environment
  // `environment` (this process's own when none is given). False, with errno
  // set, when no child could be made; the program not being there is known
  // only from its end, kExecFailed.
  bool Start(const std::vector<std::string>& args,
             const std::optional<std::vector<std::string>>& environment = std::nullopt,
             const BeforeExec& beforeExec = {});

  // Waits until the child has ended, or `within` has passed since Start and
  // then kills it. A second call, or one without a child, gives a ChildEnd
  // that did not end.
  ChildEnd Finish(std::chrono::steady_clock::duration within);

 private:
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
};

// A child ends far sooner than this; it is far below the time a test may
// take, so that a hung child is killed and reported by the test itself.
constexpr std::chrono::seconds kChildEndsWithin{120};

// Runs the program args[0] with the arguments args and waits for it: gives its
// exit status, or 128 + the signal that ended it (SIGKILL when its time ran
// out), or -1 when it could not be started.
int RunChild(const std::vector<std::string>& args, std::chrono::steady_clock::duration within = kChildEndsWithin);

}  // namespace testing_support
