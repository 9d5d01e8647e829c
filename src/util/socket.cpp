#include "util/socket.h"

#ifdef _WIN32
#include "util/socket_windows.inc"
#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

namespace quillnet {

namespace {
int fdOf(SocketHandle s) {
  return static_cast<int>(s);
}
}  // namespace

Result<Listener> listenLoopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("listen tcp 127.0.0.1:0: socket: " + std::string(strerror(errno)));
  // SO_REUSEADDR only lets us rebind over connections in TIME_WAIT; unlike SO_REUSEPORT it
  // does not let a second listener join the port.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    std::string why = strerror(errno);
    ::close(fd);
    return fail("listen tcp 127.0.0.1:0: " + why);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string why = strerror(errno);
    ::close(fd);
    return fail("listen tcp 127.0.0.1:0: " + why);
  }
  return Listener{fd, ntohs(addr.sin_port)};
}

SocketHandle connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

WaitResult waitReadable(SocketHandle s, std::chrono::milliseconds timeout) {
  pollfd p{fdOf(s), POLLIN, 0};
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  for (;;) {
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return WaitResult::kReady;  // readable, hung up or in error: a read tells
    if (rc == 0) return WaitResult::kTimeout;
    if (errno != EINTR) return WaitResult::kError;
  }
}

SocketHandle acceptConnection(SocketHandle listener) {
  for (;;) {
    int fd = ::accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return kNoSocket;
  }
}

long receiveSome(SocketHandle s, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fdOf(s), buf, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool sendAll(SocketHandle s, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fdOf(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void tuneConnection(SocketHandle s, std::chrono::milliseconds sendTimeout) {
  int yes = 1;
  ::setsockopt(fdOf(s), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(sendTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((sendTimeout.count() % 1000) * 1000);
  ::setsockopt(fdOf(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void shutdownSocket(SocketHandle s) {
  ::shutdown(fdOf(s), SHUT_RDWR);
}

void shutdownSend(SocketHandle s) {
  ::shutdown(fdOf(s), SHUT_WR);
}

void closeSocket(SocketHandle s) {
  if (s != kNoSocket) ::close(fdOf(s));
}

void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace quillnet

#endif  // _WIN32
