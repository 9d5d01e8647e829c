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

// A value or the error that took its place. Marked [[nodiscard]], so that a dropped error
// is a compiler warning: where ignoring one is right, the caller says so with a (void) cast
// and a word of why.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}

}  // namespace quillnet
