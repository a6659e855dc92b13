/*
 * Checks parseCommandLine against fixed command lines without printing or exiting. Each case gets
 * a fresh temporary directory with a token file in it, and the returned ParseOutcome is compared
 * field by field. One test covers every ending without a config, with its status and text, taking
 * the usage listing from a fixture. One covers the config built from good arguments. One covers
 * how the token file content is trimmed and measured in bytes.
 */
#include "service/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/version.h"
#include "tests/support/support.h"

namespace service {
namespace {

// The listing every option error and -h print, with "service-daemon" as the invocation name.
std::string usageListing() {
  // The fixture holds the listing as printed for that invocation name; an empty read fails the
  // test before any case runs.
  return testsupport::readFile(std::string(testsupport::kSourceDir) + "/tests/e2e/fixtures/usage.txt");
}

// Runs the command line with "TOKEN" in any argument replaced by the path of a good token file.
ParseOutcome run(const testsupport::TempDir& dir, std::vector<std::string> args) {
  // The token file holds 16 bytes and a newline, exactly the minimum once trimmed. 5 is the length
  // of TOKEN, and only its first occurrence in each argument is replaced.
  const std::string token = dir.write("token", "0123456789abcdef\n");
  for (std::string& a : args) {
    if (const auto at = a.find("TOKEN"); at != std::string::npos) a.replace(at, 5, token);
  }
  // The invocation name goes first because parseCommandLine takes args[0] as it.
  args.insert(args.begin(), "service-daemon");
  return parseCommandLine(args);
}

// What the shell prints and exits with when there is no config to run with.
struct Ending {
  int status;
  std::string out;
  std::string err;
};

TEST(CommandLine, EndsWithStatusAndMessages) {
  const std::string usage = usageListing();
  ASSERT_FALSE(usage.empty());
  // The version text goes to standard output; help, option errors and fatal lines go to standard
  // error, with statuses 0, 2 and 1.
  const Ending printVersion{0, std::string(version) + "\n", ""};
  const Ending help{0, "", usage};
  const auto optionError = [&](const std::string& message) { return Ending{2, "", message + "\n" + usage}; };
  const auto fatal = [](const std::string& message) {
    return Ending{1, "", "[daemon] FATAL " + message + "\n"};
  };
  const std::string badListen = "invalid --listen (want unix:/path or tcp:host:port): ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Ending want;
  };
  // A boolean option takes no following word, so "--version false" still prints the version. A
  // string option takes the next word even when it starts with a dash. Parsing stops at the first
  // plain word or at --, leaving later options unread. An empty --token-file= counts as missing,
  // and the directory case opens but fails on read.
  const Case cases[] = {
      {"version alone", {"--version"}, printVersion},
      {"version wins over other options", {"-version", "--listen=bad"}, printVersion},
      {"version=false is no version", {"--version=false"}, fatal("missing --listen")},
      {"version then a word", {"--version", "false"}, printVersion},
      {"bad boolean",
       {"--version=maybe"},
       optionError("invalid boolean value \"maybe\" for -version: parse error")},
      {"-h", {"-h"}, help},
      {"--help", {"--help"}, help},
      {"-help=x", {"-help=x"}, help},
      {"not defined", {"--bogus"}, optionError("flag provided but not defined: -bogus")},
      {"bad flag syntax", {"---listen"}, optionError("bad flag syntax: ---listen")},
      {"uid abc", {"--uid", "abc"}, optionError("invalid value \"abc\" for flag -uid: parse error")},
      {"gid out of range",
       {"--gid=0x8000000000000000"},
       optionError("invalid value \"0x8000000000000000\" for flag -gid: value out of range")},
      {"listen without value",
       {"--token-file", "f", "--listen"},
       optionError("flag needs an argument: -listen")},
      {"listen takes the next word", {"--listen", "--token-file", "f"}, fatal("missing --token-file")},
      {"word ends parsing", {"extra", "--listen", "unix:/x"}, fatal("missing --listen")},
      {"double dash ends parsing", {"--", "--listen", "unix:/x"}, fatal("missing --listen")},
      {"first check wins", {"--singbox=s"}, fatal("missing --listen")},
      {"missing token file", {"--listen=unix:/x", "--singbox=s"}, fatal("missing --token-file")},
      {"empty token file",
       {"--listen=unix:/x", "--token-file=", "--singbox=s"},
       fatal("missing --token-file")},
      {"missing singbox", {"--listen=unix:/x", "--token-file=TOKEN"}, fatal("missing --singbox")},
      {"upper-case prefix",
       {"--listen=UNIX:/x", "--token-file=TOKEN", "--singbox=s"},
       fatal(badListen + "UNIX:/x")},
      {"listen before token file",
       {"--listen=/x", "--token-file=/nonexistent/t", "--singbox=s"},
       fatal(badListen + "/x")},
      {"unreadable token file",
       {"--listen=unix:/x", "--token-file=/nonexistent/t", "--singbox=s"},
       fatal("cannot read token file: open /nonexistent/t: no such file or directory")},
      {"token file is a directory",
       {"--listen=unix:/x", "--token-file=/", "--singbox=s"},
       fatal("cannot read token file: read /: is a directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps the token files apart.
    testsupport::TempDir dir;
    const ParseOutcome got = run(dir, c.args);
    EXPECT_FALSE(got.cfg.has_value());
    EXPECT_EQ(got.exitStatus, c.want.status);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
  }
}

TEST(CommandLine, BuildsTheConfig) {
  // The fields that vary; token and singbox come from the common arguments.
  struct Want {
    // The defaults match a plain unix:/x listen with every numeric option left at its default;
    // each case names only what differs.
    std::string network = "unix";
    std::string addr = "/x";
    std::string logFile = "";
    std::int64_t uid = -1, gid = -1, idleExit = 0, orphanExit = 0;
  };
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    Want want;
  };
  // Integers accept octal (010 is 8) and hex (0x3c is 60), and a word starting with a dash is
  // taken as the value -5. A later --listen replaces an earlier one, and nothing after -- is
  // parsed, so --uid=abc is never seen.
  const Case cases[] = {
      {"defaults", {"--listen=unix:/run/x.sock"}, {.addr = "/run/x.sock"}},
      {"unix alone", {"--listen=unix:"}, {.addr = ""}},
      {"tcp", {"--listen", "tcp:127.0.0.1:9000"}, {.network = "tcp", .addr = "127.0.0.1:9000"}},
      {"tcp address unchecked", {"--listen=tcp:nonsense"}, {.network = "tcp", .addr = "nonsense"}},
      {"gid follows uid", {"--listen=unix:/x", "--uid=1000"}, {.uid = 1000, .gid = 1000}},
      {"gid alone", {"--listen=unix:/x", "--gid=5"}, {.uid = -1, .gid = 5}},
      {"negative gid takes uid", {"--listen=unix:/x", "--uid=0", "--gid=-7"}, {.uid = 0, .gid = 0}},
      {"octal and hex",
       {"--listen=unix:/x", "--uid=010", "--idle-exit=0x3c", "--orphan-exit", "-5"},
       {.uid = 8, .gid = 8, .idleExit = 60, .orphanExit = -5}},
      {"last value wins", {"-listen=unix:/a", "--log-file", "/l", "--listen=unix:/x"}, {.logFile = "/l"}},
      {"trailing words ignored", {"--listen=unix:/x", "--", "--uid=abc"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // Token file and singbox are common to every case; the case's own arguments follow them.
    std::vector<std::string> args = {"--token-file=TOKEN", "--singbox=sing-box"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ParseOutcome got = run(dir, args);
    ASSERT_TRUE(got.cfg.has_value()) << got.err;
    EXPECT_EQ(got.exitStatus, 0);
    // A config ending prints nothing on either stream.
    EXPECT_EQ(got.out + got.err, "");
    const config& cfg = *got.cfg;
    EXPECT_EQ(cfg.network, c.want.network);
    EXPECT_EQ(cfg.addr, c.want.addr);
    EXPECT_EQ(cfg.token, "0123456789abcdef");
    EXPECT_EQ(cfg.singbox, "sing-box");
    EXPECT_EQ(cfg.logFile, c.want.logFile);
    EXPECT_EQ(cfg.uid, c.want.uid);
    EXPECT_EQ(cfg.gid, c.want.gid);
    EXPECT_EQ(cfg.idleExit, c.want.idleExit);
    EXPECT_EQ(cfg.orphanExit, c.want.orphanExit);
  }
}

TEST(CommandLine, TrimsTheTokenAndCountsBytes) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // empty: too short
  };
  // Sizes are bytes after trimming at both ends. Six three-byte characters make 18 and pass, while
  // 15 visible bytes between an ideographic space and a NEL on each side fail. A leading
  // zero-width space is not trimmed and adds its 3 bytes to 13 to make 16. The binary case is
  // built with an explicit length so that its NUL byte is kept.
  const Case cases[] = {
      {"15 visible in white space", "\n  0123456789abcde \r\n", ""},
      {"16 bytes", "0123456789abcdef", "0123456789abcdef"},
      {"trailing newline dropped", "0123456789abcdef\n", "0123456789abcdef"},
      {"six three-byte characters", "令牌令牌令牌\n", "令牌令牌令牌"},
      {"ideographic space and NEL trimmed",
       "\u3000\u0085"
       "0123456789abcde\u0085\u3000",
       ""},
      {"inner white space kept", "\t01234567 89abcdef\u3000", "01234567 89abcdef"},
      {"zero-width space is not white space", "\u200B0123456789abc", "\u200B0123456789abc"},
      {"binary content", std::string("\0\1\xFF\xFEz123456789ab", 16),
       std::string("\0\1\xFF\xFEz123456789ab", 16)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.write("t", c.content);
    const ParseOutcome got =
        parseCommandLine({"service-daemon", "--listen=unix:/x", "--token-file=" + path, "--singbox=s"});
    // An empty want marks a token that must be refused with status 1 and the single fatal line.
    if (c.want.empty()) {
      EXPECT_FALSE(got.cfg.has_value());
      EXPECT_EQ(got.exitStatus, 1);
      EXPECT_EQ(got.err, "[daemon] FATAL token missing or too short\n");
    } else {
      ASSERT_TRUE(got.cfg.has_value()) << got.err;
      EXPECT_EQ(got.cfg->token, c.want);
    }
  }
}

}  // namespace
}  // namespace service
