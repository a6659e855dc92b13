#include "service/dispatch.h"

#include <string>
#include <string_view>

#include "service/manager.h"

namespace service {

namespace {

// The member key of payload if it is a string, else "" (also when payload is null).
std::string payloadString(const protocol::Value* payload, std::string_view key) {
  const protocol::Value* v = payload != nullptr ? payload->find(key) : nullptr;
  return v != nullptr && v->kind() == protocol::Value::Kind::string ? v->text() : std::string();
}

protocol::Msg statusReply(manager& m) { return protocol::okReply(m.statusData()); }

protocol::Msg startReply(manager& m, const protocol::Value* payload) {
  util::Error err = m.start(payloadString(payload, "configPath"), payloadString(payload, "mode"));
  if (!err.ok()) return protocol::errorReply(err.message());
  return statusReply(m);
}

protocol::Msg stopReply(manager& m) {
  (void)m.stop();  // always succeeds
  return statusReply(m);
}

// One reply for every command name, known or not. Names match byte for byte.
protocol::Msg reply(manager& m, const std::string& name, const protocol::Value* payload) {
  if (name == "ping" || name == "status") return statusReply(m);
  if (name == "start") return startReply(m, payload);
  if (name == "stop") return stopReply(m);
  if (name == "setProxy") return protocol::errorReply(setMacProxy(payload).message());
  return protocol::errorReply("unknown command: " + name);
}

}  // namespace

util::Error setMacProxy(const protocol::Value* /*payload*/) {
  return util::Error::failure("setProxy is macOS-only");
}

void manager::handle(const std::shared_ptr<platform::Conn>& conn, const protocol::Value& request) {
  const protocol::Value* cmd = request.find("cmd");
  std::string name =
      cmd != nullptr && cmd->kind() == protocol::Value::Kind::string ? cmd->text() : std::string();
  const protocol::Value* payload = request.find("payload");
  if (payload != nullptr && payload->kind() != protocol::Value::Kind::object) payload = nullptr;
  writeMsg(*conn, reply(*this, name, payload));
}

}  // namespace service
