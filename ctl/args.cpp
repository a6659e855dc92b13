/*
 * Turns the control tool's arguments into Options, or into text plus an exit status, without
 * printing anything. parseCtlArgs seeds the socket and token defaults from Env and walks the
 * arguments once. It takes options wherever they appear and collects the other words. applyCommand
 * then matches the first word against the command table, checks how many words follow and fills in
 * the wire command and its arguments. Every rejection goes through usageError, which adds the
 * --help hint and status 2, while --help and --version return their text at once.
 */
#include "ctl/args.h"

#include <cstddef>
#include <string_view>

namespace ctl {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kTcpPrefix = "tcp:";

struct CommandForm {
  std::string_view name;
  Command command;
  std::size_t minArgs;
  std::size_t maxArgs;
  std::string_view shape;  // for the usage error on a wrong number of words
};

// minArgs and maxArgs count the words after the command name: start takes exactly one (CONFIG),
// send one or two.
constexpr CommandForm kCommands[] = {
    {"ping", Command::ping, 0, 0, "ping"},
    {"status", Command::status, 0, 0, "status"},
    {"start", Command::start, 1, 1, "start CONFIG [--mode M]"},
    {"stop", Command::stop, 0, 0, "stop"},
    {"watch", Command::watch, 0, 0, "watch"},
    {"send", Command::send, 1, 2, "send CMD [PAYLOAD-JSON]"},
};

ParseOutcome usageError(const std::string& message) {
  ParseOutcome r;
  r.exitStatus = kExitUsage;
  r.err = std::string(kProgram) + ": " + message + "\nTry '" + kProgram + " --help' for more information.\n";
  return r;
}

std::string defaultSocket(const Env& env) { return stateDir(env) + "/service-daemon.sock"; }

std::string defaultTokenFile(const Env& env) {
  // $SERVICE_DAEMON_TOKEN_FILE wins over the state directory; a --token-file option later
  // overrides both.
  return env.tokenFile.empty() ? stateDir(env) + "/token" : env.tokenFile;
}

// Splits "unix:/path" or "tcp:host:port", the daemon's --listen syntax.
bool splitConnect(std::string_view text, std::string& network, std::string& addr) {
  if (text.starts_with(kUnixPrefix)) {
    network = "unix";
    addr = text.substr(kUnixPrefix.size());
  } else if (text.starts_with(kTcpPrefix)) {
    network = "tcp";
    addr = text.substr(kTcpPrefix.size());
  } else {
    return false;
  }
  // A bare prefix such as "unix:" leaves an empty address and is rejected; host and port of the
  // tcp form are not checked here.
  return !addr.empty();
}

std::string absolutePath(const std::string& path, const Env& env) {
  // Joins without normalising, so "cfg.json" in /home/u becomes "/home/u/cfg.json"; with no known
  // cwd the path stays as given.
  if (path.empty() || path.front() == '/' || env.cwd.empty()) return path;
  return env.cwd + "/" + path;
}

// One option that takes a value: "--name value" or "--name=value". Returns false when it is not this option.
// On a missing value, sets missing.
bool takeValue(const std::vector<std::string>& args, std::size_t& i, std::string_view name,
               std::string& value, bool& missing) {
  std::string_view arg = args[i];
  if (arg == name) {
    if (i + 1 >= args.size()) {
      missing = true;
      return true;
    }
    // Advancing i here makes the caller's loop skip the consumed value.
    value = args[++i];
    return true;
  }
  // Requiring '=' right after the name keeps a longer option like "--connectx" from matching;
  // "--mode=" yields an empty value.
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

// Fills the command fields from the words that are not options.
ParseOutcome applyCommand(Options opts, const std::vector<std::string>& words, const Env& env) {
  const CommandForm* known = nullptr;
  for (const CommandForm& c : kCommands) {
    // No break is needed because the table's names are distinct, so at most one entry matches.
    if (c.name == words.front()) known = &c;
  }
  if (known == nullptr) return usageError("unknown command: " + words.front());
  // words is never empty here because parseCtlArgs rejects an empty list first.
  std::size_t n = words.size() - 1;
  if (n < known->minArgs || n > known->maxArgs) {
    return usageError(std::string("usage: ") + kProgram + " " + std::string(known->shape));
  }
  // An empty --mode still counts as given, since mode is set even to "".
  if (opts.mode && known->command != Command::start) return usageError("--mode belongs to the start command");
  opts.command = known->command;
  opts.cmd = known->name;
  // watch is sent on the wire as status.
  if (known->command == Command::watch) opts.cmd = "status";
  if (known->command == Command::start) opts.configPath = absolutePath(words[1], env);
  if (known->command == Command::send) {
    opts.cmd = words[1];
    if (n == 2) opts.payloadJson = words[2];
  }
  ParseOutcome r;
  r.opts = std::move(opts);
  return r;
}

}  // namespace

std::string stateDir(const Env& env) {
  if (!env.xdgRuntimeDir.empty()) return env.xdgRuntimeDir;
  return "/tmp/service-daemon-" + std::to_string(env.uid);
}

ParseOutcome parseCtlArgs(const std::vector<std::string>& args, const Env& env) {
  Options opts;
  opts.network = "unix";
  opts.addr = defaultSocket(env);
  opts.tokenFile = defaultTokenFile(env);
  std::vector<std::string> words;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-", and everything after "--" are words, so a send command name
    // like "-x" can follow "--".
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      words.push_back(arg);
      continue;
    }
    std::string value;
    bool missing = false;
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      ParseOutcome r;
      r.out = usageText(env);
      return r;
    } else if (arg == "--version") {
      ParseOutcome r;
      r.out = std::string(kProgram) + " " + SVCD_VERSION + " (protocol 2)\n";
      return r;
    } else if (arg == "--json") {
      opts.json = true;
    } else if (takeValue(args, i, "--connect", value, missing)) {
      if (missing) return usageError("option --connect needs a value");
      if (!splitConnect(value, opts.network, opts.addr)) {
        return usageError("invalid --connect (want unix:/path or tcp:host:port): " + value);
      }
    } else if (takeValue(args, i, "--token-file", value, missing)) {
      // Only --token-file rejects an empty value here; --connect leaves that to splitConnect and
      // --mode accepts it.
      if (missing || value.empty()) return usageError("option --token-file needs a value");
      opts.tokenFile = value;
    } else if (takeValue(args, i, "--mode", value, missing)) {
      if (missing) return usageError("option --mode needs a value");
      opts.mode = value;
    } else {
      return usageError("unknown option: " + arg);
    }
  }
  // Options alone, such as "--json", end here with status 2.
  if (words.empty()) return usageError("no command given");
  return applyCommand(std::move(opts), words, env);
}

