#include "service/manager.h"

#include <vector>

#include "service/timing.h"

namespace service {

void manager::addSub(const std::shared_ptr<platform::Conn>& c) {
  util::MutexLock lock(subMu);
  subscribers.try_emplace(c, true);  // looks up before it allocates: most requests come from a subscriber
}

void manager::delSub(const std::shared_ptr<platform::Conn>& c) {
  util::MutexLock lock(subMu);
  subscribers.erase(c);
}

void manager::broadcast(const protocol::Msg& msg) { broadcastLines(protocol::encode(msg)); }

void manager::broadcastLines(std::string_view lines) {
  // Writes happen on a copy, so a slow subscriber never holds subMu.
  std::vector<std::shared_ptr<platform::Conn>> targets;
  {
    util::MutexLock lock(subMu);
    targets.reserve(subscribers.size());
    for (const auto& entry : subscribers) targets.push_back(entry.first);
  }
  for (const auto& c : targets) {
    if (c->writeAll(lines, kWriteLimit).ok()) continue;
    // The peer may hold a truncated line; closing ends its handler, which repeats both steps harmlessly.
    delSub(c);
    c->close();
  }
}

}  // namespace service
