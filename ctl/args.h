#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ctl {

// Exit statuses of service-daemon-ctl.
inline constexpr int kExitOk = 0;          // an ok reply (or --help, --version)
inline constexpr int kExitErrorReply = 1;  // the daemon answered with an error reply
inline constexpr int kExitUsage = 2;       // the command line is wrong
inline constexpr int kExitUnreachable =
    3;  // no daemon there, no usable token, or the request was unauthorized

inline constexpr const char* kProgram = "service-daemon-ctl";

enum class Command { ping, status, start, stop, watch, send };

// What the defaults are made of: the same environment the run script reads.
struct Env {
  std::string xdgRuntimeDir;  // $XDG_RUNTIME_DIR, empty when unset
  std::string tokenFile;      // $SERVICE_DAEMON_TOKEN_FILE, empty when unset
  unsigned long uid = 0;      // the real user id
  std::string cwd;            // the working directory, to make a relative CONFIG absolute
};

// The run script's state directory: $XDG_RUNTIME_DIR, or /tmp/service-daemon-<uid> when it is unset or empty.
std::string stateDir(const Env& env);

// A parsed command line.
struct Options {
  std::string network;  // "unix" or "tcp"
  std::string addr;     // socket path, or host:port
  std::string tokenFile;
  bool json = false;
  Command command = Command::status;
  std::string cmd;                         // the command name sent on the wire
  std::string configPath;                  // start: absolute unless empty
  std::optional<std::string> mode;         // start --mode
  std::optional<std::string> payloadJson;  // send: the payload as the user wrote it
};

// What the command line came to: options to run with, or text to print and a status to exit with.
struct ParseOutcome {
  std::optional<Options> opts;
  int exitStatus = kExitOk;
  std::string out;  // --help, --version
  std::string err;  // a usage error and the hint to --help
};

// Parses the arguments after the program name. Options may stand anywhere; "--" ends them. Pure: prints
// nothing and reads nothing but env.
ParseOutcome parseCtlArgs(const std::vector<std::string>& args, const Env& env);

// The --help text, with the defaults that env gives.
std::string usageText(const Env& env);

}  // namespace ctl
