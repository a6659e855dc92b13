/*
 * Table-driven tests of parseCtlArgs. One table checks every Options field for accepted command
 * lines. Another checks that rejected lines give no options, status 2, the expected message and
 * the --help hint. A last test covers --help and --version. testEnv fixes uid 1000 and working
 * directory /home/u, so expected paths can be written out in full.
 */
#include "ctl/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ctl {
namespace {

// An empty xdg exercises the /tmp/service-daemon-<uid> fallback, and a non-empty tokenEnv plays
// the part of $SERVICE_DAEMON_TOKEN_FILE.
Env testEnv(std::string xdg = "/run/user/1000", std::string tokenEnv = "") {
  Env e;
  e.xdgRuntimeDir = std::move(xdg);
  e.tokenFile = std::move(tokenEnv);
  e.uid = 1000;
  e.cwd = "/home/u";
  return e;
}

TEST(CtlArgs, ParsesCommandsAndDefaults) {
  // Fields a case leaves out of its initializer keep these defaults, so most cases expect no mode,
  // no payload and json off.
  struct Want {
    Command command = Command::status;
    std::string cmd = "", network = "", addr = "", tokenFile = "", configPath = "";
    std::optional<std::string> mode = std::nullopt, payload = std::nullopt;
    bool json = false;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    Want want;
  };
  // These are the defaults testEnv's runtime dir gives: the socket and token file directly under
  // /run/user/1000.
  const std::string sock = "/run/user/1000/service-daemon.sock", tok = "/run/user/1000/token";
  // The "--mode=" case expects mode to be an empty string rather than absent, and the "--" case
  // shows "-x" becoming the sent command name.
  const Case cases[] = {
      {"runtime dir defaults", {"status"}, testEnv(), {Command::status, "status", "unix", sock, tok, ""}},
      {"no runtime dir",
       {"ping"},
       testEnv(""),
       {Command::ping, "ping", "unix", "/tmp/service-daemon-1000/service-daemon.sock",
        "/tmp/service-daemon-1000/token", ""}},
      {"token file from the environment",
       {"stop"},
       testEnv("/run/user/1000", "/etc/t"),
       {Command::stop, "stop", "unix", sock, "/etc/t", ""}},
      {"--token-file beats the environment",
       {"--token-file", "/a/t", "stop"},
       testEnv("/run/user/1000", "/etc/t"),
       {Command::stop, "stop", "unix", sock, "/a/t", ""}},
      {"tcp with equals",
       {"--connect=tcp:127.0.0.1:9000", "status"},
       testEnv(),
       {Command::status, "status", "tcp", "127.0.0.1:9000", tok, ""}},
      {"unix after the command",
       {"status", "--connect", "unix:/x/s.sock", "--json"},
       testEnv(),
       {Command::status, "status", "unix", "/x/s.sock", tok, "", {}, {}, true}},
      {"start relative with mode after",
       {"start", "cfg.json", "--mode", "m1"},
       testEnv(),
       {Command::start, "start", "unix", sock, tok, "/home/u/cfg.json", "m1"}},
      {"start absolute with mode before",
       {"--mode=", "start", "/etc/c.json"},
       testEnv(),
       {Command::start, "start", "unix", sock, tok, "/etc/c.json", ""}},
      {"watch subscribes with status",
       {"watch"},
       testEnv(),
       {Command::watch, "status", "unix", sock, tok, ""}},
      {"send with payload",
       {"send", "setProxy", "{\"on\":true}"},
       testEnv(),
       {Command::send, "setProxy", "unix", sock, tok, "", {}, "{\"on\":true}"}},
      {"send a name like an option after --",
       {"send", "--", "-x"},
       testEnv(),
       {Command::send, "-x", "unix", sock, tok, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseOutcome r = parseCtlArgs(c.args, c.env);
    // On a rejected line ASSERT returns from the whole test, printing the usage error, before
    // *r.opts is dereferenced.
    ASSERT_TRUE(r.opts.has_value()) << r.err;
    const Options& o = *r.opts;
    EXPECT_EQ(o.command, c.want.command);
    EXPECT_EQ(o.cmd, c.want.cmd);
    EXPECT_EQ(o.network, c.want.network);
    EXPECT_EQ(o.addr, c.want.addr);
    EXPECT_EQ(o.tokenFile, c.want.tokenFile);
    EXPECT_EQ(o.configPath, c.want.configPath);
    EXPECT_EQ(o.mode, c.want.mode);
    EXPECT_EQ(o.payloadJson, c.want.payload);
    EXPECT_EQ(o.json, c.want.json);
  }
}

TEST(CtlArgs, RejectsBadCommandLinesWithStatus2) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;
  };
  const Case cases[] = {
      {"no command", {}, "no command given"},
      {"unknown command", {"restart"}, "unknown command: restart"},
      {"unknown option", {"--bogus", "ping"}, "unknown option: --bogus"},
      {"start without config", {"start"}, "usage: service-daemon-ctl start CONFIG [--mode M]"},
      {"extra word", {"status", "now"}, "usage: service-daemon-ctl status"},
      {"send without command", {"send"}, "usage: service-daemon-ctl send CMD [PAYLOAD-JSON]"},
      {"mode on stop", {"stop", "--mode", "m1"}, "--mode belongs to the start command"},
      {"connect without prefix", {"--connect", "/x.sock", "ping"}, "invalid --connect"},
      {"connect with empty address", {"--connect=unix:", "ping"}, "invalid --connect"},
      {"connect without value", {"ping", "--connect"}, "option --connect needs a value"},
      {"empty token file", {"--token-file=", "ping"}, "option --token-file needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseOutcome r = parseCtlArgs(c.args, testEnv());
    EXPECT_FALSE(r.opts.has_value());
    EXPECT_EQ(r.exitStatus, kExitUsage);
    // Messages are matched by substring, so a wanted text need only occur somewhere in err, which
    // also carries the program prefix and hint.
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(CtlArgs, HelpAndVersionEndWithStatus0) {
  // -h wins even after a command word, because options are handled as met and help returns at
  // once. The empty runtime dir checks that the help text shows the /tmp fallback socket.
  ParseOutcome help = parseCtlArgs({"ping", "-h"}, testEnv(""));
  EXPECT_FALSE(help.opts.has_value());
  EXPECT_EQ(help.exitStatus, kExitOk);
  EXPECT_TRUE(help.out.starts_with("Usage: service-daemon-ctl")) << help.out;
  EXPECT_NE(help.out.find("unix:/tmp/service-daemon-1000/service-daemon.sock"), std::string::npos);

  ParseOutcome version = parseCtlArgs({"--version"}, testEnv());
  EXPECT_FALSE(version.opts.has_value());
  EXPECT_EQ(version.exitStatus, kExitOk);
  // The version text embeds SVCD_VERSION, which must be defined when building the test as well.
  EXPECT_EQ(version.out, std::string("service-daemon-ctl ") + SVCD_VERSION + " (protocol 2)\n");
}

}  // namespace
}  // namespace ctl
