/*
 * Feeds fuzz-chosen argument vectors to the daemon's command-line parser and checks the outcome's
 * shape. The input splits at NUL bytes into arguments, and placeholders in them become the paths
 * of two token files created once per process. Inputs that could name slow or huge files are
 * skipped. A parse of "-h" supplies the usage listing. The outcome must then be a config with no
 * output, the version or usage at status 0, a fatal line at status 1, or an option error plus
 * usage at status 2. A second parse must give the same outcome.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "service/config.h"
#include "service/version.h"
#include "util/utf8.h"

namespace fuzz {

namespace {

// Token files the inputs can name without knowing where they are: "@token@" and "@short@" in an argument
// stand for their paths. The good one is wrapped in white space that the parser must trim.
class TokenFiles {
 public:
  // The good token has white space at both ends to be trimmed. The trimmed short one is 9
  // characters, below the 16 that checkConfig requires.
  TokenFiles() {
    good = create("\t fuzz-token-0123456789abcdef\xe3\x80\x80\n");
    shortOne = create(" too-short \n");
  }
  // Removes both files; as a function-local static, this runs at normal process exit.
  ~TokenFiles() {
    ::unlink(good.c_str());
    ::unlink(shortOne.c_str());
  }
  // Copying is barred so that two objects never unlink the same paths.
  TokenFiles(const TokenFiles&) = delete;
  TokenFiles& operator=(const TokenFiles&) = delete;

  // Each mark is replaced wherever it occurs, e.g. "--token-file=@token@" gets the good file's
  // path.
  std::string substitute(std::string arg) const {
    for (const auto& [mark, path] : {std::pair<std::string_view, const std::string&>{"@token@", good},
                                     std::pair<std::string_view, const std::string&>{"@short@", shortOne}}) {
      // Searches again from the start after each replacement.
      for (std::size_t at; (at = arg.find(mark)) != std::string::npos;) arg.replace(at, mark.size(), path);
    }
    return arg;
  }

 private:
  static std::string create(std::string_view content) {
    const char* dir = std::getenv("TMPDIR");
    // Uses /tmp when TMPDIR is unset or empty; mkstemp rewrites the XXXXXX in place, so path must
    // be a writable buffer.
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/fuzz-flags-XXXXXX";
    int fd = ::mkstemp(path.data());
    check(fd >= 0, "cannot create a token file");
    // A short write counts as a failure, so the file always holds the full content.
    check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
          "cannot write a token file");
    ::close(fd);
    return path;
  }

  std::string good;
  std::string shortOne;
};

// The parser reads whatever file the token option names, to its end. Names of devices, pipes, procfs
// entries and large files would make a run endless or huge, so inputs that could name one are skipped:
// each argument, and each text after an "=" in it, must name nothing, a directory or a small regular file.
bool namesOnlyHarmlessFiles(const std::vector<std::string>& args) {
  auto harmless = [](const std::string& path) {
    struct stat st {};
    // A path that cannot be stat'ed is harmless, because the parser will fail to read it as well.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) return true;
    // Empty regular files, and those over 64 KiB, are treated as unsafe.
    return S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= 65536;
  };
  for (const std::string& arg : args) {
    if (!harmless(arg)) return false;
    // Every '=' is tried, so "a=b=c" also checks "b=c" and "c".
    for (std::size_t eq = arg.find('='); eq != std::string::npos; eq = arg.find('=', eq + 1)) {
      if (!harmless(arg.substr(eq + 1))) return false;
    }
  }
  return true;
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

void checkConfig(const service::config& cfg) {
  check(cfg.network == "unix" || cfg.network == "tcp", "config with another network");
  check(cfg.token.size() >= 16, "config with a short token");
  check(util::trimSpace(cfg.token) == cfg.token, "token keeps white space at an end");
  // A negative gid is allowed only when it equals the uid, e.g. both -1.
  check(cfg.gid >= 0 || cfg.gid == cfg.uid, "negative gid that is not the uid");
}

// An option error: one message line of a known kind, then the usage listing.
void checkOptionError(const std::string& err, const std::string& usage) {
  // The error text is one message followed by the usage listing, and the message must not be
  // empty.
  check(err.size() > usage.size() && err.ends_with(usage), "option error without the usage listing");
  std::string_view message(err.data(), err.size() - usage.size());
  check(message.ends_with("\n"), "option error message without its line feed");
  check(startsWithAny(message, {"bad flag syntax: ", "flag provided but not defined: -",
                                "invalid boolean value \"", "flag needs an argument: -", "invalid value \""}),
        "option error of an unknown kind");
}

void checkFatal(const std::string& err) {
  constexpr std::string_view kPrefix = "[daemon] FATAL ";
  constexpr std::string_view kBadListen = "invalid --listen (want unix:/path or tcp:host:port): ";
  check(err.starts_with(kPrefix) && err.ends_with("\n"), "fatal error not in its line form");
  // The message sits between the prefix and the final line feed.
  std::string_view message(err.data() + kPrefix.size(), err.size() - kPrefix.size() - 1);
  check(message == "missing --listen" || message == "missing --token-file" ||
            message == "missing --singbox" || message == "token missing or too short" ||
            startsWithAny(message, {kBadListen, "cannot read token file: "}),
        "fatal error of an unknown kind");
  // A --listen text that starts with "unix:" or "tcp:" must never be refused with this message.
  if (message.starts_with(kBadListen)) {
    check(!startsWithAny(message.substr(kBadListen.size()), {"unix:", "tcp:"}),
          "a valid listen text refused");
  }
}

void checkOutcome(const service::ParseOutcome& o, const std::string& usage) {
  if (o.cfg) {
    check(o.exitStatus == 0 && o.out.empty() && o.err.empty(), "config together with output");
    checkConfig(*o.cfg);
    return;
  }
  switch (o.exitStatus) {
    case 0:
      // A status of 0 without a config means the version was asked for, printed on standard
      // output, or help was asked for, with the usage on standard error.
      check((o.out == std::string(service::version) + "\n" && o.err.empty()) ||
                (o.out.empty() && o.err == usage),
            "status 0 without config is neither the version nor the usage listing");
      break;
    case 1:
      check(o.out.empty(), "fatal error with standard output");
      checkFatal(o.err);
      break;
    case 2:
      check(o.out.empty(), "option error with standard output");
      checkOptionError(o.err, usage);
      break;
    default:
      check(false, "exit status other than 0, 1 and 2");
  }
}

// Compares both statuses and streams, then each config field listed here.
bool sameOutcome(const service::ParseOutcome& a, const service::ParseOutcome& b) {
  if (a.exitStatus != b.exitStatus || a.out != b.out || a.err != b.err ||
      a.cfg.has_value() != b.cfg.has_value())
    return false;
  if (!a.cfg) return true;
  const service::config& x = *a.cfg;
  const service::config& y = *b.cfg;
  return x.network == y.network && x.addr == y.addr && x.token == y.token && x.singbox == y.singbox &&
         x.logFile == y.logFile && x.uid == y.uid && x.gid == y.gid && x.idleExit == y.idleExit &&
         x.orphanExit == y.orphanExit;
}

}  // namespace

int flags(const std::uint8_t* data, std::size_t size) {
  // Static, so the token files are created once per process and reused by every run.
  static const TokenFiles tokenFiles;
  // NUL bytes separate the arguments; the first one is the invocation name.
  std::vector<std::string> args;
  // A trailing NUL gives an empty last argument. Empty input still gives one empty argument, so
  // args[0] exists for the usage parse below.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    std::size_t nul = rest.find('\0');
    args.push_back(tokenFiles.substitute(std::string(rest.substr(0, nul))));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  // Skipped inputs return 0 without any check.
  if (!namesOnlyHarmlessFiles(args)) return 0;

  const service::ParseOutcome outcome = service::parseCommandLine(args);
  // Parses "-h" with the same invocation name, so this usage matches the listing appended to
  // option errors.
  const std::string usage = service::parseCommandLine({args[0], "-h"}).err;
  checkOutcome(outcome, usage);
  // The parser must be deterministic: the same arguments always give the same outcome.
  check(sameOutcome(outcome, service::parseCommandLine(args)), "a second parse differs");
  return 0;
}

}  // namespace fuzz

#ifdef SVCD_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::flags(data, size);
}
#endif
