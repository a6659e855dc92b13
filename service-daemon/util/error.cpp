#include "util/error.h"

#include <cctype>
#include <cstring>

namespace util {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error sysError(std::string_view op, std::string_view object, int err) {
  std::string msg(op);
  if (!object.empty()) {
    msg += ' ';
    msg += object;
  }
  msg += ": ";
  msg += errnoText(err);
  return Error::failure(std::move(msg));
}

}  // namespace util
