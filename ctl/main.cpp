/*
 * Entry point: gathers the runtime directory, token file variable, uid and working directory into
 * ctl::Env, parses the arguments, prints whatever the parser wrote, and then either exits with the
 * parser's status or runs the command.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ctl/args.h"
#include "ctl/run.h"

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string workingDir() {
  std::vector<char> buf(4096);
  // getcwd fails with ERANGE when the buffer is too small, so the size doubles from 4096 until the
  // path fits; any other error gives "".
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

}  // namespace

int main(int argc, char** argv) {
  ctl::Env env;
  env.xdgRuntimeDir = envOr("XDG_RUNTIME_DIR");
  env.tokenFile = envOr("SERVICE_DAEMON_TOKEN_FILE");
  env.uid = ::getuid();
  env.cwd = workingDir();
  ctl::ParseOutcome parsed = ctl::parseCtlArgs(std::vector<std::string>(argv + 1, argv + argc), env);
  // Printed before opts is checked, so parser text appears whether or not a command runs.
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.err.c_str(), stderr);
  if (!parsed.opts) return parsed.exitStatus;
  return ctl::runCtl(*parsed.opts);
}
