#include "ole/local/server_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "ole/local/shared_memory.h"

namespace ole {

namespace {

std::atomic<int> runningServers{0};
CallWaiter* installedWaiter = nullptr;

// How long a server may take to end once its client has let go.
constexpr int kEndGraceMilliseconds = 5000;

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

}  // namespace

namespace local {

// Whether a failing sd-bus return value says that the connection is gone
// (the peer closed it or ended), rather than that what came over it was not
// understood.
bool IsDisconnect(int r) {
  switch (-r) {
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE:
    case ESHUTDOWN:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

WaitScope::WaitScope(const std::string& server) : waiter_(installedWaiter) {
  if (waiter_) waiter_->Begin(server);
}

WaitScope::~WaitScope() {
  if (waiter_) waiter_->End();
}

bool WaitScope::Wait(int fd, short events, int timeoutMs) const {
  if (waiter_) return waiter_->Wait(fd, events, timeoutMs);
  pollfd p{fd, events, 0};
  poll(&p, 1, timeoutMs);  // EINTR or not, the caller looks again
  return true;
}

Waited Drive(sd_bus* bus, const std::function<bool()>& done, Clock::time_point deadline, const WaitScope& scope,
             int* error, const std::function<void()>& before) {
  for (;;) {
    if (before) before();
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0)
      if (done()) return Waited::kDone;
    if (r < 0) {
      *error = r;
      return Waited::kBroken;
    }
    if (done()) return Waited::kDone;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Waited::kTimedOut;
    const int fd = sd_bus_get_fd(bus);
    const int events = sd_bus_get_events(bus);
    if (fd < 0 || events < 0) {
      *error = fd < 0 ? fd : events;
      return Waited::kBroken;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int timeoutMs = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
    // sd-bus's own timers (none while a call is pending without a limit of
    // its own, but the handshake may have one) come first.
    std::uint64_t busDeadline = 0;
    if (sd_bus_get_timeout(bus, &busDeadline) >= 0 && busDeadline != UINT64_MAX) {
      timespec t{};
      clock_gettime(CLOCK_MONOTONIC, &t);
      const std::uint64_t nowUsec =
          static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
      const std::uint64_t busMs = busDeadline <= nowUsec ? 0 : (busDeadline - nowUsec + 999) / 1000;
      timeoutMs = static_cast<int>(std::min<std::uint64_t>(busMs, static_cast<std::uint64_t>(timeoutMs)));
    }
    if (!scope.Wait(fd, static_cast<short>(events), timeoutMs)) return Waited::kCancelled;
  }
}

std::string Seconds(std::uint64_t usec) {
  const std::uint64_t seconds = usec / 1'000'000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

ServerProcess::ServerProcess(std::string path, pid_t pid, sd_bus* bus) : path_(std::move(path)), pid_(pid), bus_(bus) {
  ++runningServers;
}

void ServerProcess::Close() {
  if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
  if (pid_ > 0) {
    for (int waited = 0; waited < kEndGraceMilliseconds && !Reap(); waited += 5) SleepMilliseconds(5);
    if (pid_ > 0) Kill();
  }
}

bool ServerProcess::StillRunning() {
  if (bus_ && pid_ > 0 && Reap()) bus_ = sd_bus_flush_close_unref(bus_);
  return Running();
}

void ServerProcess::Lost() {
  if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
  for (int waited = 0; waited < 2000 && !Reap(); waited += 5) SleepMilliseconds(5);
  if (pid_ > 0) {
    Kill();
    ended_ = "closed its connection and was stopped";
  }
}

void ServerProcess::Stop(const std::string& why) {
  // Killed before its connection is closed, which would end it too.
  if (pid_ > 0 && !Reap()) {
    Kill();
    ended_ = why;
  }
  if (bus_) bus_ = sd_bus_close_unref(bus_);
}

// True once the process is gone (and reaped).
bool ServerProcess::Reap() {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  if (r == pid_) ended_ = EndText(status);
  pid_ = -1;
  CountEnded();
  return true;
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  CountEnded();
}

void ServerProcess::CountEnded() {
  if (--runningServers == 0) DropSharedArrayPool();
}

}  // namespace local

int RunningLocalServerCount() { return runningServers; }

void SetCallWaiter(CallWaiter* waiter) { installedWaiter = waiter; }

}  // namespace ole
