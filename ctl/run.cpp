#include "ctl/run.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctl/format.h"
#include "ctl/session.h"
#include "protocol/json.h"
#include "util/clock.h"

namespace ctl {

namespace {

constexpr std::string_view kUnauthorized = "unauthorized: ";

// Writes text to stream at once, so a reader on a pipe sees each line as it comes.
void emit(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Reports a problem on standard error, with what to check on a second line, and gives the status back.
int fail(int status, const std::string& message, const std::string& advice = "") {
  std::string text = std::string(kProgram) + ": " + message + "\n";
  if (!advice.empty()) text += "  " + advice + "\n";
  emit(stderr, text);
  return status;
}

std::string where(const Options& o) { return o.network + ":" + o.addr; }

int unauthorized(const Options& o, const std::string& message) {
  std::string reason = message.substr(kUnauthorized.size());
  std::string advice;
  if (reason == "bad signature") {
    advice = "check the token file " + o.tokenFile +
             ": it must hold the token the daemon was started with (its --token-file); see --token-file";
  } else if (reason == "timestamp expired") {
    advice = "check the clocks: this machine's time and the daemon's must agree within 30 seconds";
  } else {
    advice = "this client and the daemon disagree on the protocol; compare their --version";
  }
  return fail(kExitUnreachable, "the daemon at " + where(o) + " refused the request: " + message, advice);
}

// What ended a wait for the daemon's next line, as an exit status.
int lost(const Options& o, const Session::Next& n, bool waitingForReply) {
  switch (n.kind) {
    case Session::Next::Kind::timeout:
      return fail(kExitUnreachable, "no reply from the daemon at " + where(o) + " within " +
                                        std::to_string(kReplyLimit.count() / 1000) + "s");
    case Session::Next::Kind::failed:
      return fail(kExitUnreachable,
                  "lost the connection to the daemon at " + where(o) + ": " + n.error.message());
    default:
      return fail(kExitUnreachable,
                  waitingForReply ? "the daemon at " + where(o) + " closed the connection without a reply"
                                  : "the daemon at " + where(o) + " closed the connection");
  }
}

struct Reply {
  std::string raw;
  protocol::Value msg;
  LineKind kind = LineKind::unknown;
};

// Reads lines until the reply to the one request sent; events before it are skipped (the connection is a
// subscriber, so the core's lines and a start's started event may come first). nullopt after fail().
std::optional<Reply> awaitReply(const Options& o, Session& s, int& status) {
  for (;;) {
    Session::Next n = s.next(kReplyLimit);
    if (n.kind != Session::Next::Kind::line) {
      status = lost(o, n, true);
      return std::nullopt;
    }
    protocol::Decoded d = protocol::decodeLine(n.line);
    if (d.outcome != protocol::Decoded::Outcome::message) continue;
    LineKind kind = kindOf(d.value);
    if (kind == LineKind::okReply || kind == LineKind::errorReply) {
      return Reply{std::string(n.line), std::move(d.value), kind};
    }
  }
}

// Prints a reply and gives the exit status for it.
int printReply(const Options& o, const Reply& r) {
  if (o.json) emit(stdout, r.raw + "\n");
  if (r.kind == LineKind::okReply) {
    const protocol::Value* data = r.msg.find("data");
    if (!o.json) emit(stdout, data != nullptr ? statusLine(*data) : "ok\n");
    return kExitOk;
  }
  const protocol::Value* m = r.msg.find("message");
  std::string message = m != nullptr && m->kind() == protocol::Value::Kind::string ? m->text() : r.raw;
  if (message.starts_with(kUnauthorized)) return unauthorized(o, message);
  return fail(kExitErrorReply, message);
}

// After the status reply that subscribed the connection: every event until the daemon goes away.
int watchEvents(const Options& o, Session& s) {
  WatchPrinter printer;
  for (;;) {
    Session::Next n = s.next(std::nullopt);
    if (n.kind != Session::Next::Kind::line) return lost(o, n, false);
    protocol::Decoded d = protocol::decodeLine(n.line);
    if (d.outcome != protocol::Decoded::Outcome::message || kindOf(d.value) != LineKind::event) continue;
    emit(stdout, o.json ? std::string(n.line) + "\n" : printer.onEvent(d.value, n.line));
  }
}

// The payload of the request, if the command has one. On a bad PAYLOAD-JSON, sets status.
std::optional<Payload> payloadFor(const Options& o, int& status) {
  Payload p;
  if (o.command == Command::start) {
    p.holder = std::make_unique<protocol::Value>(protocol::Value::makeObject());
    p.holder->set("configPath", protocol::Value::makeString(o.configPath));
    if (o.mode) p.holder->set("mode", protocol::Value::makeString(*o.mode));
    p.value = p.holder.get();
  } else if (o.payloadJson) {
    auto parsed = parsePayload(*o.payloadJson);
    if (!parsed.ok()) {
      status = fail(kExitUsage, parsed.error().message());
      return std::nullopt;
    }
    p = std::move(parsed.value());
  }
  return p;
}

}  // namespace

int runCtl(const Options& o) {
  int status = kExitOk;
  std::optional<Payload> payload = payloadFor(o, status);
  if (!payload) return status;
  auto token = readToken(o.tokenFile);
  if (!token.ok()) {
    return fail(kExitUnreachable, "cannot read the token file: " + token.error().message(),
                "check --token-file (or SERVICE_DAEMON_TOKEN_FILE): it must name the token file the daemon "
                "was started with");
  }
  auto session = Session::open(o.network, o.addr);
  if (!session.ok()) {
    return fail(kExitUnreachable, "cannot reach the daemon at " + where(o) + ": " + session.error().message(),
                "check that the daemon is running and listens there (see --connect)");
  }
  Session& s = *session.value();
  std::string line = requestLine(o.cmd, payload->value, token.value(), util::nowSec());
  if (util::Error e = s.send(line); !e.ok()) {
    return fail(kExitUnreachable, "cannot send to the daemon at " + where(o) + ": " + e.message());
  }
  std::optional<Reply> reply = awaitReply(o, s, status);
  if (!reply) return status;
  status = printReply(o, *reply);
  if (o.command != Command::watch || status != kExitOk) return status;
  return watchEvents(o, s);
}

}  // namespace ctl
