#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" at its last colon; an IPv6 host comes in square brackets ("[::1]:80"), which are
// removed. Errors read "address <hostport>: <why>", e.g. "address 127.0.0.1: missing port in address".
util::Result<HostPort> splitHostPort(std::string_view hostport);

// A port as written: empty for 0, a decimal number (0..65535), or a TCP service name from the system's
// services database. Errors: "address <port>: invalid port", "lookup tcp/<name>: unknown port".
util::Result<std::uint16_t> parsePort(std::string_view port);

// A resolved TCP endpoint, ready for bind or connect.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  std::uint16_t port = 0;
  bool wildcard = false;  // the host was empty or an unspecified address: all local addresses

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// Resolves a TCP host:port. A literal IPv4 or IPv6 address (with an optional "%zone") is taken as it is; a
// name goes through the system's resolver, whose first IPv4 address wins, else its first address. An empty
// or unspecified host gives the IPv6 any-address with wildcard set; the caller falls back to ipv4Any where
// IPv6 is missing. A failed lookup reads "lookup <host>: <why>". Blocks while the resolver works.
util::Result<SockAddr> resolveTcp(std::string_view addr);

// 0.0.0.0 or 127.0.0.1 with the given port.
SockAddr ipv4Any(std::uint16_t port);
SockAddr ipv4Loopback(std::uint16_t port);

}  // namespace platform
