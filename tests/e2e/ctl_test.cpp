// The command-line client and the example clients against a real daemon with the stand-in core.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

using testsupport::Daemon;
using testsupport::Process;
using testsupport::RunResult;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Both constants feed exact string comparisons; kStopped is the human output of ping, stop and any
// reply for a daemon with no core.
const std::string kCtl = SVCD_CTL;
const std::string kVersion = testsupport::kVersion;
const std::string kStopped = "stopped  version " + kVersion + "  protocol 2\n";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Runs a program to its end; env entries "NAME=value" replace inherited ones.
RunResult runToEnd(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}, const std::string& cwd = "") {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  // argv[0] is the program path itself, followed by the caller's arguments.
  auto p = Process::start(program, argv, env, cwd);
  RunResult r;
  // A run that does not end within 30 seconds fails the test, records status -1, and still returns
  // whatever output it produced.
  std::optional<int> status = p->wait(30s);
  EXPECT_TRUE(status.has_value()) << program << " did not end";
  r.status = status.value_or(-1);
  r.out = p->out();
  r.err = p->err();
  return r;
}

// The environment as a user who never set the run script's variables has it.
const std::vector<std::string> kCleanEnv = {"XDG_RUNTIME_DIR=", "SERVICE_DAEMON_TOKEN_FILE="};

// A daemon with the stand-in core, and the client's options to reach it.
class CtlTest : public ::testing::Test {
 protected:
  // The options that point the client at the fixture daemon; ctl and startCtl put them before the
  // command, so they always come first on the command line.
  std::vector<std::string> reach() {
    return {"--connect", "unix:" + daemon.addr(), "--token-file", daemon.dir().file("token")};
  }
  RunResult ctl(std::vector<std::string> args, const std::string& cwd = "") {
    std::vector<std::string> all = reach();
    all.insert(all.end(), args.begin(), args.end());
    return runToEnd(kCtl, all, kCleanEnv, cwd);
  }
  // Started rather than run to the end, for long-running commands such as watch that the test
  // reads while they run.
  std::unique_ptr<Process> startCtl(std::vector<std::string> args) {
    std::vector<std::string> all = {kCtl};
    for (std::string& a : reach()) all.push_back(a);
    all.insert(all.end(), args.begin(), args.end());
    return Process::start(kCtl, all, kCleanEnv);
  }

  Daemon daemon;
};

TEST_F(CtlTest, CommandsPrintRepliesWithTheirExitStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int wantStatus;
    std::string wantOut;  // exact
    std::string wantErr;  // contained
  };
  const std::string dir = daemon.dir().path();
  // Status 0 for success, 1 for an error the daemon or the start command reports, and 2 for input
  // the client itself refuses. The "rel.json" case runs in the daemon's directory and expects the
  // client to turn the name into an absolute path before sending it.
  const Case cases[] = {
      {"ping", {"ping"}, 0, kStopped, ""},
      {"status as json",
       {"status", "--json"},
       0,
       R"({"data":{"mode":"","pid":null,"protocol":2,"running":false,"version":")" + kVersion +
           R"("},"type":"ok"})"
           "\n",
       ""},
      {"stop without a core", {"stop"}, 0, kStopped, ""},
      {"unknown command", {"send", "foo"}, 1, "", "service-daemon-ctl: unknown command: foo\n"},
      {"error reply as json",
       {"--json", "send", "setProxy", R"({"on":true})"},
       1,
       R"({"message":"setProxy is macOS-only","type":"error"})"
       "\n",
       "setProxy is macOS-only"},
      {"missing config", {"start", dir + "/none.json"}, 1, "", "config not found: " + dir + "/none.json\n"},
      {"relative config made absolute",
       {"start", "rel.json", "--mode", "m1"},
       1,
       "",
       "config not found: " + dir + "/rel.json\n"},
      {"payload that is not JSON", {"send", "ping", "{oops"}, 2, "", "invalid PAYLOAD-JSON"},
      {"unknown client command", {"restart"}, 2, "", "unknown command: restart"},
      {"version", {"--version"}, 0, "service-daemon-ctl " + kVersion + " (protocol 2)\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = ctl(c.args, dir);
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_TRUE(contains(r.err, c.wantErr)) << r.err;
  }
}

