#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace service {

// The log's destination: standard output (1) until openLog makes it the log file. Set before any thread that
// logs exists and only read afterwards; tests point it elsewhere and back.
extern std::atomic<int> logOut;

// Writes "[daemon] " + the formatted message + "\n" to the log in one write, so lines from different threads
// never interleave. A failed write is ignored.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "[daemon] FATAL " + the formatted message + "\n" to standard error and ends the process with status
// 1 at once: nothing else runs.
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line fatalf writes for message: "[daemon] FATAL " + message + "\n".
std::string fatalLine(std::string_view message);

// Writes text to fd, in one write unless the kernel takes less; EINTR retried, failures ignored.
void writeWhole(int fd, std::string_view text);

// Moves path to path + ".old" when it is strictly larger than 5,242,880 bytes. Best effort.
void rotateLogIfHuge(const std::string& path);

// Rotates and opens logFile (append, create 0644, close-on-exec) and makes it the log; stays on standard
// output, silently, when it does not open. Call once, before any other thread logs.
void openLog(const std::string& logFile);

// Ends the process with status: the single way out after start-up. Runs no destructors (other threads may
// still be working).
[[noreturn]] void exitProcess(int status);

}  // namespace service
