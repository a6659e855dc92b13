// fakecore: a stand-in for the proxy core, for tests and demos. Called as the daemon calls the core:
//
//   fakecore run --disable-color -c CONFIG
//
// CONFIG holds one directive per line; every other line (a JSON configuration, say) is ignored. With no
// directive at all the core prints two start-up lines on standard error and runs until SIGTERM, so any
// configuration file serves for a demo. Directives run in file order, except `sigterm`, which takes effect
// before anything is written:
//
//   print out|err TEXT   write TEXT and a newline to standard output or standard error
//   write out|err TEXT   write TEXT alone, no newline
//   fill out|err N       write N bytes "x", no newline
//   flood out|err        write numbered lines as fast as it can, until it is killed
//   sleep MS             pause for MS milliseconds
//   sigterm ignore       ignore SIGTERM
//   sigterm exit0        on SIGTERM, print "fakecore: got SIGTERM" to standard error and exit 0
//   grandchild PIDFILE   fork a process that keeps both output streams open for 60 s; its pid goes to PIDFILE
//   report PATH          write to PATH (atomically, through PATH.tmp) one fact per line: "arg X" for each
//                        argument, "stdin devnull" or "stdin other", "fd N" for each open descriptor, the
//                        "SigBlk:" and "SigIgn:" lines of /proc/self/status, "pid N", "ppid N", "pgid N",
//                        "sid N", and "env NAME=VALUE" for each environment entry
//   exit CODE            exit at once with CODE
//
// After the last directive the core waits for signals. TEXT may carry the escapes \n \r \t \\ and \xHH.
// Writes go straight to the descriptors, unbuffered.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Directive {
  std::string name;
  std::string arg1;
  std::string rest;  // everything after the first argument, for TEXT
};

void writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);  // the reader has gone
    }
    data += done;
    n -= static_cast<std::size_t>(done);
  }
}

void writeAll(int fd, const std::string& s) { writeAll(fd, s.data(), s.size()); }

int streamFd(const std::string& name) { return name == "err" ? 2 : 1; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<Directive> parse(const std::string& content) {
  static const char* const known[] = {"print",   "write",      "fill",   "flood", "sleep",
                                      "sigterm", "grandchild", "report", "exit"};
  std::vector<Directive> out;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    Directive d;
    std::size_t sp = line.find(' ');
    d.name = line.substr(0, sp);
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || d.name == k;
    if (!isKnown) continue;
    if (sp != std::string::npos) {
      std::string args = line.substr(sp + 1);
      std::size_t sp2 = args.find(' ');
      d.arg1 = args.substr(0, sp2);
      if (sp2 != std::string::npos) d.rest = args.substr(sp2 + 1);
    }
    out.push_back(d);
  }
  return out;
}

void onTermExit0(int) {
  static const char msg[] = "fakecore: got SIGTERM\n";
  (void)!::write(2, msg, sizeof msg - 1);
  ::_exit(0);
}

std::string statusLine(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return key + " ?";
}

std::string report(char** argv) {
  std::string out;
  for (char** a = argv; *a != nullptr; ++a) out += std::string("arg ") + *a + "\n";
  struct stat in;
  struct stat null;
  bool devnull = ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && in.st_dev == null.st_dev &&
                 in.st_ino == null.st_ino;
  out += devnull ? "stdin devnull\n" : "stdin other\n";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(dir)) continue;
      out += std::string("fd ") + e->d_name + "\n";
    }
    ::closedir(dir);
  }
  out += statusLine("SigBlk:") + "\n" + statusLine("SigIgn:") + "\n";
  out += "pid " + std::to_string(::getpid()) + "\nppid " + std::to_string(::getppid()) + "\n";
  out += "pgid " + std::to_string(::getpgrp()) + "\nsid " + std::to_string(::getsid(0)) + "\n";
  for (char** e = environ; *e != nullptr; ++e) out += std::string("env ") + *e + "\n";
  return out;
}

void writeReport(const std::string& path, char** argv) {
  std::string text = report(argv);
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

void flood(int fd) {
  std::string chunk;
  for (unsigned long long i = 0;; ++i) {
    chunk += "fakecore: flood line " + std::to_string(i) + "\n";
    if (chunk.size() >= 65536) {
      writeAll(fd, chunk);
      chunk.clear();
    }
  }
}

void grandchild(const std::string& pidFile) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::sleep(60);
    ::_exit(0);
  }
  std::ofstream(pidFile) << pid << "\n";
}

void run(const Directive& d, char** argv) {
  if (d.name == "print") {
    writeAll(streamFd(d.arg1), unescape(d.rest) + "\n");
  } else if (d.name == "write") {
    writeAll(streamFd(d.arg1), unescape(d.rest));
  } else if (d.name == "fill") {
    writeAll(streamFd(d.arg1), std::string(std::strtoull(d.rest.c_str(), nullptr, 10), 'x'));
  } else if (d.name == "flood") {
    flood(streamFd(d.arg1));
  } else if (d.name == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(d.arg1.c_str())));
  } else if (d.name == "grandchild") {
    grandchild(d.arg1);
  } else if (d.name == "report") {
    writeReport(d.arg1, argv);
  } else if (d.name == "exit") {
    std::_Exit(std::atoi(d.arg1.c_str()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "run") != 0 || std::strcmp(argv[2], "--disable-color") != 0 ||
      std::strcmp(argv[3], "-c") != 0) {
    std::fprintf(stderr, "usage: fakecore run --disable-color -c CONFIG\n");
    return 2;
  }
  std::string content;
  {
    // Closed before any directive runs, so a report lists only inherited descriptors.
    std::ifstream in(argv[4], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fakecore: read %s: %s\n", argv[4], std::strerror(errno));
      return 1;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<Directive> directives = parse(content);

  for (const Directive& d : directives) {
    if (d.name != "sigterm") continue;
    if (d.arg1 == "ignore") ::signal(SIGTERM, SIG_IGN);
    if (d.arg1 == "exit0") ::signal(SIGTERM, onTermExit0);
  }
  if (directives.empty()) {
    writeAll(2, std::string("fakecore: loaded configuration ") + argv[4] + "\n");
    writeAll(2, "fakecore: running until SIGTERM\n");
  }
  for (const Directive& d : directives) run(d, argv);
  for (;;) ::pause();
}
