#pragma once
// One owner type for everything the system hands out to be closed again: file
// descriptors, sockets and Windows handles. Each kind names its empty value, what counts as
// valid and how it is closed in a small traits type; the owner closes on destruction and on
// reset, moves, and never copies.

#include <utility>

namespace quillnet {

template <class Traits>
class UniqueHandle {
 public:
  using Value = typename Traits::Value;

  UniqueHandle() = default;
  explicit UniqueHandle(Value value) noexcept : value_(value) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Value get() const noexcept { return value_; }
  // Gives up ownership without closing.
  Value release() noexcept { return std::exchange(value_, Traits::empty()); }
  // Closes what is held (if anything) and takes `value`. False when that close failed
  // (errno or the system's last error says why): a close can report a delayed write error.
  bool reset(Value value = Traits::empty()) noexcept {
    const Value old = std::exchange(value_, value);
    return !Traits::valid(old) || Traits::close(old);
  }
  explicit operator bool() const noexcept { return Traits::valid(value_); }

 private:
  Value value_ = Traits::empty();
};

// A file descriptor (POSIX, or the C runtime's on Windows).
struct DescriptorTraits {
  using Value = int;
  static constexpr int empty() noexcept { return -1; }
  static constexpr bool valid(int fd) noexcept { return fd >= 0; }
  static bool close(int fd) noexcept;  // util/files.cpp
};
using UniqueFd = UniqueHandle<DescriptorTraits>;

}  // namespace quillnet
