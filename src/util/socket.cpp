/*
 * Implements the socket layer on POSIX descriptors; on Windows a separate include supplies the
 * same functions. SocketHandle carries the descriptor as an integer, and UniqueSocket closes it on
 * each early return until release() hands it to the caller. Outgoing connections resolve with
 * getaddrinfo, then try each address with a non-blocking connect waited on by poll against one
 * shared deadline, and come back in blocking mode. Every socket is created or accepted with
 * close-on-exec so child processes do not inherit it; poll, accept, recv and send retry after
 * EINTR.
 */
#include "util/socket.h"

#ifdef _WIN32
#include "util/socket_windows.inc"
#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace quillnet {

namespace {
int fdOf(SocketHandle s) {
  // The integer handle is narrowed back to the int descriptor the POSIX calls take.
  return static_cast<int>(s);
}
}  // namespace

Result<Listener> listenLoopback(int backlog) {
  // SOCK_CLOEXEC is set at creation, so a process started by another thread in between cannot
  // inherit the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("listen tcp 127.0.0.1:0: socket: " + std::string(strerror(errno)));
  UniqueSocket owned(fd);
  // SO_REUSEADDR only lets us rebind over connections in TIME_WAIT; unlike SO_REUSEPORT it
  // does not let a second listener join the port.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname below reads back the port it picked.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both calls share one error text; thanks to short-circuiting, errno comes from whichever call
  // failed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    return fail("listen tcp 127.0.0.1:0: " + std::string(strerror(errno)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("listen tcp 127.0.0.1:0: " + std::string(strerror(errno)));
  }
  // release() gives up ownership to the Listener; the port is converted from network byte order.
  return Listener{owned.release(), ntohs(addr.sin_port)};
}

SocketHandle connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Failures return kNoSocket without a reason.
  if (fd < 0) return kNoSocket;
  UniqueSocket owned(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect with no time limit; `owned` closes the socket when it fails.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return kNoSocket;
  return owned.release();
}

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds left until `deadline`, rounded up so that a sliver of time still
// counts as time left.
long long millisLeft(Clock::time_point deadline) {
  // Example: 0.3 ms left rounds to 1, so poll still waits once; a passed deadline gives 0 or less.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Waits for a connection begun on non-blocking `fd` to end: 0 when it is up, the errno
// value of its failure, or -1 when `deadline` passed first.
int awaitConnect(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const long long left = millisLeft(deadline);
    if (left <= 0) return -1;
    // The time left is recomputed on each pass, so retries after EINTR do not stretch the total
    // wait past the deadline.
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    // poll returning 0 means its wait expired with the connection still pending.
    if (rc == 0) return -1;
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says the attempt ended; SO_ERROR tells whether it succeeded (0) or why it
    // failed.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// One connection attempt to one resolved address, waiting until `deadline`.
Result<int> connectAddress(const addrinfo& ai, Clock::time_point deadline) {
  const int fd =
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return fail("socket: " + std::string(strerror(errno)), ErrorKind::kNetwork);
  UniqueSocket owned(fd);
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    int err = errno;
    // The attempt goes on in the background; the socket turns writable when it ends.
    if (err == EINPROGRESS || err == EINTR) err = awaitConnect(fd, deadline);
    if (err != 0) {
      // awaitConnect's -1 stands for the deadline; positive values are errno codes.
      if (err < 0) return fail("i/o timeout", ErrorKind::kTimeout);
      return fail(strerror(err), ErrorKind::kNetwork);
    }
  }
  // Callers read and write in blocking mode like every other socket of this layer.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return static_cast<int>(owned.release());
}

}  // namespace

