/*
 * Runs a program through fork and execve, then polls for its end and kills it when its time is up.
 * Start records the child's pid and start time, Finish turns the wait status into a ChildEnd, and
 * the destructor cleans up after a caller that never got to Finish. A positive pid_ means a child
 * still to be collected.
 */
#include "tests/support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

// The pointers borrow from `strings`, which must outlive them unchanged; execve needs the closing
// null.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::~ChildProcess() {
  // kill would take 0 or -1 as a whole group of processes, not one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool ChildProcess::Start(const std::vector<std::string>& args,
                         const std::optional<std::vector<std::string>>& environment, const BeforeExec& beforeExec) {
  // Everything the child needs is made here: between fork and exec it only
  // runs beforeExec and calls exec.
  const std::vector<char*> argv = Pointers(args);
  const std::vector<char*> envp = environment ? Pointers(*environment) : std::vector<char*>{};
  char* const* const env = environment ? envp.data() : environ;
  // Taken before fork, so the child's startup counts towards its time.
  started_ = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (beforeExec) {
      // _exit skips the exit handlers and stdio buffers copied from the parent, which would
      // otherwise run or be flushed twice.
      if (const int code = beforeExec(); code != 0) ::_exit(code);
    }
    ::execve(argv[0], argv.data(), env);
    ::_exit(kExecFailed);
  }
  if (pid < 0) return false;
  pid_ = pid;
  return true;
}

ChildEnd ChildProcess::Finish(std::chrono::steady_clock::duration within) {
  ChildEnd end;
  if (pid_ <= 0) return end;
  int status = 0;
  for (;;) {
    // Asked before the clock is read, so a child that has already ended counts as ended even when
    // Finish is called late.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      end.ended = true;
      break;
    }
    if (done < 0 && errno != EINTR) {
      pid_ = -1;  // not a child of this process (any more): nothing to collect
      return end;
    }
    if (std::chrono::steady_clock::now() - started_ > within) {
      ::kill(pid_, SIGKILL);
      // Collects the killed child and fills `status`: normally SIGKILL, so code 9 and Status()
      // 137, with `ended` still false.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once collected, the pid may be reused by another process, so the destructor must not signal
  // it.
  pid_ = -1;
  end.signalled = WIFSIGNALED(status);
  end.code = end.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  return end;
}

int RunChild(const std::vector<std::string>& args, std::chrono::steady_clock::duration within) {
  ChildProcess child;
  if (!child.Start(args)) return -1;
  const ChildEnd end = child.Finish(within);
  // A code of -1 means there was no status to collect, so nothing was killed.
  if (!end.ended && end.code >= 0)
    std::fprintf(stderr, "%s did not end within %lld s and was killed\n", args.front().c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(within).count()));
  return end.Status();
}

}  // namespace testing_support
