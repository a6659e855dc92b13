#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace util {

// The outcome of an operation: success (default-constructed) or a failure that carries a lower-case message.
// Messages put their fixed words first and the cause after ": ", and replies carry them unchanged.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A failure with this message.
  static Error failure(std::string message) {
    Error e;
    e.failed = true;
    e.text = std::move(message);
    return e;
  }

  bool ok() const { return !failed; }
  const std::string& message() const { return text; }

  // The same failure with fixed words in front: "spawn failed" + cause gives "spawn failed: <cause>".
  Error wrap(std::string_view words) const {
    return failure(std::string(words) + ": " + text);
  }

 private:
  std::string text;
  bool failed = false;
};

// The operating system's description of an errno value, in lower case ("no such file or directory").
std::string errnoText(int err);

// A failed system operation on an object: "open /etc/x: no such file or directory".
Error sysError(std::string_view op, std::string_view object, int err);

// A value or the error that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : state(std::move(error)) {}      // NOLINT: implicit by design

  bool ok() const { return state.index() == 0; }
  T& value() { return std::get<0>(state); }
  const T& value() const { return std::get<0>(state); }
  const Error& error() const { return std::get<1>(state); }

 private:
  std::variant<T, Error> state;
};

}  // namespace util