Result<SocketHandle> connectTcp(std::string_view host, int port,
                                std::chrono::milliseconds timeout) {
  // The deadline is fixed before resolution, so time spent in getaddrinfo counts against
  // `timeout`.
  const auto deadline = Clock::now() + timeout;
  const std::string name(host);
  std::string what = "dial tcp ";
  // Example: host "::1" and port 443 give "dial tcp [::1]:443"; a name without a colon stays bare.
  what += name.find(':') == std::string::npos ? name : "[" + name + "]";
  what += ":" + std::to_string(port);
  if (port <= 0 || port > 65535) return fail(what + ": invalid port", ErrorKind::kNetwork);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICSERV: the service is the port's digits, so no service-name lookup happens.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
    return fail(what + ": " + why, ErrorKind::kNetwork);
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

  // This error is the result only when getaddrinfo returned no entry to try.
  Error last(what + ": no address", ErrorKind::kNetwork);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Checked before each address so that, once the time is used up, the next address is not
    // tried.
    if (millisLeft(deadline) <= 0) return fail(what + ": i/o timeout", ErrorKind::kTimeout);
    auto fd = connectAddress(*ai, deadline);
    if (fd) return SocketHandle{*fd};
    // Only the latest failure is kept; for example an unreachable IPv6 address followed by a
    // refused IPv4 one reports the refusal.
    last = fd.error().wrap(what);
  }
  return fail(last);
}

void setListenerOptions(SocketHandle s) {
  // SO_REUSEADDR only lets us rebind over connections in TIME_WAIT; unlike SO_REUSEPORT it
  // does not let a second listener join the port.
  int yes = 1;
  ::setsockopt(fdOf(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Result<Listener> listenTcp(std::string_view host, int port, int backlog) {
  const std::string name(host);
  const std::string what = "listen tcp " +
                           (name.find(':') == std::string::npos ? name : "[" + name + "]") + ":" +
                           std::to_string(port) + ": ";
  // Port 0 is accepted here, unlike in connectTcp, and means the system chooses.
  if (port < 0 || port > 65535) return fail(what + "invalid port", ErrorKind::kNetwork);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICHOST makes getaddrinfo reject a host name instead of resolving it, so `host` must be
  // an address literal.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return fail(what + gai_strerror(rc), ErrorKind::kNetwork);
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  // Only the first result is used; no other address is tried if it fails.
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return fail(what + "socket: " + strerror(errno), ErrorKind::kNetwork);
  UniqueSocket owned(fd);
  setListenerOptions(fd);
  // `step` names the call that failed for the error text; errno is read right after that call.
  const char* step = "bind: ";
  bool ok = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
  if (ok) {
    step = "listen: ";
    ok = ::listen(fd, backlog) == 0;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (ok) {
    step = "getsockname: ";
    ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0;
  }
  if (!ok) return fail(what + step + strerror(errno), ErrorKind::kNetwork);
  // The port sits in a different structure per family, so it is read according to the family
  // actually bound.
  const uint16_t p = bound.ss_family == AF_INET6
                         ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port;
  return Listener{owned.release(), ntohs(p)};
}

WaitResult waitReadable(SocketHandle s, std::chrono::milliseconds timeout) {
  pollfd p{fdOf(s), POLLIN, 0};
  // Any negative time-out becomes poll's -1, which waits without limit.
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
    // Accepted descriptors get close-on-exec too, like the ones created with socket().
    int fd = ::accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // Any error other than an interrupt is reported as kNoSocket.
    if (errno != EINTR) return kNoSocket;
  }
}

long receiveSome(SocketHandle s, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fdOf(s), buf, size, 0);
    // A count of 0 is passed through as the end of the stream.
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool sendAll(SocketHandle s, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE in
    // the process.
    ssize_t n = ::send(fdOf(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A partial write advances past the bytes sent and the loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void tuneConnection(SocketHandle s, std::chrono::milliseconds sendTimeout) {
  int yes = 1;
  ::setsockopt(fdOf(s), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  timeval tv{};
  // Example: 2500 ms gives 2 seconds and 500000 microseconds.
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
  // kNoSocket is skipped, so closing an empty handle does nothing.
  if (s != kNoSocket) ::close(fdOf(s));
}

void raiseDescriptorLimit() {
  rlimit lim{};
  // Nothing to do when the limits cannot be read or the soft limit already reaches the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace quillnet

#endif  // _WIN32
