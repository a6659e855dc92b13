#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "util/error.h"

namespace platform {

// Both ends of a pipe, each close-on-exec from its creation.
struct Pipe {
  Fd read;
  Fd write;
};

// A new pipe; the error reads "pipe2: <system error>".
util::Result<Pipe> makePipe();

// Resolves a program name the way a shell-less launcher does: a name containing "/" is returned unchanged;
// otherwise each entry of pathList (colon-separated, an empty entry meaning the current directory) is tried
// in order, and the first that holds a non-directory file the caller may execute wins. A match through a
// relative entry is refused. The errors:
//   exec: "NAME": executable file not found in $PATH
//   exec: "NAME": cannot run executable found relative to current directory
util::Result<std::string> lookPath(const std::string& name, std::string_view pathList);

// The environment env (a null-terminated array such as `environ`) with only the last entry of each repeated
// name, in the order of those last entries. Entries without "=" are kept as they are.
std::vector<std::string> dedupEnv(const char* const* env);

// What to run: the resolved program path, the argument vector the program sees, and its whole environment.
struct Command {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// A launched child process. Owns the child's pidfd and the read ends of its standard output and error, so
// signals can only ever reach this process (never a recycled pid). Shared by the threads that read the
// streams, the thread that reaps, and whoever stops it; the last owner closes the descriptors.
class Child {
 public:
  enum class Stream { out, err };

  // Starts cmd with /dev/null as standard input, out.write and err.write as standard output and error, an
  // empty signal mask, default dispositions for every signal, and no other descriptor. The child stays in the
  // daemon's process group and session. The write ends are closed in the daemon once the child has them.
  // A failure reads "fork/exec PATH: <system error>".
  static util::Result<std::shared_ptr<Child>> launch(const Command& cmd, Pipe out, Pipe err);

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return childPid; }

  // Sends sig through the pidfd. Once the child has been reaped nothing is sent and success is returned.
  util::Error signal(int sig);

  // Blocks until the child ends and reaps it. Returns its status in waitpid form (WIFEXITED and friends
  // apply). Call from one thread only. EINTR retried.
  util::Result<int> wait();

  // Reads from one stream; one thread per stream. Blocks until bytes arrive (returns their count), the stream
  // ends (returns 0), or the output is released: from then on only what is already in the pipe is returned,
  // without blocking and at most kDrainBytes in all, and then 0. The descriptor is never closed under a
  // blocked reader.
  util::Result<std::size_t> read(Stream s, char* buf, std::size_t n);

  // Makes every reader drain what is already in its pipe and end, even when another process still holds the
  // write end. Any number of calls.
  void releaseOutput();

  static constexpr std::size_t kDrainBytes = 1048576;

 private:
  Child(pid_t pid, Fd pidfd, Fd outRead, Fd errRead, Fd released);

  struct Reader {
    Fd pipe;
    bool draining = false;  // touched only by the stream's reading thread
    std::size_t budget = 0;
  };
  Reader& reader(Stream s) { return s == Stream::out ? outReader : errReader; }

  pid_t childPid;
  Fd pidfd;
  Reader outReader;
  Reader errReader;
  Fd released;  // an eventfd, readable once the output is released
  std::atomic<bool> reaped{false};
};

}  // namespace platform
