/*
 * Turns the daemon's command line into its run configuration. parseCommandLine defines the options
 * on a util::FlagSet and parses every argument after the invocation name. It hands the parsed
 * Options to check, which applies the remaining checks in a fixed order, reads the token file and
 * builds the config. Every ending is a ParseOutcome carrying an exit status and the text for
 * standard output and standard error, so none of this logic prints. parseArgs writes that text and
 * exits when there is no config.
 */
#include "service/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"
#include "service/log.h"
#include "service/version.h"
#include "util/error.h"
#include "util/flags.h"
#include "util/utf8.h"

namespace service {

namespace {

// Fewer bytes than this, once trimmed, is not a usable shared secret.
constexpr std::size_t kMinTokenBytes = 16;

// The options as given, before the checks.
struct Options {
  std::string listen;
  std::string tokenFile;
  std::string singbox;
  std::string logFile;
  // -1 is the default for both ids; check gives gid the uid whenever gid is negative.
  std::int64_t uid = -1;
  std::int64_t gid = -1;
  std::int64_t idleExit = 0;
  std::int64_t orphanExit = 0;
  bool version = false;
};

// Defines the options in their fixed order (the listing sorts them by name).
void defineOptions(util::FlagSet& fs, Options& o) {
  fs.stringVar(&o.listen, "listen", "", "unix:/path 或 tcp:host:port");
  fs.stringVar(&o.tokenFile, "token-file", "", "token 文件路径");
  fs.stringVar(&o.singbox, "singbox", "", "sing-box 可执行路径");
  fs.stringVar(&o.logFile, "log-file", "", "日志文件路径(不设则输出 stdout)");
  fs.int64Var(&o.uid, "uid", -1, "unix socket chown 目标 uid");
  fs.int64Var(&o.gid, "gid", -1, "unix socket chown 目标 gid");
  fs.int64Var(&o.idleExit, "idle-exit", 0, "空闲(无核心且无连接)超过该秒数后自动退出；0=禁用");
  fs.int64Var(&o.orphanExit, "orphan-exit", 0, "核心在跑但无客户端连接超过该秒数后停掉核心；0=禁用");
  fs.boolVar(&o.version, "version", false, "打印版本号后退出（GUI 用来读取包内 daemon 的版本）");
}

// The whole content of the file at path, with no size limit.
util::Result<std::string> readWholeFile(const std::string& path) {
  int raw = -1;
  // open is retried while a signal interrupts it; any other failure becomes an error naming the
  // call and the path.
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return util::sysError("open", path, errno);
  const platform::Fd fd(raw);
  std::string content;
  char buf[8192];
  // Reads until end of file (n == 0) and retries interrupted reads. A path that opens but cannot
  // be read, such as a directory, fails here.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::sysError("read", path, errno);
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

// Ends with status 1, no config, and fatalLine's text on standard error.
ParseOutcome fatal(std::string_view message) { return {std::nullopt, 1, "", fatalLine(message)}; }

// The checks that follow a successful option parse, in their fixed order; the first failure is the answer.
ParseOutcome check(const Options& o) {
  // Version is checked first, so --version ends with status 0 and the version line whatever else
  // is given or missing.
  if (o.version) return {std::nullopt, 0, std::string(version) + "\n", ""};
  if (o.listen.empty()) return fatal("missing --listen");
  if (o.tokenFile.empty()) return fatal("missing --token-file");
  if (o.singbox.empty()) return fatal("missing --singbox");
  // The listen text is checked before the token file is read, so a bad prefix is reported even
  // when the token file does not exist.
  const auto listen = parseListen(o.listen);
  if (!listen) return fatal("invalid --listen (want unix:/path or tcp:host:port): " + o.listen);
  const util::Result<std::string> content = readWholeFile(o.tokenFile);
  if (!content.ok()) return fatal(content.error().wrap("cannot read token file").message());
  // token points into content, which lives only until check returns, hence the copy into cfg.token
  // below. The length test counts bytes of the trimmed text, so 15 characters between newlines
  // fail.
  const std::string_view token = util::trimSpace(content.value());
  if (token.size() < kMinTokenBytes) return fatal("token missing or too short");

  config cfg;
  cfg.network = listen->first;
  cfg.addr = listen->second;
  cfg.token = std::string(token);
  cfg.singbox = o.singbox;
  cfg.logFile = o.logFile;
  cfg.uid = o.uid;
  // A negative gid takes the uid, e.g. --uid=1000 alone gives gid 1000, and --uid=0 --gid=-7 gives
  // gid 0.
  cfg.gid = o.gid >= 0 ? o.gid : o.uid;
  cfg.idleExit = o.idleExit;
  cfg.orphanExit = o.orphanExit;
  return {std::move(cfg), 0, "", ""};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parseListen(std::string_view text) {
  // The prefix is matched byte for byte and the rest is kept as written, so "unix:" gives an empty
  // address.
  if (text.starts_with("unix:")) return std::pair{std::string("unix"), std::string(text.substr(5))};
  if (text.starts_with("tcp:")) return std::pair{std::string("tcp"), std::string(text.substr(4))};
  return std::nullopt;
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args) {
  util::FlagSet fs(args.empty() ? std::string() : args[0]);
  Options o;
  defineOptions(fs, o);
  // With no arguments both ends are args.end(), so rest is empty.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  const util::FlagSet::Outcome parsed = fs.parse(rest);
  switch (parsed.status) {
    case util::FlagSet::Status::help:
      // Help ends with status 0 and the usage listing on standard error; a parse error ends with
      // status 2, the message and then the listing.
      return {std::nullopt, 0, "", fs.usage()};
    case util::FlagSet::Status::error:
      return {std::nullopt, 2, "", parsed.message + "\n" + fs.usage()};
    case util::FlagSet::Status::ok:
      break;
  }
  // Words after the options are ignored: the daemon takes no positional arguments.
  return check(o);
}

config parseArgs(int argc, char** argv) {
  ParseOutcome outcome = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  // Standard output is written first, then standard error. exitProcess is reached for every ending
  // without a config, including the version print with status 0.
  writeWhole(STDOUT_FILENO, outcome.out);
  writeWhole(STDERR_FILENO, outcome.err);
  if (!outcome.cfg) exitProcess(outcome.exitStatus);
  return std::move(*outcome.cfg);
}

}  // namespace service
