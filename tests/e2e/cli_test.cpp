// The daemon's command line as a user meets it: exit status, standard output and standard error.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

using testsupport::runDaemonToEnd;

std::string usageListing() {
  return testsupport::readFile(std::string(testsupport::kSourceDir) + "/tests/e2e/fixtures/usage.txt");
}

// Each case runs the built daemon to its end with only the given arguments. Two families show in
// the expectations: flag-parsing errors exit 2 and print the flag message followed by the whole
// usage text, while failed startup checks exit 1 and print one "[daemon] FATAL " line with no
// usage.
TEST(DaemonCommandLine, ExitStatusAndOutput) {
  testsupport::TempDir dir;
  const std::string usage = usageListing();
  // Proves the fixture was found and read before any case compares standard error against it; an
  // empty string would fail here rather than in every help case.
  ASSERT_TRUE(usage.starts_with("Usage of service-daemon:\n"));
  const std::string goodToken = dir.write("token", "0123456789abcdef\n");
  // Fifteen characters padded with blanks and newlines, one fewer than the 16 of goodToken; the
  // "token too short" case expects this file refused.
  const std::string shortToken = dir.write("short", "\n 0123456789abcde \n");
  const std::string missing = dir.file("missing");
  const std::string fatal = "[daemon] FATAL ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The "listen checked before token" case gives both a bad --listen and a missing token file and
  // expects only the listen error, so the daemon must validate --listen first. "version false"
  // shows that a word after --version still prints the version.
  const Case cases[] = {
      {"version", {"--version"}, 0, std::string(testsupport::kVersion) + "\n", ""},
      {"version false", {"--version", "false"}, 0, std::string(testsupport::kVersion) + "\n", ""},
      {"help", {"-help=x"}, 0, "", usage},
      {"undefined option", {"--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {"bad integer", {"--uid", "abc"}, 2, "", "invalid value \"abc\" for flag -uid: parse error\n" + usage},
      {"missing value", {"--listen"}, 2, "", "flag needs an argument: -listen\n" + usage},
      {"nothing given", {}, 1, "", fatal + "missing --listen\n"},
      {"listen checked before token",
       {"--listen=/x", "--token-file=" + missing, "--singbox=s"},
       1,
       "",
       fatal + "invalid --listen (want unix:/path or tcp:host:port): /x\n"},
      {"token file missing",
       {"--listen=unix:/x", "--token-file=" + missing, "--singbox=s"},
       1,
       "",
       fatal + "cannot read token file: open " + missing + ": no such file or directory\n"},
      {"token file is a directory",
       {"--listen=unix:/x", "--token-file=" + dir.path(), "--singbox=s"},
       1,
       "",
       fatal + "cannot read token file: read " + dir.path() + ": is a directory\n"},
      {"token too short",
       {"--listen=unix:/x", "--token-file=" + shortToken, "--singbox=s"},
       1,
       "",
       fatal + "token missing or too short\n"},
      {"fatal never reaches the log file",
       {"--log-file=" + dir.file("daemon.log"), "--listen=ftp:x", "--token-file=" + goodToken, "--singbox=s"},
       1,
       "",
       fatal + "invalid --listen (want unix:/path or tcp:host:port): ftp:x\n"},
  };
  // SCOPED_TRACE puts the case name on every failure, and EXPECT rather than ASSERT lets the
  // remaining cases run after a mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::RunResult got = runDaemonToEnd(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
  // The checks run before the log is opened: the file was never created.
  EXPECT_NE(::access(dir.file("daemon.log").c_str(), F_OK), 0);
}

}  // namespace
