// The core as clients see it: starts, output lines, stops and exits of a stand-in core under the built
// daemon.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "protocol/message.h"
#include "tests/support/support.h"

namespace {

using namespace testsupport;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The wire form of a message, without its newline.
std::string wire(const protocol::Msg& msg) {
  // protocol::encode ends each message with a newline; dropping it gives the form readLine
  // returns, so expected and read lines compare as whole strings.
  std::string s = protocol::encode(msg);
  s.pop_back();
  return s;
}

// The strings go through the protocol's JSON escaping, e.g. startPayload("a.json") gives
// {"configPath":"a.json","mode":"rule"}.
std::string startPayload(const std::string& configPath, const std::string& mode = "rule") {
  std::string p = "{\"configPath\":";
  protocol::encodeString(p, configPath);
  p += ",\"mode\":";
  protocol::encodeString(p, mode);
  return p + "}";
}

// The expected data object of a running core, compared whole: any field the daemon adds or renames
// breaks equality here.
std::string okRunning(pid_t pid, const std::string& mode) {
  protocol::Msg data;
  data.set("mode", mode).set("pid", std::int64_t{pid}).set("protocol", 2).set("running", true);
  data.set("version", kVersion);
  return wire(protocol::okReply(data));
}

// A log event is recognised by its opening key, so only messages whose first field is "line"
// count.
bool isLog(std::string_view line) { return line.starts_with("{\"line\":"); }
bool isExited(std::string_view line) { return contains(line, "\"status\":\"exited\""); }

// The pid of a started event, or 0.
pid_t startedPid(std::string_view line) {
  // atoi reads the digits after "pid": and stops at the next comma, e.g. ..."pid":4321,"status"...
  // gives 4321; a line that is not a started event, or has no pid, gives 0.
  if (!contains(line, "\"status\":\"started\"")) return 0;
  std::size_t at = line.find("\"pid\":");
  return at == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(at + 6)).c_str());
}

constexpr std::string_view kOk = "\"type\":\"ok\"";
constexpr std::string_view kExited = "\"status\":\"exited\"";

// Reads lines into lines until one that contains text has been read (now or before); false when none came.
bool readInto(Client& c, std::vector<std::string>& lines, std::string_view text,
              std::chrono::milliseconds limit = 20s) {
  // Earlier lines are scanned first, so text that arrived while the test waited for something else
  // (an exited event read before the ok reply) is not waited for again.
  if (std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return contains(l, text); })) return true;
  // The limit applies to each line, not to the whole wait: a steady trickle of other lines can
  // keep this loop going past it.
  while (auto line = c.readLine(limit)) {
    lines.push_back(*line);
    if (contains(*line, text)) return true;
  }
  return false;
}

std::vector<std::string> logsIn(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), isLog);
  return out;
}

// The first line that contains text, or "".
std::string findIn(const std::vector<std::string>& lines, std::string_view text) {
  auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return contains(l, text); });
  return it == lines.end() ? "" : *it;
}

std::vector<std::string> logEvents(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  // The expected events come from the same encoder the daemon uses, so the tests follow its
  // escaping instead of hand-written JSON.
  for (const auto& t : texts) out.push_back(wire(protocol::logEvent(t)));
  return out;
}

// Starts a core and reads everything up to its exited event (which may come before the reply).
std::vector<std::string> runToEnd(Client& c, const std::string& payload) {
  std::vector<std::string> lines;
  EXPECT_TRUE(c.send("start", payload));
  // Reading the ok reply first and then the exit still works when the exit came first, since
  // readInto checks lines already read.
  EXPECT_TRUE(readInto(c, lines, kOk));
  EXPECT_TRUE(readInto(c, lines, kExited));
  return lines;
}

