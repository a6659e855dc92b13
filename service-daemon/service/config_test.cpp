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
  return testsupport::readFile(std::string(testsupport::kSourceDir) + "/tests/e2e/fixtures/usage.txt");
}

// Runs the command line with "TOKEN" in any argument replaced by the path of a good token file.
ParseOutcome run(const testsupport::TempDir& dir, std::vector<std::string> args) {
  const std::string token = dir.write("token", "0123456789abcdef\n");
  for (std::string& a : args) {
    if (const auto at = a.find("TOKEN"); at != std::string::npos) a.replace(at, 5, token);
  }
  args.insert(args.begin(), "service-daemon");
  return parseCommandLine(args);
}

TEST(CommandLine, EndsWithStatusAndMessages) {
  const std::string usage = usageListing();
  ASSERT_FALSE(usage.empty());
  const std::string fatal = "[daemon] FATAL ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"version alone", {"--version"}, 0, std::string(version) + "\n", ""},
      {"version wins over other options", {"-version", "--listen=bad"}, 0, std::string(version) + "\n", ""},
      {"version=false is no version", {"--version=false"}, 1, "", fatal + "missing --listen\n"},
      {"version then a word", {"--version", "false"}, 0, std::string(version) + "\n", ""},
      {"bad boolean",
       {"--version=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -version: parse error\n" + usage},
      {"-h", {"-h"}, 0, "", usage},
      {"--help", {"--help"}, 0, "", usage},
      {"-help=x", {"-help=x"}, 0, "", usage},
      {"not defined", {"--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {"bad flag syntax", {"---listen"}, 2, "", "bad flag syntax: ---listen\n" + usage},
      {"uid abc", {"--uid", "abc"}, 2, "", "invalid value \"abc\" for flag -uid: parse error\n" + usage},
      {"gid out of range",
       {"--gid=0x8000000000000000"},
       2,
       "",
       "invalid value \"0x8000000000000000\" for flag -gid: value out of range\n" + usage},
      {"listen without value",
       {"--token-file", "f", "--listen"},
       2,
       "",
       "flag needs an argument: -listen\n" + usage},
      {"listen takes the next word",
       {"--listen", "--token-file", "f"},
       1,
       "",
       fatal + "missing --token-file\n"},
      {"word ends parsing", {"extra", "--listen", "unix:/x"}, 1, "", fatal + "missing --listen\n"},
      {"double dash ends parsing", {"--", "--listen", "unix:/x"}, 1, "", fatal + "missing --listen\n"},
      {"first check wins", {"--singbox=s"}, 1, "", fatal + "missing --listen\n"},
      {"missing token file", {"--listen=unix:/x", "--singbox=s"}, 1, "", fatal + "missing --token-file\n"},
      {"empty token file",
       {"--listen=unix:/x", "--token-file=", "--singbox=s"},
       1,
       "",
       fatal + "missing --token-file\n"},
      {"missing singbox", {"--listen=unix:/x", "--token-file=TOKEN"}, 1, "", fatal + "missing --singbox\n"},
      {"upper-case prefix",
       {"--listen=UNIX:/x", "--token-file=TOKEN", "--singbox=s"},
       1,
       "",
       fatal + "invalid --listen (want unix:/path or tcp:host:port): UNIX:/x\n"},
      {"listen before token file",
       {"--listen=/x", "--token-file=/nonexistent/t", "--singbox=s"},
       1,
       "",
       fatal + "invalid --listen (want unix:/path or tcp:host:port): /x\n"},
      {"unreadable token file",
       {"--listen=unix:/x", "--token-file=/nonexistent/t", "--singbox=s"},
       1,
       "",
       fatal + "cannot read token file: open /nonexistent/t: no such file or directory\n"},
      {"token file is a directory",
       {"--listen=unix:/x", "--token-file=/", "--singbox=s"},
       1,
       "",
       fatal + "cannot read token file: read /: is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const ParseOutcome got = run(dir, c.args);
    EXPECT_FALSE(got.cfg.has_value());
    EXPECT_EQ(got.exitStatus, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(CommandLine, BuildsTheConfig) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string network;
    std::string addr;
    std::int64_t uid, gid, idleExit, orphanExit;
    std::string logFile;
  };
  const Case cases[] = {
      {"defaults", {"--listen=unix:/run/x.sock"}, "unix", "/run/x.sock", -1, -1, 0, 0, ""},
      {"unix alone", {"--listen=unix:"}, "unix", "", -1, -1, 0, 0, ""},
      {"tcp", {"--listen", "tcp:127.0.0.1:9000"}, "tcp", "127.0.0.1:9000", -1, -1, 0, 0, ""},
      {"tcp address unchecked", {"--listen=tcp:nonsense"}, "tcp", "nonsense", -1, -1, 0, 0, ""},
      {"gid follows uid", {"--listen=unix:/x", "--uid=1000"}, "unix", "/x", 1000, 1000, 0, 0, ""},
      {"gid alone", {"--listen=unix:/x", "--gid=5"}, "unix", "/x", -1, 5, 0, 0, ""},
      {"negative gid takes uid", {"--listen=unix:/x", "--uid=0", "--gid=-7"}, "unix", "/x", 0, 0, 0, 0, ""},
      {"octal and hex limits",
       {"--listen=unix:/x", "--uid=010", "--idle-exit=0x3c", "--orphan-exit", "-5"},
       "unix",
       "/x",
       8,
       8,
       60,
       -5,
       ""},
      {"log file and last value",
       {"-listen=unix:/a", "--log-file", "/l", "--listen=unix:/b"},
       "unix",
       "/b",
       -1,
       -1,
       0,
       0,
       "/l"},
      {"trailing words ignored", {"--listen=unix:/x", "--", "--uid=abc"}, "unix", "/x", -1, -1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::vector<std::string> args = {"--token-file=TOKEN", "--singbox=sing-box"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ParseOutcome got = run(dir, args);
    ASSERT_TRUE(got.cfg.has_value()) << got.err;
    EXPECT_EQ(got.exitStatus, 0);
    EXPECT_EQ(got.out + got.err, "");
    const config& cfg = *got.cfg;
    EXPECT_EQ(cfg.network, c.network);
    EXPECT_EQ(cfg.addr, c.addr);
    EXPECT_EQ(cfg.token, "0123456789abcdef");
    EXPECT_EQ(cfg.singbox, "sing-box");
    EXPECT_EQ(cfg.logFile, c.logFile);
    EXPECT_EQ(cfg.uid, c.uid);
    EXPECT_EQ(cfg.gid, c.gid);
    EXPECT_EQ(cfg.idleExit, c.idleExit);
    EXPECT_EQ(cfg.orphanExit, c.orphanExit);
  }
}

TEST(CommandLine, TrimsTheTokenAndCountsBytes) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // empty: too short
  };
  const Case cases[] = {
      {"15 visible in white space", "\n  0123456789abcde \r\n", ""},
      {"16 bytes", "0123456789abcdef", "0123456789abcdef"},
      {"trailing newline dropped", "0123456789abcdef\n", "0123456789abcdef"},
      {"six three-byte characters", "令牌令牌令牌\n", "令牌令牌令牌"},
      {"ideographic space and NEL trimmed",
       "\xE3\x80\x80\xC2\x85"
       "0123456789abcde\xC2\x85\xE3\x80\x80",
       ""},
      {"inner white space kept", "\t01234567 89abcdef\xE3\x80\x80", "01234567 89abcdef"},
      {"zero-width space is not white space",
       "\xE2\x80\x8B"
       "0123456789abc",
       "\xE2\x80\x8B"
       "0123456789abc"},
      {"binary content",
       std::string("\x00\x01\xFF\xFE"
                   "0123456789ab",
                   16),
       std::string("\x00\x01\xFF\xFE"
                   "0123456789ab",
                   16)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.write("t", c.content);
    const ParseOutcome got =
        parseCommandLine({"service-daemon", "--listen=unix:/x", "--token-file=" + path, "--singbox=s"});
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
