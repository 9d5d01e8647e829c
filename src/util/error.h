#pragma once
// Errors travel as values. An Error keeps the whole message chain ("outer: inner") and a
// kind that survives wrapping, so a caller can recognise one specific failure (a refused
// TUN start, a time-out) however many layers have added their context.

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace quillnet {

enum class ErrorKind {
  kGeneric,
  kNotFound,       // a file or resource that does not exist
  kTimeout,        // a deadline passed
  kTooLarge,       // input beyond a byte limit
  kMalformed,      // text that does not decode
  kNetwork,        // connection-level failure (refused, reset, DNS)
  kHttpStatus,     // a reply arrived with a status the caller did not accept
  kTunPrivileges,  // the system refused to create a TUN interface
  kCanceled,       // the operation was stopped on purpose
  kDeclined,       // nothing was done because there was nothing that should be done
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  // "outer: inner", keeping this error's kind.
  Error wrap(std::string_view outer) const {
    std::string m(outer);
    m += ": ";
    m += message_;
    return Error(std::move(m), kind_);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}

}  // namespace quillnet