TEST(CoreStart, RefusedStartsAnswerWithTheCause) {
  TempDir other;
  // The file exists but is not executable (0644), which gives the "permission denied" case.
  std::string plain = other.write("plain-core", "#!/bin/sh\n", 0644);
  struct Case {
    const char* name;
    std::string singbox;  // empty: the stand-in core
    std::string payload;  // with "CONF" for an existing configuration file
    std::string want;
  } cases[] = {
      {"missing config", "", startPayload("missing.json"), "config not found: missing.json"},
      {"no config path", "", "{\"mode\":\"rule\"}", "config not found: "},
      {"missing binary", other.file("absent"), startPayload("CONF"),
       "sing-box binary not found: " + other.file("absent")},
      {"not executable", plain, startPayload("CONF"),
       "spawn failed: fork/exec " + plain + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon::Options opts;
    opts.singbox = c.singbox;
    Daemon d(opts);
    std::string conf = d.dir().write("core.json", "{}\n");
    std::string payload = c.payload;
    // Only the first "CONF" is replaced, with the absolute path of a configuration inside that
    // daemon's directory.
    if (auto at = payload.find("CONF"); at != std::string::npos) payload.replace(at, 4, conf);
    auto client = Client::connect(d);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("start", payload));
    std::vector<std::string> events;
    // Events written before the reply are collected into events; a refused start must send none,
    // and the status call below must still report no core.
    EXPECT_EQ(client->reply(10s, &events), wire(protocol::errorReply(c.want)));
    EXPECT_TRUE(events.empty());
    auto status = client->call("status");
    ASSERT_TRUE(status);
    EXPECT_TRUE(contains(*status, "\"running\":false"));
  }
}

TEST(CoreStart, StartedEventComesBeforeTheOkReply) {
  Daemon d;
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  d.dir().write("core.json", "{\"log\":{}}\n");
  ASSERT_TRUE(client->send("start", startPayload("core.json", "global")));
  std::vector<std::string> events;
  auto reply = client->reply(10s, &events);
  // The started event is read before the reply, and its pid then builds both expected messages, so
  // the test never needs to know the pid in advance.
  std::string started = findIn(events, "\"status\":\"started\"");
  pid_t pid = startedPid(started);
  EXPECT_EQ(started, wire(protocol::startedEvent(pid, "global")));
  EXPECT_EQ(reply, okRunning(pid, "global"));
  EXPECT_TRUE(d.waitForLog("[daemon] sing-box started pid=" + std::to_string(pid) + " mode=global\n"));
  std::vector<std::string> lines;
  ASSERT_TRUE(client->send("stop"));
  ASSERT_TRUE(readInto(*client, lines, kExited));
  EXPECT_EQ(findIn(lines, kExited), wire(protocol::exitedEvent(-1, true)));
}

TEST(CoreOutput, EveryLineIsRelayedAsALogEvent) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> want;  // the "line" values, in order
    bool anyOrder;                  // lines of both streams interleave freely
  } cases[] = {
      {"both streams", "print out to stdout\nprint err to stderr\n", {"to stderr\n", "to stdout\n"}, true},
      {"CRLF", "write out abc\\r\\n\n", {"abc\n"}, false},
      {"last line without newline", "print out first\nwrite out abc\n", {"first\n", "abc\n"}, false},
      {"empty line", "print out \nprint out x\n", {"\n", "x\n"}, false},
      {"special bytes",
       "print out <>&\"\\x1b\\x7f\\xe2\\x80\\xa8\\xff\n",
       {"<>&\"\x1b\x7f\u2028\xff\n"},
       false},
      // More than a pipe holds follows the over-long line: the core ends only if that is read and dropped.
      {"over-long line ends that stream only",
       "fill out 1048576\nfill out 300000\nprint out lost\nprint err other stream\n",
       {"other stream\n"},
       false},
  };
  // One daemon and client serve every case; each configuration gets "exit 0" appended, so every
  // run ends by itself with code 0 and requested false.
  Daemon d;
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string conf = d.dir().write("core.conf", c.config + "exit 0\n");
    std::vector<std::string> lines = runToEnd(*client, startPayload(conf));
    std::vector<std::string> logs = logsIn(lines);
    // The expected list of the mixed-stream case is already in sorted order ("to stderr" before
    // "to stdout"), so sorting the received lines makes the comparison independent of
    // interleaving.
    if (c.anyOrder) std::sort(logs.begin(), logs.end());
    EXPECT_EQ(logs, logEvents(c.want));
    EXPECT_EQ(findIn(lines, kExited), wire(protocol::exitedEvent(0, false)));
  }
  // The escapes as they travel, byte for byte.
  EXPECT_EQ(wire(protocol::logEvent("<>&\"\x1b\x7f\u2028\xff\n")),
            "{\"line\":\"\\u003c\\u003e\\u0026\\\"\\u001b\x7f\\u2028\\ufffd\\n\",\"type\":\"log\"}");
}

