/*
 * Client side of the daemon connection: it reads the token file, turns a command-line payload into
 * a JSON value, builds signed request lines, and provides a Session that sends lines and reads
 * replies. Session wraps the connection in a LineReader whose read callback is readSome. next sets
 * a deadline that readSome enforces with poll before each read. A timedOut flag lets next tell a
 * timeout apart from other read failures. The deadline must be set before reader.next runs,
 * because the callback reads it.
 */
#include "ctl/session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd.h"
#include "protocol/canonical.h"
#include "protocol/hmac.h"
#include "protocol/verify.h"
#include "util/utf8.h"

namespace ctl {

namespace {

constexpr std::size_t kInitialLineBytes = 64 * 1024;

}  // namespace

util::Result<std::string> readToken(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return util::sysError("open", path, errno);
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried instead of reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::sysError("read", path, errno);
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return std::string(util::trimSpace(content));
}

util::Result<Payload> parsePayload(std::string_view json) {
  // The decoder reads one value and ignores what follows it, so the text goes between two members of a
  // wrapper object: stray text after the value leaves the second member unread, and two values make two
  // array elements.
  std::string wrapped = "{\"p\":[";
  wrapped += json;
  // The member-count check below also rejects text that closes the array early and adds members of
  // its own, such as 1],"end":0,"x":[1.
  wrapped += "],\"end\":0}";
  protocol::Decoded d = protocol::decodeLine(wrapped);
  const protocol::Value* items = d.value.find("p");
  if (d.outcome != protocol::Decoded::Outcome::message || d.value.find("end") == nullptr ||
      d.value.members().size() != 2 || items == nullptr || items->items().size() != 1) {
    return util::Error::failure("invalid PAYLOAD-JSON (want one JSON value, such as {\"key\":\"value\"}): " +
                                std::string(json));
  }
  Payload p;
  p.holder = std::make_unique<protocol::Value>(std::move(d.value));
  // value points into the heap object that holder owns, so moving the Payload keeps the pointer
  // valid.
  p.value = &p.holder->find("p")->items().front();
  return p;
}

std::string requestLine(std::string_view cmd, const protocol::Value* payload, std::string_view token,
                        std::int64_t ts) {
  // The same Value objects are signed and written out, so the numbers the daemon reads match the
  // ones signed, character for character.
  protocol::Value v = protocol::Value::makeNumber(std::to_string(protocol::kProtocolVersion));
  protocol::Value t = protocol::Value::makeNumber(std::to_string(ts));
  protocol::Value c = protocol::Value::makeString(std::string(cmd));
  std::string sig = protocol::computeSig(protocol::signingString(&v, &t, &c, payload), token);
  std::string line = "{\"cmd\":" + protocol::jsQuote(cmd);
  // Without a payload no member is written, and signingString receives the same null pointer.
  if (payload != nullptr) line += ",\"payload\":" + protocol::stableStringify(*payload);
  line += ",\"sig\":\"" + sig + "\",\"ts\":" + t.text() + ",\"v\":" + v.text() + "}\n";
  return line;
}

Session::Session(std::shared_ptr<platform::Conn> c)
    : conn(std::move(c)),
      reader([this](char* buf, std::size_t n) { return readSome(buf, n); }, kInitialLineBytes,
             kMaxLineBytes) {}

util::Result<std::unique_ptr<Session>> Session::open(const std::string& network, const std::string& addr) {
  auto c = platform::dial(network, addr);
  if (!c.ok()) return c.error();
  // Built with new because the constructor is private.
  return std::unique_ptr<Session>(new Session(std::move(c.value())));
}

util::Error Session::send(std::string_view line) { return conn->writeAll(line, kWriteLimit); }

Session::Next Session::next(std::optional<std::chrono::milliseconds> limit) {
  // Reset on every call, so a nullopt limit waits with no bound even after an earlier timed call.
  deadline.reset();
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  platform::LineReader::Next n = reader.next();
  Next out;
  switch (n.kind) {
    case platform::LineReader::Next::Kind::line:
      out.kind = Next::Kind::line;
      out.line = n.line;
      break;
    case platform::LineReader::Next::Kind::end:
      out.kind = Next::Kind::end;
      break;
    case platform::LineReader::Next::Kind::failed:
      // readSome sets timedOut before returning its failure, which is how a deadline failure is
      // told apart here.
      out.kind = timedOut ? Next::Kind::timeout : Next::Kind::failed;
      out.error = n.error;
      break;
  }
  return out;
}

util::Result<std::size_t> Session::readSome(char* buf, std::size_t n) {
  while (deadline) {
    // Rounding up makes a remainder under a millisecond poll for 1 ms instead of 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      return util::Error::failure("timed out");
    }
    pollfd p{conn->fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // After an interrupted poll the remaining time is computed again.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return util::sysError("poll", "", errno);
    // rc == 0 means poll ran out; the loop then finds no time left and reports the timeout.
    if (rc > 0) break;
  }
  // Without a deadline the read blocks directly.
  return conn->read(buf, n);
}

}  // namespace ctl
