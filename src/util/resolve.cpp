/*
 * Resolves host names to numeric address text through getaddrinfo and getnameinfo, and runs any
 * lookup under a deadline and a stop token. lookupHostUntil starts the lookup on a detached thread
 * that shares a reference-counted block holding a mutex, a condition variable and the optional
 * answer. The caller waits on that block until the answer arrives, the deadline passes or a stop
 * is requested. Because the thread holds its own reference, it can store an answer after the
 * caller has returned without touching freed memory.
 */
#include "util/resolve.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#endif

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace quillnet {

namespace {

#ifdef _WIN32
// Winsock counts its starts, so starting it here as well as in the socket layer is fine.
bool startWinsock() {
  // A function-local static runs this lambda once, on the first call, even with several threads;
  // later calls return the stored outcome, so a failed start is never retried.
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}
std::string lookupError(int rc) {
  return "winsock error " + std::to_string(rc);
}
using AddrInfoDeleter = void(WSAAPI*)(addrinfo*);
#else
bool startWinsock() {
  return true;
}
std::string lookupError(int rc) {
  // EAI_SYSTEM means the real cause is in errno, which gai_strerror cannot describe.
  return rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc));
}
using AddrInfoDeleter = void (*)(addrinfo*);
#endif

}  // namespace

Result<std::vector<std::string>> lookupHost(const std::string& host) {
  const std::string what = "lookup " + host + ": ";
  if (!startWinsock()) return fail(what + "cannot start winsock", ErrorKind::kNetwork);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return fail(what + lookupError(rc), ErrorKind::kNetwork);
  // From here on the list is owned, so every return below frees it with freeaddrinfo.
  const std::unique_ptr<addrinfo, AddrInfoDeleter> list(found, ::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST] = {};
    // NI_NUMERICHOST turns the address into text without a reverse lookup; an entry that cannot be
    // converted is skipped rather than failing the whole lookup.
    if (::getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), text, sizeof text,
                      nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    // The linear search drops an address listed more than once while keeping first-seen order.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  // Reached only when every entry failed conversion.
  if (out.empty()) return fail(what + "no such host", ErrorKind::kNetwork);
  return out;
}

Result<std::vector<std::string>> lookupHostUntil(const std::string& host,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::stop_token stop, HostLookup lookup) {
  // Shared with the lookup thread, which may outlive this call.
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<std::vector<std::string>>> answer;
  };
  auto shared = std::make_shared<Shared>();
  if (!lookup) lookup = lookupHost;
  try {
    // Capturing `shared` by value keeps the block alive until the thread ends, even after this
    // call has returned on a timeout.
    std::thread([shared, host, lookup = std::move(lookup)] {
      auto answer = lookup(host);
      {
        std::lock_guard lock(shared->mu);
        // The answer is stored under the mutex, so the waiter's predicate never sees it
        // half-written; notifying after the unlock wakes the waiter without it blocking on the
        // lock.
        shared->answer = std::move(answer);
      }
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws system_error when no thread can be started; the lookup then never ran.
    return fail("lookup " + host + ": " + e.what(), ErrorKind::kNetwork);
  }
  std::unique_lock lock(shared->mu);
  // The predicate covers an answer stored before the wait began and spurious wakeups; the wait
  // also ends when the deadline passes or a stop is requested.
  shared->cv.wait_until(lock, stop, deadline, [&] { return shared->answer.has_value(); });
  // An answer that arrived is returned even if the deadline or a stop came at the same moment.
  if (shared->answer) return std::move(*shared->answer);
  if (stop.stop_requested()) return fail("lookup " + host + ": canceled", ErrorKind::kCanceled);
  return fail("lookup " + host + ": i/o timeout", ErrorKind::kTimeout);
}

}  // namespace quillnet