TEST(CoreStop, ExitIsReportedWithCodeAndWhetherItWasAsked) {
  struct Case {
    const char* name;
    std::string config;
    bool stop;
    std::optional<std::int64_t> wantCode;
    std::vector<std::string> wantLogs;
  } cases[] = {
      {"ends on SIGTERM", "print out ready\n", true, -1, {"ready\n"}},
      {"handles SIGTERM and exits 0",
       "sigterm exit0\nprint out ready\n",
       true,
       0,
       {"ready\n", "fakecore: got SIGTERM\n"}},
      {"ignores SIGTERM until SIGKILL", "sigterm ignore\nprint out ready\n", true, -1, {"ready\n"}},
      {"exits by itself with 1", "print out ready\nexit 1\n", false, 1, {"ready\n"}},
  };
  Daemon d;
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string conf = d.dir().write("core.conf", c.config);
    std::vector<std::string> lines;
    ASSERT_TRUE(client->send("start", startPayload(conf)));
    ASSERT_TRUE(readInto(*client, lines, kOk));
    // Waiting for "ready" means the core has installed its SIGTERM handling; a stop sent earlier
    // could kill it by the default action and break the "exits 0" and "ignores" cases.
    ASSERT_TRUE(readInto(*client, lines, "ready"));  // the core has set up its signal handling
    if (c.stop) {
      ASSERT_TRUE(client->send("stop"));
      // The stop's reply is read before the exit; an exit that arrived first is still found by the
      // next readInto.
      ASSERT_TRUE(readInto(*client, lines, "\"running\":false"));
    }
    ASSERT_TRUE(readInto(*client, lines, kExited));
    EXPECT_EQ(logsIn(lines), logEvents(c.wantLogs));
    EXPECT_EQ(findIn(lines, kExited), wire(protocol::exitedEvent(c.wantCode, c.stop)));
    // After the exit the status must show a null pid and no running core, so a finished run leaves
    // no stale state for the next case.
    EXPECT_TRUE(
        contains(client->call("status").value_or(""), "\"pid\":null,\"protocol\":2,\"running\":false"));
  }
}

TEST(CoreStop, StopWithoutCoreSendsNoEvent) {
  Daemon d;
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  // An event from the stop would be written before its reply, or at the latest before the next reply.
  std::vector<std::string> events;
  // Any event caused by this stop would be written before its reply or, at the latest, before the
  // ping's reply, so an empty events list after both proves none was sent.
  ASSERT_TRUE(client->send("stop"));
  EXPECT_TRUE(contains(client->reply(10s, &events).value_or(""), "\"running\":false"));
  ASSERT_TRUE(client->send("ping"));
  EXPECT_TRUE(client->reply(10s, &events));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(contains(d.log(), "warning"));
}

TEST(CoreStop, StartReplacesARunningCore) {
  Daemon d;
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  std::string first = d.dir().write("first.conf", "print out first ready\n");
  std::string second = d.dir().write("second.conf", "print out second ready\n");
  std::vector<std::string> lines;
  ASSERT_TRUE(client->send("start", startPayload(first)));
  ASSERT_TRUE(readInto(*client, lines, kOk));
  ASSERT_TRUE(readInto(*client, lines, "first ready"));
  // Clearing keeps only what the second start produced, so the started event found below belongs
  // to the replacement core.
  lines.clear();
  ASSERT_TRUE(client->send("start", startPayload(second, "second")));
  ASSERT_TRUE(readInto(*client, lines, kExited));

  std::string started = findIn(lines, "\"status\":\"started\"");
  // The replacement's started event must already be among the lines read up to the old core's
  // exit.
  ASSERT_FALSE(started.empty()) << "the new start must come before the old exit";
  pid_t pid = startedPid(started);
  EXPECT_EQ(started, wire(protocol::startedEvent(pid, "second")));
  EXPECT_EQ(findIn(lines, kExited), wire(protocol::exitedEvent(-1, true)));
  // The ok reply of the second start may come after the old exit, so it is awaited only now.
  EXPECT_TRUE(readInto(*client, lines, kOk));
  EXPECT_EQ(client->call("status"), okRunning(pid, "second"));
}

