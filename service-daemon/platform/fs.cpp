#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fd.h"

namespace platform {

namespace {

// Lexical clean-up of a path: one slash between elements, no "." elements, ".." eating the element before it
// (or dropped at the root), "." for nothing.
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingUps = 0;  // ".." elements that a relative path cannot resolve
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    } else if (!rooted) {
      ++leadingUps;
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < leadingUps; ++k) out += k == 0 ? ".." : "/..";
  for (std::string_view part : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

bool sameFile(const struct stat& st, const FileId& id) {
  return id.valid && S_ISSOCK(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino;
}

}  // namespace

std::string dirOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

void mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  // Walk down from the top; each level that exists already just fails with EEXIST.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    if (dir[i - 1] == '/') continue;
    ::mkdir(dir.substr(0, i).c_str(), 0755);  // best effort
  }
}

void removeStaleSocket(const std::string& path) {
  struct stat st {};
  // Only an earlier daemon's socket goes; a regular file or a directory there is someone's data.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

void setSocketOwnerAndMode(const std::string& path, long long uid, long long gid, const FileId& id) {
  // The directory may belong to a user while the daemon runs as root: whatever that user swaps in at path
  // (a symbolic link, a hard link to another file) must not be changed. So open the entry itself without
  // following a link, check that it is the socket we bound, and change only what that descriptor names.
  Fd f(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !sameFile(st, id)) return;
  if (uid >= 0) {
    auto owner = static_cast<uid_t>(uid);
    auto group = gid >= 0 ? static_cast<gid_t>(gid) : static_cast<gid_t>(-1);
    while (::fchownat(f.get(), "", owner, group, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == EINTR) {
    }
  }
  // fchmod refuses descriptors opened with O_PATH; the descriptor's /proc entry leads to the same inode.
  // Best effort: the file was created 0600 already.
  std::string self = "/proc/self/fd/" + std::to_string(f.get());
  ::chmod(self.c_str(), 0600);
}

void removeSocketIfOurs(const std::string& path, const FileId& id) {
  struct stat st {};
  // A newer daemon may have bound the same path since; its socket stays.
  if (::lstat(path.c_str(), &st) == 0 && sameFile(st, id)) ::unlink(path.c_str());
}

}  // namespace platform
