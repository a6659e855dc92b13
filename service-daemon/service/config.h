#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service {

// The parsed command line. Built once, never changed. The token is a secret: never logged or sent.
struct config {
  std::string network;  // "unix" or "tcp"
  std::string addr;     // as written after the prefix, possibly empty
  std::string token;    // token file content, Unicode white space trimmed at both ends, >= 16 bytes
  std::string singbox;
  std::string logFile;
  std::int64_t uid = -1;
  std::int64_t gid = -1;
  std::int64_t idleExit = 0;
  std::int64_t orphanExit = 0;
};

// What parsing the command line came to: a config to run with, or the text to print and the status to exit with.
struct ParseOutcome {
  std::optional<config> cfg;
  int exitStatus = 0;
  std::string out;  // for standard output (the version print)
  std::string err;  // for standard error (option errors, usage listing, "[daemon] FATAL ..." line)
};

// The whole command-line logic, without printing or exiting. args[0] is the invocation name.
ParseOutcome parseCommandLine(const std::vector<std::string>& args);

// The shell over parseCommandLine: prints, and exits unless there is a config to run with.
config parseArgs(int argc, char** argv);

// Splits a listen text at its "unix:" or "tcp:" prefix (byte-exact, lower case); nullopt when it has neither.
std::optional<std::pair<std::string, std::string>> parseListen(std::string_view text);

}  // namespace service