// The stand-in core forks a process that keeps both streams open after the core itself has ended.
TEST(CoreStop, GrandchildHoldingThePipesDoesNotHoldTheRun) {
  Daemon d;
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  std::string pidFile = d.dir().file("grandchild.pid");
  std::string conf = d.dir().write("core.conf", "grandchild " + pidFile + "\nprint err going\nexit 3\n");
  // runToEnd must reach the exit although a grandchild still holds both output pipes open.
  std::vector<std::string> lines = runToEnd(*client, startPayload(conf));
  // Kills the grandchild so it does not outlive the test; an empty or unreadable pid file gives 0
  // and skips the kill.
  if (pid_t grandchild = std::atoi(readFile(pidFile).c_str()); grandchild > 0) ::kill(grandchild, SIGKILL);
  EXPECT_EQ(logsIn(lines), logEvents({"going\n"}));
  EXPECT_EQ(findIn(lines, kExited), wire(protocol::exitedEvent(3, false)));
}

TEST(CoreStart, CoreGetsItsArgumentsAndNothingElse) {
  Daemon d;
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  std::string report = d.dir().file("report");
  d.dir().write("core.conf", "report " + report + "\n");
  // A bare file name: the daemon resolves it against its own directory, which the "arg core.conf"
  // expectation below shows is passed to the core unchanged.
  ASSERT_TRUE(client->call("start", startPayload("core.conf")));  // relative to the daemon's directory
  ASSERT_TRUE(waitUntil([&] { return !readFile(report).empty(); }));
  std::string text = readFile(report);
  pid_t daemonPid = d.process().pid();
  // Expected argv in order, standard input on /dev/null, only descriptors 0, 1 and 2 open, and no
  // blocked signals.
  std::string want = std::string("arg ") + kFakecorePath +
                     "\narg run\narg --disable-color\narg -c\narg core.conf\n" +
                     "stdin devnull\nfd 0\nfd 1\nfd 2\nSigBlk:\t0000000000000000\n";
  EXPECT_TRUE(text.starts_with(want)) << text;
  // Standard signals keep their default dispositions (the C library's two internal ones aside).
  std::size_t ign = text.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // In the SigIgn mask, signal n is bit n-1, so 0x7fffffff covers signals 1 to 31; the higher bits
  // are real-time signals left out of the check.
  EXPECT_EQ(std::strtoull(text.c_str() + ign + 8, nullptr, 16) & 0x7fffffffull, 0u) << text;
  // Same parent, process group and session as the daemon: the core is neither detached nor put in
  // its own group.
  EXPECT_TRUE(contains(text, "ppid " + std::to_string(daemonPid) + "\n")) << text;
  EXPECT_TRUE(contains(text, "pgid " + std::to_string(::getpgid(daemonPid)) + "\n")) << text;
  EXPECT_TRUE(contains(text, "sid " + std::to_string(::getsid(daemonPid)) + "\n")) << text;
}

// The lines in which a core explains its failure reach every subscriber before its exit: run it many times,
// since a lost line shows only now and then.
TEST(CoreOutput, LastLinesComeBeforeTheExitForEverySubscriber) {
  Daemon d;
  auto starter = Client::connect(d);
  auto watcher = Client::connect(d);
  ASSERT_TRUE(starter && watcher);
  // The ping makes the watcher a subscriber, so it receives the events of cores started by the
  // other client.
  ASSERT_TRUE(watcher->call("ping"));
  // Enough lines that relaying them takes longer than reaping the core.
  std::string config;
  std::vector<std::string> texts;
  // One hundred stderr lines followed by "exit 1", enough that relaying the lines outlasts reaping
  // the core.
  for (int i = 0; i < 100; ++i) {
    texts.push_back("FATAL[0000] decode config: error " + std::to_string(i) + "\n");
    config += "print err " + texts.back();
  }
  std::string conf = d.dir().write("core.conf", config + "exit 1\n");
  const auto wantLogs = logEvents(texts);
  // Forty runs, since a lost line shows only now and then; a fresh watched vector each run works
  // because readInto stops at the exit and leaves later lines unread.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    std::vector<std::string> seen = runToEnd(*starter, startPayload(conf));
    std::vector<std::string> watched;
    ASSERT_TRUE(readInto(*watcher, watched, kExited));
    for (const auto* lines : {&seen, &watched}) {
      auto exited = std::find_if(lines->begin(), lines->end(), [](const auto& l) { return isExited(l); });
      // For both the starter and the subscriber, the log events before the exit must be all 100
      // lines in order, none missing or moved after the exit.
      EXPECT_EQ(logsIn(std::vector<std::string>(lines->begin(), exited)), wantLogs);
      ASSERT_EQ(findIn(*lines, kExited), wire(protocol::exitedEvent(1, false)));
    }
  }
}

}  // namespace
