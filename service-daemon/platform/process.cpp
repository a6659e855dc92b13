#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <unordered_set>

namespace platform {

namespace {

// waitid's id type for a pidfd; glibc's idtype_t does not name it.
constexpr auto kPidfdIdType = static_cast<idtype_t>(3);

// The pidfd calls go through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The name in double quotes, with quotes, backslashes and control bytes escaped, as error texts show it.
std::string quoteName(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

util::Error execError(std::string_view name, std::string_view why) {
  return util::Error::failure("exec: " + quoteName(name) + ": " + std::string(why));
}

// The shortest lexically equivalent path: no repeated slashes, no "." elements, ".." resolved where it can
// be. An empty path gives ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// True when path is a file that is not a directory and that this process may execute.
bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::eaccess(path.c_str(), X_OK) == 0) return true;
  // Where the access check itself is unavailable, fall back on the mode bits.
  if (errno != ENOSYS && errno != EPERM) return false;
  return (st.st_mode & 0111) != 0;
}

// Moves fd to a number above standard error, so the child's descriptor setup cannot overwrite it.
util::Error keepAboveStdio(Fd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return util::sysError("fcntl", "", errno);
  fd.reset(moved);
  return {};
}

util::Error setNonBlocking(const Fd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return util::sysError("fcntl", "", errno);
  return {};
}

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn's two setup objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false;
  bool haveAttr = false;

  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) posix_spawnattr_destroy(&attr);
  }

  // Standard input from /dev/null, the two pipes as output and error, nothing else inherited; empty signal
  // mask and default dispositions (the daemon blocks its termination signals, which a child must not keep).
  int prepare(int outFd, int errFd) {
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    haveActions = true;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return rc;
    haveAttr = true;
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc != 0) return rc;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    return rc;
  }
};

// Kills and reaps a child that was started but cannot be handed out; nobody else reaps it.
void discardChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

util::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::sysError("pipe2", "", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

util::Result<std::string> lookPath(const std::string& name, std::string_view pathList) {
  if (name.find('/') != std::string::npos) return name;
  // An unset or empty PATH lists no directory at all, not the current one.
  std::size_t pos = 0;
  while (!pathList.empty() && pos <= pathList.size()) {
    std::size_t colon = std::min(pathList.find(':', pos), pathList.size());
    std::string_view dir = pathList.substr(pos, colon - pos);
    pos = colon + 1;
    std::string candidate = cleanPath(std::string(dir.empty() ? "." : dir) + "/" + name);
    if (!isExecutable(candidate)) continue;
    if (candidate.front() != '/')
      return execError(name, "cannot run executable found relative to current directory");
    return candidate;
  }
  return execError(name, "executable file not found in $PATH");
}

std::vector<std::string> dedupEnv(const char* const* env) {
  std::vector<std::string_view> all;
  for (; env != nullptr && *env != nullptr; ++env) all.emplace_back(*env);
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    std::string_view kv = *it;
    // A name never starts with "="; a leading one belongs to the name.
    std::size_t eq = kv.find('=', kv.empty() ? 0 : 1);
    if (eq == std::string_view::npos) {
      if (!kv.empty()) out.emplace_back(kv);
      continue;
    }
    if (!seen.insert(kv.substr(0, eq)).second) continue;
    out.emplace_back(kv);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Child::Child(pid_t pid, Fd pidfdIn, Fd outRead, Fd errRead, Fd releasedIn)
    : childPid(pid), pidfd(std::move(pidfdIn)), released(std::move(releasedIn)) {
  outReader.pipe = std::move(outRead);
  errReader.pipe = std::move(errRead);
}

Child::~Child() = default;

util::Result<std::shared_ptr<Child>> Child::launch(const Command& cmd, Pipe out, Pipe err) {
  auto fail = [&](const util::Error& cause) { return cause.wrap("fork/exec " + cmd.path); };
  Fd releasedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!releasedFd) return fail(util::sysError("eventfd", "", errno));
  for (Fd* fd : {&out.write, &err.write}) {
    if (util::Error e = keepAboveStdio(*fd); !e.ok()) return fail(e);
  }
  for (Fd* fd : {&out.read, &err.read}) {
    if (util::Error e = setNonBlocking(*fd); !e.ok()) return fail(e);
  }
  std::vector<char*> argv = cStrings(cmd.argv);
  std::vector<char*> envp = cStrings(cmd.env);

  SpawnSetup setup;
  if (int rc = setup.prepare(out.write.get(), err.write.get()); rc != 0) {
    return util::sysError("fork/exec", cmd.path, rc);
  }
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, cmd.path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
      rc != 0) {
    return util::sysError("fork/exec", cmd.path, rc);
  }
  // Nobody else reaps our children, so the pid cannot have been recycled yet.
  Fd pidfdFd(pidfdOpen(pid));
  if (!pidfdFd) {
    int e = errno;
    discardChild(pid);
    return fail(util::sysError("pidfd_open", "", e));
  }
  return std::shared_ptr<Child>(
      new Child(pid, std::move(pidfdFd), std::move(out.read), std::move(err.read), std::move(releasedFd)));
}

util::Error Child::signal(int sig) {
  if (reaped.load(std::memory_order_acquire)) return {};
  if (pidfdSendSignal(pidfd.get(), sig) != 0) return util::sysError("pidfd_send_signal", "", errno);
  return {};
}

util::Result<int> Child::wait() {
  siginfo_t info{};
  while (::waitid(kPidfdIdType, static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) return util::sysError("wait", "", errno);
  }
  reaped.store(true, std::memory_order_release);
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return info.si_status | 0x80;
    default:
      return info.si_status;
  }
}

util::Result<std::size_t> Child::read(Stream s, char* buf, std::size_t n) {
  Reader& r = reader(s);
  for (;;) {
    if (!r.draining) {
      pollfd fds[2] = {{r.pipe.get(), POLLIN, 0}, {released.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return util::sysError("poll", "", errno);
      }
      // Checked first: a writer that never stops must not keep the reader past the release.
      if ((fds[1].revents & POLLIN) != 0) {
        r.draining = true;
        r.budget = kDrainBytes;
      }
    }
    if (r.draining) {
      if (r.budget == 0) return std::size_t{0};
      n = std::min(n, r.budget);
    }
    ssize_t got = ::read(r.pipe.get(), buf, n);
    if (got >= 0) {
      if (r.draining) r.budget -= static_cast<std::size_t>(got);
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (r.draining) return std::size_t{0};  // the pipe is empty: drained
      continue;
    }
    return util::sysError("read", "", errno);
  }
}

void Child::releaseOutput() {
  std::uint64_t one = 1;
  // Best effort: an eventfd write fails only when its counter would overflow, and it is readable by then.
  while (::write(released.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
