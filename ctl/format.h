#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json.h"

namespace ctl {

// What a line from the daemon is: replies have "type" "ok" or "error", events "status" or "log".
enum class LineKind { okReply, errorReply, event, unknown };
LineKind kindOf(const protocol::Value& msg);

// The status line of a snapshot, with its line feed:
// "running  pid 812  mode m1  version 3.0.1+724b94e  protocol 2" or "stopped  version ...  protocol 2".
std::string statusLine(const protocol::Value& data);

// Human text of one event, with its line feed: a log event is the core's own line; started and exited
// events are short lines. nullopt for an event this client does not know.
std::optional<std::string> eventText(const protocol::Value& event);

// Number of the core's recent lines that watch shows next to a failed exit.
inline constexpr std::size_t kRecentLines = 10;

// Turns the events that watch receives into text. Keeps the core's last lines, so that an exit with a
// non-zero code that the daemon had not asked for is shown together with what the core said last.
class WatchPrinter {
 public:
  // The text to print for one event line; raw is the line as received, printed when the event is unknown.
  std::string onEvent(const protocol::Value& event, std::string_view raw);

 private:
  std::deque<std::string> recent;  // the lines since the last exit, at most kRecentLines
};

}  // namespace ctl
