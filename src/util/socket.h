#pragma once
// A thin, portable layer over TCP sockets: for the loopback control server a listener on
// 127.0.0.1 that no other program can share, and the few blocking calls a connection task
// needs, each with an explicit time limit; for probing servers an outgoing connection to
// any host with a time-out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/error.h"
#include "util/unique_handle.h"

namespace quillnet {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Binds 127.0.0.1 on a port the system chooses and listens with `backlog`. The socket
// does not allow port sharing (no SO_REUSEPORT; SO_EXCLUSIVEADDRUSE on Windows), so no
// other local program can bind beside it and take a share of its connections.
struct Listener {
  SocketHandle handle = kNoSocket;
  int port = 0;
};
Result<Listener> listenLoopback(int backlog);

// Binds `host` (an IPv4 or IPv6 address without brackets, "0.0.0.0" or "::" for every
// interface) on `port` (0: the system chooses) and listens with `backlog`. The same rule
// as listenLoopback: no other program can share the port, so a second listener on it
// fails with the system's "address in use". For a program that listens where its
// configuration says, as the tests' stand-in core does. Errors: ErrorKind::kNetwork.
Result<Listener> listenTcp(std::string_view host, int port, int backlog);

// What every listener of this layer gets before it binds, for a socket bound elsewhere
// (by an HTTP server library): rebinding over connections in TIME_WAIT is allowed,
// sharing the port with another listener is not (SO_REUSEADDR and no SO_REUSEPORT;
// SO_EXCLUSIVEADDRUSE on Windows).
void setListenerOptions(SocketHandle s);

// Closes `s` (kNoSocket: nothing).
void closeSocket(SocketHandle s);

// An owned socket, closed when the owner goes.
struct SocketTraits {
  using Value = SocketHandle;
  static constexpr SocketHandle empty() noexcept { return kNoSocket; }
  static constexpr bool valid(SocketHandle s) noexcept { return s != kNoSocket; }
  static bool close(SocketHandle s) noexcept {
    closeSocket(s);
    return true;
  }
};
using UniqueSocket = UniqueHandle<SocketTraits>;

// Connects to 127.0.0.1:port; kNoSocket when that fails.
SocketHandle connectLoopback(int port);

// Opens a TCP connection to `host` (a name, or an IPv4 or IPv6 literal without brackets)
// on `port`, trying each address the name resolves to in turn until one answers. The
// whole attempt, name resolution included, has `timeout`; a resolver that does not
// answer can hold it longer, up to the system resolver's own limit, since resolution
// cannot be abandoned part-way. The socket returned is in blocking mode. Errors:
// ErrorKind::kTimeout when the time ran out, kNetwork otherwise (unknown name, refused,
// unreachable).
Result<SocketHandle> connectTcp(std::string_view host, int port, std::chrono::milliseconds timeout);

enum class WaitResult { kReady, kTimeout, kError };
// Waits until the socket has data to read (or a connection to accept, or has been shut
// down). A negative time-out waits without limit.
WaitResult waitReadable(SocketHandle s, std::chrono::milliseconds timeout);

// Accepts one pending connection; kNoSocket when there was none or accepting failed.
SocketHandle acceptConnection(SocketHandle listener);

// Reads what is available: the byte count, 0 at the end of the stream, -1 on an error.
long receiveSome(SocketHandle s, char* buf, std::size_t size);
// Writes everything; false when the peer went away or a write stalled past the socket's
// send time-out.
bool sendAll(SocketHandle s, std::string_view data);

// Small replies must not wait for the peer's delayed ACK (Nagle), and a peer that stops
// reading must not hold a writer forever.
void tuneConnection(SocketHandle s, std::chrono::milliseconds sendTimeout);

// Ends both directions: a task blocked on the socket wakes up at once.
void shutdownSocket(SocketHandle s);
// Ends our sending direction only: the peer reads the end of the stream after our reply.
void shutdownSend(SocketHandle s);

// Raises the soft limit on open descriptors to the hard limit, so that a burst of local
// connections meets the connection cap before it meets the descriptor limit. No-op where
// there is no such limit.
void raiseDescriptorLimit();

}  // namespace quillnet
