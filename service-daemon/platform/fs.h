#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/socket.h"
#include "util/error.h"

namespace platform {

// The directory part of a path, cleaned: repeated and trailing slashes and "." elements removed, ".."
// resolved lexically; "." when the path has no slash.
std::string dirOf(std::string_view path);

// Creates dir and its missing parents with mode 0755 (before the umask). Best effort: failures ignored.
void mkdirAll(const std::string& dir);

// Removes what is at path only when it is a socket (an earlier daemon's). Anything else stays. Best effort.
void removeStaleSocket(const std::string& path);

// Only while the entry at path is still the socket `id` (same device and inode; a symbolic link is not
// followed): gives it to uid:gid when uid >= 0 (gid < 0 leaves the group), EINTR retried, and sets mode 0600.
// Both act on the checked file itself, so nothing swapped in at path is touched. Best effort, failures
// ignored.
void setSocketOwnerAndMode(const std::string& path, long long uid, long long gid, const FileId& id);

// Removes path only while it is still the socket file `id`. Best effort.
void removeSocketIfOurs(const std::string& path, const FileId& id);

}  // namespace platform
