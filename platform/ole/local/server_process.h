#pragma once
// The client's side of one local server: its process, how it ended, and
// driving its connection until an answer comes, the time runs out or the
// user cancels, with the installed CallWaiter.

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ole/local/local_client.h"

namespace ole::local {

using Clock = std::chrono::steady_clock;

// "1 second", "30 seconds": whole seconds of a limit in microseconds.
std::string Seconds(std::uint64_t usec);

// Whether a failing sd-bus return value says that the connection is gone
// (the peer closed it or ended), rather than that what came over it was not
// understood.
bool IsDisconnect(int r);

// How a wait on the connection ended.
enum class Waited { kDone, kBroken, kTimedOut, kCancelled };

// One call's wait as the installed waiter sees it: Begin before, End after.
class WaitScope {
 public:
  explicit WaitScope(const std::string& server);
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  // Until fd is ready or timeoutMs passes; false once the user cancelled.
  bool Wait(int fd, short events, int timeoutMs) const;

 private:
  CallWaiter* waiter_;
};

// Runs the connection until done() holds, the connection fails (*error is
// then sd-bus's negative errno), the deadline passes or the user cancels.
// before(), when given, runs each time before the connection is read.
Waited Drive(sd_bus* bus, const std::function<bool()>& done, Clock::time_point deadline, const WaitScope& scope,
             int* error, const std::function<void()>& before = {});

// The process of one local server and its connection.
class ServerProcess {
 public:
  ServerProcess(std::string path, pid_t pid, sd_bus* bus);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Close(); }

  const std::string& Path() const { return path_; }
  sd_bus* Bus() const { return bus_; }
  bool Running() const { return bus_ != nullptr; }
  const std::string& Ended() const { return ended_; }

  // Closes the connection, which tells the server to end, and waits for it.
  void Close();
  // Whether the server still runs. One that has ended since the last call
  // (a zombie by now) is reaped and its connection closed, so that the next
  // call is not sent to it and says that it is no longer running.
  bool StillRunning();
  // After the connection broke: how the server ended (it is reaped, or
  // stopped when it is still running after a while).
  void Lost();
  // Ends a server that can no longer be talked to: it hangs, the user gave
  // up on it, or what it sends cannot be read. `why` is what later calls say
  // of it, unless it had ended on its own by then.
  void Stop(const std::string& why);

 private:
  bool Reap();
  void Kill();
  static void CountEnded();

  std::string path_;
  pid_t pid_;
  sd_bus* bus_;
  std::string ended_;
};

}  // namespace ole::local
