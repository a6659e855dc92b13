#include "service/dispatch.h"

#include <string>
#include <string_view>
#include <utility>

#include "service/manager.h"

namespace service {

namespace {

constexpr std::size_t kKeptReplyBytes = 4096;

// The member key of payload if it is a string, else "" (also when payload is null).
std::string payloadString(const protocol::Value* payload, std::string_view key) {
  const protocol::Value* v = payload != nullptr ? payload->find(key) : nullptr;
  return v != nullptr && v->kind() == protocol::Value::Kind::string ? v->text() : std::string();
}

std::string errorLine(std::string message) { return protocol::encode(protocol::errorReply(std::move(message))); }

std::string startReply(manager& m, const protocol::Value* payload) {
  util::Error err = m.start(payloadString(payload, "configPath"), payloadString(payload, "mode"));
  if (!err.ok()) return errorLine(err.message());
  return m.statusReplyLine();
}

std::string stopReply(manager& m) {
  (void)m.stop();  // always succeeds
  return m.statusReplyLine();
}

// The reply line for every command name, known or not. Names match byte for byte.
[[gnu::hot]] std::string reply(manager& m, std::string_view name, const protocol::Value* payload) {
  if (name == "ping" || name == "status") return m.statusReplyLine();
  if (name == "start") return startReply(m, payload);
  if (name == "stop") return stopReply(m);
  if (name == "setProxy") return errorLine(setMacProxy(payload).message());
  return errorLine("unknown command: " + std::string(name));
}

}  // namespace

util::Error setMacProxy(const protocol::Value* /*payload*/) {
  return util::Error::failure("setProxy is macOS-only");
}

void manager::handle(const std::shared_ptr<platform::Conn>& conn, protocol::Value request) {
  const protocol::Value* cmd = request.find("cmd");
  std::string_view name =
      cmd != nullptr && cmd->kind() == protocol::Value::Kind::string ? std::string_view(cmd->text()) : "";
  const protocol::Value* payload = request.find("payload");
  if (payload != nullptr && payload->kind() != protocol::Value::Kind::object) payload = nullptr;
  std::string line = reply(*this, name, payload);
  // The reply goes out last: once it is sent the client runs again, and whatever this thread still had to
  // do before blocking in its next read (freeing the request) would only stand in its way on this CPU.
  request = protocol::Value();
  writeLine(*conn, line);
}

[[gnu::hot]] void manager::handle(const std::shared_ptr<platform::Conn>& conn, std::string_view cmd) {
  if (cmd == "ping" || cmd == "status") {
    // The most frequent requests: answered from a buffer the thread keeps, without an allocation. A buffer
    // grown by an unusually long mode is let go.
    thread_local std::string line;
    line.clear();
    appendStatusReplyLine(line);
    writeLine(*conn, line);
    if (line.capacity() > kKeptReplyBytes) std::string().swap(line);
    return;
  }
  writeLine(*conn, reply(*this, cmd, nullptr));
}

}  // namespace service