std::string usageText(const Env& env) {
  std::string u;
  u += std::string("Usage: ") + kProgram + " [OPTIONS] COMMAND [ARGS]\n";
  u += "\nTalks to a running service-daemon: shows its status, starts and stops the core, and shows what\n";
  u += "the core writes.\n";
  u += "\nCommands:\n";
  u += "  ping                      check that the daemon answers; prints its status\n";
  u += "  status                    print the daemon's status\n";
  u += "  start CONFIG [--mode M]   start the core with the configuration file CONFIG (a relative path is\n";
  u += "                            made absolute here); a running core is stopped first\n";
  u += "  stop                      stop the core\n";
  u += "  watch                     print the status, then every event (core output, starts, exits) until\n";
  u += "                            interrupted or the daemon goes away\n";
  u += "  send CMD [PAYLOAD-JSON]   send any command, with an optional JSON payload, and print the reply\n";
  u += "\nOptions:\n";
  u += "  --connect unix:/PATH | tcp:HOST:PORT\n";
  u += "                            where the daemon listens (default: unix:" + defaultSocket(env) + ")\n";
  u += "  --token-file FILE         the file holding the daemon's token (default: "
       "$SERVICE_DAEMON_TOKEN_FILE,\n";
  u += "                            else <state>/token; here " + defaultTokenFile(env) + ")\n";
  u += "  --json                    print the daemon's reply and event lines exactly as received\n";
  u += "  -h, --help                print this help\n";
  u += "  --version                 print the version\n";
  u += "\n<state> is $XDG_RUNTIME_DIR, or /tmp/service-daemon-<uid> when that is not set: the defaults of\n";
  u += "scripts/run.sh, so a daemon started that way needs no options.\n";
  u += "\nExit status: 0 ok; 1 the daemon answered with an error; 2 usage error; 3 the daemon cannot be\n";
  u += "reached, the token file cannot be read, or the daemon refused the request as unauthorized.\n";
  return u;
}

}  // namespace ctl