// Both start and status print one line that begins "running  pid " and ends with mode, version and
// protocol; the pid in between is not known in advance.
TEST_F(CtlTest, StartsAndStopsTheCore) {
  std::string config = daemon.dir().write("core.json", "{}\n");
  const std::string running = "  mode m1  version " + kVersion + "  protocol 2\n";
  for (const char* cmd : {"start", "status"}) {
    SCOPED_TRACE(cmd);
    RunResult r = cmd == std::string("start") ? ctl({"start", config, "--mode=m1"}) : ctl({cmd});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("running  pid ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(running)) << r.out;
  }
  RunResult stop = ctl({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, kStopped);
}

// Every way of not reaching the daemon exits 3 with nothing on standard output, and standard error
// must name the thing to check: the token file, whether the daemon is running, or the --token-file
// option.
TEST_F(CtlTest, UnreachableOrRefusedGivesStatus3AndSaysWhatToCheck) {
  TempDir other;
  std::string wrongToken = other.write("token", "not-the-daemon-token-0123\n");
  std::string noSocket = other.file("none.sock");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> wantErr;
  };
  const Case cases[] = {
      {"wrong token",
       {"--connect", "unix:" + daemon.addr(), "--token-file", wrongToken, "ping"},
       {"unauthorized: bad signature", "token file " + wrongToken}},
      {"no daemon",
       {"--connect", "unix:" + noSocket, "--token-file", wrongToken, "status"},
       {"cannot reach the daemon at unix:" + noSocket, "is running"}},
      {"no token file",
       {"--connect", "unix:" + daemon.addr(), "--token-file", other.file("missing"), "ping"},
       {"cannot read the token file: open " + other.file("missing"), "--token-file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runToEnd(kCtl, c.args, kCleanEnv);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    for (const std::string& want : c.wantErr) EXPECT_TRUE(contains(r.err, want)) << r.err;
  }
}

// The client is given no --connect or --token-file here and must find the daemon from
// XDG_RUNTIME_DIR alone. SERVICE_DAEMON_TOKEN_FILE, when set, overrides the token beside the
// socket, and a runtime directory without the socket is unreachable; both exit 3.
TEST(CtlDefaults, FollowTheRunScript) {
  // A daemon placed where the run script puts it: <state>/service-daemon.sock with its token in
  // <state>/token.
  TempDir state;
  state.write("token", std::string(testsupport::kToken) + "\n");
  std::string wrongToken = state.write("wrong", "not-the-daemon-token-0123\n");
  Daemon::Options opts;
  opts.addr = state.file("service-daemon.sock");
  Daemon daemon(opts);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    int wantStatus;
  };
  const Case cases[] = {
      {"runtime dir", {"XDG_RUNTIME_DIR=" + state.path(), "SERVICE_DAEMON_TOKEN_FILE="}, 0},
      {"token file from the environment",
       {"XDG_RUNTIME_DIR=" + state.path(), "SERVICE_DAEMON_TOKEN_FILE=" + wrongToken},
       3},
      {"another runtime dir",
       {"XDG_RUNTIME_DIR=" + state.file("elsewhere"), "SERVICE_DAEMON_TOKEN_FILE="},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runToEnd(kCtl, {"ping"}, c.env);
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
  }
}

TEST_F(CtlTest, WatchShowsEventsAndTheLastLinesOfAFailedCore) {
  auto human = startCtl({"watch"});
  auto json = startCtl({"watch", "--json"});
  // Each watch prints the reply to its first request before the core is started, so no event of
  // the run can come before they are listening.
  ASSERT_TRUE(human->waitForOutput(kStopped));
  ASSERT_TRUE(json->waitForOutput(R"("type":"ok"})"));

  std::string config = daemon.dir().write("fail.conf", "print out hello\nprint err it broke\nexit 3\n");
  RunResult start = ctl({"start", config, "--mode", "m2"});
  ASSERT_EQ(start.status, 0) << start.err;

  // Every line a core wrote comes before its exit, from either stream, in no fixed order between them.
  ASSERT_TRUE(human->waitForOutput("exited  code 3\nlast lines the core wrote:\n")) << human->out();
  std::string out = human->out();
  for (const char* want :
       {"started  pid ", "  mode m2\n", "\nhello\n", "\nit broke\n", "  | hello\n", "  | it broke\n"}) {
    EXPECT_TRUE(contains(out, want)) << want << " in:\n" << out;
  }
  EXPECT_LT(out.find("started  pid "), out.find("exited  code 3"));

  ASSERT_TRUE(json->waitForOutput(R"({"code":3,"requested":false,"status":"exited","type":"status"})"
                                  "\n"));
  for (const char* want : {R"({"line":"hello\n","type":"log"})", R"({"line":"it broke\n","type":"log"})",
                           R"("status":"started","type":"status"})"}) {
    EXPECT_TRUE(contains(json->out(), want)) << want << " in:\n" << json->out();
  }

  // When the daemon goes away, watch says so and ends with status 3.
  ASSERT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(human->wait(), 3);
  EXPECT_TRUE(contains(human->err(), "closed the connection")) << human->err();
}

// The path of an interpreter on PATH, or nullopt.
std::optional<std::string> findOnPath(const std::string& name) {
  // Falls back to "/usr/bin:/bin" when PATH is unset. The <= bound checks the entry after the last
  // colon, and empty entries (end == start) are skipped rather than tried as "/name".
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

struct Example {
  const char* interpreter;
  const char* script;
};

class ExampleClient : public ::testing::TestWithParam<Example> {
 protected:
  void SetUp() override {
    interpreter = findOnPath(GetParam().interpreter);
    // A missing interpreter skips that language's tests instead of failing them.
    if (!interpreter) GTEST_SKIP() << GetParam().interpreter << " is not installed";
  }
  std::string script() const { return std::string(testsupport::kSourceDir) + "/" + GetParam().script; }

  std::optional<std::string> interpreter;
};

// The script checks itself against the published protocol vectors and must report no failures.
TEST_P(ExampleClient, PassesThePublishedVectors) {
  RunResult r =
      runToEnd(*interpreter,
               {script(), "--vectors", std::string(testsupport::kSourceDir) + "/docs/protocol-vectors.json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, " passed, 0 failed\n")) << r.out;
}

TEST_P(ExampleClient, StartsTheCoreSeesALineAndStopsIt) {
  Daemon daemon;
  std::string config = daemon.dir().write("core.json", "{}\n");
  RunResult r = runToEnd(*interpreter, {script(), "--connect", "unix:" + daemon.addr(), "--token-file",
                                        daemon.dir().file("token"), "demo", config});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* want : {R"("mode":"demo")", R"("status":"started","type":"status"})",
                           R"({"line":"fakecore: )", "\"running\":true"}) {
    EXPECT_TRUE(contains(r.out, want)) << want << " in:\n" << r.out;
  }
  // The reply to the stop comes after the core was seen running.
  const std::string stopped = R"("running":false,"version":")" + kVersion + R"("},"type":"ok"})";
  // rfind finds the last stopped reply, which must come after the first sign of a running core; a
  // stopped reply printed only before the start would fail this.
  EXPECT_GT(r.out.rfind(stopped), r.out.find("\"running\":true")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Languages, ExampleClient,
                         ::testing::Values(Example{"node", "examples/node/client.js"},
                                           Example{"python3", "examples/python/client.py"}),
                         [](const ::testing::TestParamInfo<Example>& p) {
                           // Gives each instantiation a readable name, "Node" or "Python".
                           return std::string(p.param.interpreter) == "node" ? "Node" : "Python";
                         });

}  // namespace
