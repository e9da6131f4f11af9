// The scripted server as a local server: this program is what the runtime
// starts, and it relays the connection, bytes and passed files alike, to the
// test process named by OLE_SCRIPTED_RELAY_SOCKET, which serves the scripted
// object there (tests/support/scripted_server_control.h). So the test keeps
// the script and the record of calls in its own memory while every call
// crosses a real local-server connection.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int kMaxFds = 253;

// Moves what one read brings from `from` to `to`; false at the end.
bool Forward(int from, int to) {
  char data[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  iovec io{data, sizeof data};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(from, &message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  int fds[kMaxFds];
  int count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      const int here = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      std::memcpy(fds + count, CMSG_DATA(c), sizeof(int) * static_cast<std::size_t>(here));
      count += here;
    }
  }
  std::size_t sent = 0;
  bool good = true;
  while (good && sent < static_cast<std::size_t>(n)) {
    iovec out{data + sent, static_cast<std::size_t>(n) - sent};
    msghdr reply{};
    reply.msg_iov = &out;
    reply.msg_iovlen = 1;
    alignas(cmsghdr) char outControl[CMSG_SPACE(sizeof(int) * kMaxFds)];
    if (sent == 0 && count > 0) {  // the files travel with the first byte they came with
      reply.msg_control = outControl;
      reply.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
      cmsghdr* c = CMSG_FIRSTHDR(&reply);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
      std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<std::size_t>(count));
    }
    const ssize_t w = sendmsg(to, &reply, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      good = false;
    else
      sent += static_cast<std::size_t>(w);
  }
  for (int i = 0; i < count; ++i) close(fds[i]);
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = std::getenv("OLE_SCRIPTED_RELAY_SOCKET");
  if (argc != 3 || std::string_view(argv[1]) != "--automation-peer-fd" || !path) {
    std::fprintf(stderr, "%s: started by the automation runtime in the tests only\n", argv[0]);
    return 2;
  }
  const int client = std::atoi(argv[2]);
  const int test = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return 2;
  std::strcpy(address.sun_path, path);
  if (connect(test, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {test, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents && !Forward(client, test)) return 0;
    if (fds[1].revents && !Forward(test, client)) return 0;
  }
}
