#pragma once

// A command-line option parser: one or two dashes, "name=value", "--" ends parsing, the first non-option word
// or a lone "-" ends parsing, boolean options never take the next argument, integer literals with base
// prefixes and underscores, and a usage listing sorted by name. It returns what happened; printing and
// exiting are the caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace util {

// Reads a signed 64-bit integer literal: optional sign, then decimal digits, 0x/0X hexadecimal, 0o/0O or a
// leading 0 octal, 0b/0B binary, with "_" allowed between digits and after a prefix. Fails with the message
// "parse error" for a malformed literal and "value out of range" for one that does not fit.
Result<std::int64_t> parseInt64(std::string_view s);

// Reads 1, t, T, TRUE, true, True as true and 0, f, F, FALSE, false, False as false; nullopt otherwise.
std::optional<bool> parseBool(std::string_view s);

// s in double quotes, with backslash escapes for quotes, backslashes, control characters, bytes that are not
// valid UTF-8 (\xff) and characters that do not print (\u00a0, \U000e0001). Unassigned code points are
// written as they are.
std::string quote(std::string_view s);

// A set of options. Each option writes to a variable of the caller's, which must outlive the set and which
// holds the default from the definition on.
class FlagSet {
 public:
  // programName heads the usage listing ("Usage of <programName>:").
  explicit FlagSet(std::string programName);

  void stringVar(std::string* p, std::string name, std::string value, std::string usage);
  void int64Var(std::int64_t* p, std::string name, std::int64_t value, std::string usage);
  void boolVar(bool* p, std::string name, bool value, std::string usage);

  enum class Status {
    ok,     // all options read; rest() holds what followed them
    help,   // -h or -help was given (and is not a defined option)
    error,  // message says what is wrong
  };
  struct Outcome {
    Status status = Status::ok;
    std::string message;  // the error line, without its line feed
  };

  // Reads args (without the program name), setting variables as it goes; stops at the first error.
  Outcome parse(const std::vector<std::string>& args);

  // The arguments left after the options ("--" itself excluded).
  const std::vector<std::string>& rest() const { return remaining; }

  // "Usage of <programName>:" and two lines per option, sorted by name; every line ends in a line feed.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;  // the default, as text
    std::variant<std::string*, std::int64_t*, bool*> target;
  };

  // Reads the option in arg (which starts with a dash), taking its value from args[next] when it needs one
  // and has none after "=".
  Outcome parseOption(const std::string& arg, const std::vector<std::string>& args, std::size_t& next);
  const Flag* find(std::string_view name) const;
  // Sets the flag from text; returns the reason it could not ("parse error", "value out of range").
  Error set(const Flag& flag, std::string_view value) const;
  std::string entry(const Flag& flag) const;

  std::string program;
  std::vector<Flag> flags;  // in definition order
  std::vector<std::string> remaining;
};

}  // namespace util
