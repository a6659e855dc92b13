#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

// Owns one file descriptor from the call that created it; closes it on destruction. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd, -1); }

  // Closes the current descriptor (best effort: close errors are ignored; the descriptor is gone either way)
  // and takes ownership of another.
  void reset(int other = -1) {
    if (fd >= 0) ::close(fd);
    fd = other;
  }

 private:
  int fd = -1;
};

}  // namespace platform
