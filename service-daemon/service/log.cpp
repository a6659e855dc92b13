#include "service/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/fd.h"

namespace service {

std::atomic<int> logOut{STDOUT_FILENO};

namespace {

// A log file larger than this is moved aside at start-up; one of exactly this size is kept.
constexpr off_t kRotateAboveBytes = 5 * 1024 * 1024;

// The opened log file. Never closed while the process runs: logf may be writing to it from any thread.
platform::Fd& openedFile() {
  static platform::Fd* file = new platform::Fd;  // never destroyed, like the log itself
  return *file;
}

std::string vformat(const char* format, va_list ap) {
  char small[256];
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, format, ap);
  if (n < 0) {
    va_end(again);
    return {};
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(again);
    return std::string(small, static_cast<std::size_t>(n));
  }
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, again);
  va_end(again);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

void writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void logf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string message = vformat(format, ap);
  va_end(ap);
  writeWhole(logOut.load(std::memory_order_relaxed), "[daemon] " + message + "\n");
}

std::string fatalLine(std::string_view message) { return "[daemon] FATAL " + std::string(message) + "\n"; }

void fatalf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string message = vformat(format, ap);
  va_end(ap);
  writeWhole(STDERR_FILENO, fatalLine(message));
  exitProcess(1);
}

void rotateLogIfHuge(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kRotateAboveBytes) return;
  const std::string old = path + ".old";
  // Both steps are best effort; the rename is tried even when there was nothing to remove.
  ::unlink(old.c_str());
  ::rename(path.c_str(), old.c_str());
}

void openLog(const std::string& logFile) {
  if (logFile.empty()) return;
  rotateLogIfHuge(logFile);
  int fd = -1;
  do {
    fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;  // the log stays on standard output, without a word
  logOut.store(fd, std::memory_order_relaxed);
  openedFile() = platform::Fd(fd);
}

void exitProcess(int status) {
  // Every log line went out in its own write, so nothing is buffered.
  std::_Exit(status);
}

}  // namespace service
