/*
 * Turns decoded daemon messages into printable text: it sorts a line by its "type", builds the
 * snapshot status line, and renders log and status events. The helpers each read one member and
 * fall back to "", "?" or false when it is missing or of another kind, so odd input still yields
 * text. WatchPrinter::onEvent builds on eventText and keeps a bounded queue of log lines. It
 * appends that queue under an exit that was neither code 0 nor requested, and empties it at every
 * exit.
 */
#include "ctl/format.h"

namespace ctl {

namespace {

using protocol::Value;

// The string member key, or "" when it is absent or not a string.
std::string stringAt(const Value& msg, std::string_view key) {
  const Value* v = msg.find(key);
  // A present but empty string also gives "", so callers treat "mode":"" and a missing mode alike.
  return v != nullptr && v->kind() == Value::Kind::string ? v->text() : std::string();
}

// The number member key as written, "null" for null, "?" when absent or of another kind.
std::string numberAt(const Value& msg, std::string_view key) {
  const Value* v = msg.find(key);
  if (v == nullptr) return "?";
  // Callers compare this text literally: exitedLine looks for "-1" and failedOnItsOwn for "0", so
  // only those exact spellings match.
  if (v->kind() == Value::Kind::number) return v->text();
  return v->kind() == Value::Kind::null ? "null" : "?";
}

bool trueAt(const Value& msg, std::string_view key) {
  const Value* v = msg.find(key);
  // Only a JSON true counts; a missing member, the string "true" or the number 1 all give false.
  return v != nullptr && v->kind() == Value::Kind::boolean && v->boolean();
}

std::string modePart(const Value& msg) {
  std::string mode = stringAt(msg, "mode");
  // The two leading spaces separate fields: "m1" gives "  mode m1", an empty or absent mode adds
  // nothing.
  return mode.empty() ? std::string() : "  mode " + mode;
}

std::string exitedLine(const Value& event) {
  std::string code = numberAt(event, "code");
  std::string s = "exited  code ";
  // "null" comes only from a JSON null code; an absent code gives "?" and prints "exited  code ?".
  if (code == "null") {
    s += "unknown";
  } else {
    s += code;
    // Example: code -1 with requested true gives "exited  code -1 (ended by a signal)  (stop
    // requested)\n".
    if (code == "-1") s += " (ended by a signal)";
  }
  if (trueAt(event, "requested")) s += "  (stop requested)";
  return s + "\n";
}

// An exit worth explaining: the core failed without being asked to stop.
bool failedOnItsOwn(const Value& event) {
  // An absent code ("?") or a null code also counts as failed unless the stop was requested.
  return numberAt(event, "code") != "0" && !trueAt(event, "requested");
}

}  // namespace

LineKind kindOf(const Value& msg) {
  std::string type = stringAt(msg, "type");
  if (type == "ok") return LineKind::okReply;
  if (type == "error") return LineKind::errorReply;
  // Matching is case-sensitive, so "OK" or a missing type is unknown.
  if (type == "status" || type == "log") return LineKind::event;
  return LineKind::unknown;
}

std::string statusLine(const Value& data) {
  std::string tail =
      "  version " + stringAt(data, "version") + "  protocol " + numberAt(data, "protocol") + "\n";
  // Anything but running:true, a missing member included, prints "stopped" with the same version
  // and protocol tail.
  if (!trueAt(data, "running")) return "stopped" + tail;
  return "running  pid " + numberAt(data, "pid") + modePart(data) + tail;
}

std::optional<std::string> eventText(const Value& event) {
  std::string type = stringAt(event, "type");
  if (type == "log") {
    std::string line = stringAt(event, "line");
    // A line feed is added only when missing, so "x\n" is not doubled and an absent line prints as
    // an empty line.
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
  }
  if (type != "status") return std::nullopt;
  std::string status = stringAt(event, "status");
  if (status == "started") return "started  pid " + numberAt(event, "pid") + modePart(event) + "\n";
  if (status == "exited") return exitedLine(event);
  return std::nullopt;
}

std::string WatchPrinter::onEvent(const Value& event, std::string_view raw) {
  std::optional<std::string> text = eventText(event);
  // An event eventText cannot render is echoed as received.
  if (!text) return std::string(raw) + "\n";
  if (stringAt(event, "type") == "log") {
    recent.push_back(*text);
    if (recent.size() > kRecentLines) recent.pop_front();
    return *text;
  }
  // Started events pass through and leave the queue alone.
  if (stringAt(event, "status") != "exited") return *text;
  std::string out = *text;
  if (failedOnItsOwn(event) && !recent.empty()) {
    out += "last lines the core wrote:\n";
    for (const std::string& line : recent) out += "  | " + line;
  }
  // Cleared after every exit, failed or requested, so the next run's failure shows only its own
  // lines.
  recent.clear();
  return out;
}

}  // namespace ctl
