/*
 * Turns "host:port" text into TCP socket addresses. splitHostPort separates host from port under
 * bracket rules, and parsePort reads a number or a service name. resolveTcp joins the two: an
 * empty or unspecified host becomes the IPv6 any-address, parseLiteral builds other literals
 * directly, and lookupHost sends names through getaddrinfo. Failures come back as util::Error
 * values with fixed text forms.
 */
#include "platform/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

namespace {

util::Error addrError(std::string_view addr, std::string_view why) {
  return util::Error::failure("address " + std::string(addr) + ": " + std::string(why));
}

// Used on gai_strerror text, so resolver messages match the lowercase style of the other errors.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes the address in host order and stores both the address and the port in network order.
SockAddr ipv4(std::uint16_t port, in_addr_t hostOrder) {
  SockAddr out;
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  sin->sin_addr.s_addr = htonl(hostOrder);
  out.len = sizeof(sockaddr_in);
  out.port = port;
  return out;
}

// An IPv4 or IPv6 literal; false when host is neither.
bool parseLiteral(const std::string& host, std::uint16_t port, SockAddr& out) {
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    out = ipv4(port, ntohl(a4.s_addr));
    out.wildcard = a4.s_addr == htonl(INADDR_ANY);
    return true;
  }
  std::string bare = host;
  std::string zone;
  // The "%zone" suffix is split off first, because inet_pton does not accept it.
  if (auto pct = host.find('%'); pct != std::string::npos) {
    bare = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, bare.c_str(), &a6) != 1) return false;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_addr = a6;
  if (!zone.empty()) {
    unsigned index = if_nametoindex(zone.c_str());
    // An interface name is tried first, then a number; text that is neither gives scope 0. "%3"
    // with no interface named "3" gives scope 3.
    if (index == 0) index = static_cast<unsigned>(std::strtoul(zone.c_str(), nullptr, 10));
    sin6->sin6_scope_id = index;
  }
  out.len = sizeof(sockaddr_in6);
  out.port = port;
  out.wildcard = IN6_IS_ADDR_UNSPECIFIED(&a6);
  return true;
}

std::string gaiText(int rc) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) return "no such host";
  if (rc == EAI_SYSTEM) return util::errnoText(errno);
  return lower(gai_strerror(rc));
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

util::Result<SockAddr> lookupHost(const std::string& host, std::uint16_t port) {
  // AF_UNSPEC asks for both families. No service is passed, so the port is patched in after the
  // copy.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int rc;
  do {
    rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  } while (rc == EAI_SYSTEM && errno == EINTR);
  if (rc != 0) return util::Error::failure("lookup " + host + ": " + gaiText(rc));
  // Frees the list on every return path.
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = raw; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (pick == nullptr && ai->ai_family == AF_INET6) pick = ai;
  }
  if (pick == nullptr) return util::Error::failure("lookup " + host + ": no suitable address found");
  SockAddr out;
  // Copies only ai_addrlen bytes, which fit in sockaddr_storage.
  std::memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  out.port = port;
  if (pick->ai_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(port);
  }
  return out;
}

}  // namespace

util::Result<HostPort> splitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // Non-empty from here on, since an empty text has no colon, so hostport[0] below is in range.
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, kMissingPort);
  HostPort out;
  std::size_t hostFrom = 0;  // no '[' may follow this
  std::size_t hostTo = 0;    // no ']' may follow this
  if (hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (close + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    // The ']' must be followed directly by the last colon. "[::1]:80:90" has ':' after ']' but the
    // last colon later, giving too many colons; "[::1]x:80" gives a missing port.
    if (close + 1 != colon) {
      return addrError(hostport, hostport[close + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.host = std::string(hostport.substr(1, close - 1));
    hostFrom = 1;
    hostTo = close + 1;
  } else {
    out.host = std::string(hostport.substr(0, colon));
    // Without brackets, a host with a colon is refused, e.g. "::1:80".
    if (out.host.find(':') != std::string::npos) return addrError(hostport, kTooManyColons);
  }
  // In bracket form, the search skips the opening '[' and the closing ']', so only stray brackets
  // fail.
  if (hostport.find('[', hostFrom) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', hostTo) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  // The port may be empty, e.g. "host:".
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

util::Result<std::uint16_t> parsePort(std::string_view port) {
  if (port.empty()) return std::uint16_t{0};
  std::string_view digits = port;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty();
  unsigned long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    // Accumulation stops once the value passes 0xFFFF, so long digit strings cannot overflow.
    // "99999999999999999999" freezes at 99999 and is refused below.
    if (value <= 0xFFFF) value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (numeric) {
    // "-0" is accepted as 0, while "-1" and "65536" are refused. A lone sign has no digits and
    // goes to the service lookup instead.
    if (value > 0xFFFF || (negative && value != 0)) return addrError(port, "invalid port");
    return static_cast<std::uint16_t>(value);
  }
  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  // The reentrant lookup writes into this caller-owned buffer.
  char scratch[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return util::Error::failure("lookup tcp/" + name + ": unknown port");
  }
  // s_port holds the port in network order inside an int.
  return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

util::Result<SockAddr> resolveTcp(std::string_view addr) {
  util::Result<HostPort> hp = splitHostPort(addr);
  if (!hp.ok()) return hp.error();
  util::Result<std::uint16_t> port = parsePort(hp.value().port);
  if (!port.ok()) return port.error();
  const std::string& host = hp.value().host;
  SockAddr out;
  if (host.empty() || (parseLiteral(host, port.value(), out) && out.wildcard)) {
    out = SockAddr{};
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port.value());
    sin6->sin6_addr = in6addr_any;
    out.len = sizeof(sockaddr_in6);
    out.port = port.value();
    out.wildcard = true;
    return out;
  }
  // A non-zero len means a literal that was not a wildcard; otherwise the host is a name to look
  // up.
  if (out.len != 0) return out;
  return lookupHost(host, port.value());
}

SockAddr ipv4Any(std::uint16_t port) { return ipv4(port, INADDR_ANY); }

SockAddr ipv4Loopback(std::uint16_t port) { return ipv4(port, INADDR_LOOPBACK); }

}  // namespace platform
