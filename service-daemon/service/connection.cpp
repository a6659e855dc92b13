#include "service/manager.h"

#include <optional>
#include <utility>

#include "platform/line_reader.h"
#include "protocol/json.h"
#include "protocol/verify.h"
#include "service/log.h"
#include "service/timing.h"
#include "util/clock.h"
#include "util/utf8.h"

namespace service {

namespace {

// Runs its action when the scope ends, on every way out.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : fn(std::move(f)) {}
  ~ScopeExit() { fn(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn;
};

// What one received line comes to: keep reading, or end the connection.
enum class LineOutcome { next, finish };

LineOutcome refuse(platform::Conn& conn, const protocol::Verdict& verdict) {
  writeMsg(conn, protocol::errorReply("unauthorized: " + verdict.reason));
  return LineOutcome::finish;
}

// Adds conn to the subscribers with its first verified request. It stays there until it ends, or until a
// failed broadcast drops it and closes it, so adding it again for every request would only take subMu.
[[gnu::hot]] void subscribe(manager& m, const std::shared_ptr<platform::Conn>& conn, bool& subscribed) {
  if (subscribed) return;
  m.addSub(conn);
  subscribed = true;
}

// Any line but a plain request: decoded in full, then verified and dispatched. Kept out of line so that the
// plain path stays small.
[[gnu::noinline]] LineOutcome serveDecoded(manager& m, const std::shared_ptr<platform::Conn>& conn,
                                           std::string_view line, const std::string& token,
                                           bool& subscribed) {
  protocol::Decoded decoded = protocol::decodeLine(line);
  if (decoded.outcome == protocol::Decoded::Outcome::failure) return LineOutcome::next;
  const protocol::Value* request =
      decoded.outcome == protocol::Decoded::Outcome::message ? &decoded.value : nullptr;
  protocol::Verdict verdict = protocol::verifyRequest(request, token, util::nowSec());
  if (!verdict.ok) return refuse(*conn, verdict);
  subscribe(m, conn, subscribed);
  m.handle(conn, std::move(decoded.value));
  return LineOutcome::next;
}

// Trims, decodes and verifies one line; a verified request subscribes conn and is dispatched.
[[gnu::hot]] LineOutcome serveLine(manager& m, const std::shared_ptr<platform::Conn>& conn,
                                   std::string_view raw, const std::string& token, bool& subscribed) {
  std::string_view line = util::trimSpace(raw);
  if (line.empty()) return LineOutcome::next;
  // Nearly every request is a plain one, which is served without building a tree of values: fewer
  // allocations and less memory touched per request.
  if (std::optional<protocol::PlainRequest> plain = protocol::scanPlainRequest(line)) {
    protocol::Verdict verdict = protocol::verifyPlainRequest(*plain, token, util::nowSec());
    if (!verdict.ok) return refuse(*conn, verdict);
    subscribe(m, conn, subscribed);
    m.handle(conn, plain->cmd);
    return LineOutcome::next;
  }
  return serveDecoded(m, conn, line, token, subscribed);
}

}  // namespace

void writeMsg(platform::Conn& conn, const protocol::Msg& msg) { writeLine(conn, protocol::encode(msg)); }

[[gnu::hot]] void writeLine(platform::Conn& conn, std::string_view line) {
  // A failed reply is not our concern here: the handler's reader sees the dead peer.
  (void)conn.writeAll(line, kWriteLimit);
}

// The functions a plain request passes through are marked hot, and the linker packs them together: a
// request then touches a few pages of code rather than a dozen spread over the binary, which is what it
// costs on a CPU that has just switched from another process. Kept out of line to stay in that section.
[[gnu::hot, gnu::noinline]] void manager::serveConn(std::shared_ptr<platform::Conn> conn,
                                                    std::shared_ptr<const std::string> token) {
  connOpened();
  ScopeExit endActions([&] {
    delSub(conn);
    conn->close();
    connClosed();
  });
  platform::Conn* c = conn.get();
  platform::LineReader reader([c](char* buf, std::size_t n) { return c->read(buf, n); }, kConnInitialBytes,
                              kConnMaxBytes);
  bool subscribed = false;
  for (;;) {
    platform::LineReader::Next next = reader.next();
    if (next.kind == platform::LineReader::Next::Kind::end) return;
    if (next.kind == platform::LineReader::Next::Kind::failed) {
      logf("dropping client: %s", next.error.message().c_str());
      return;
    }
    if (serveLine(*this, conn, next.line, *token, subscribed) == LineOutcome::finish) return;
  }
}

}  // namespace service
