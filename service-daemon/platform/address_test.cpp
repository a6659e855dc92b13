/*
 * Table-driven tests of splitting host and port, parsing ports, and resolving addresses, checking
 * exact error texts. The "http" and "localhost" cases depend on the system's services database and
 * resolver.
 */
#include "platform/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Address, SplitsHostAndPort) {
  struct Case {
    const char* input;
    const char* host;
    const char* port;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {":0", "", "0", ""},
      {"localhost:http", "localhost", "http", ""},
      {"[::1]:0", "::1", "0", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"host:", "host", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    util::Result<HostPort> got = splitHostPort(c.input);
    // A non-empty error text means the case must fail with exactly that message.
    if (*c.error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().host, c.host);
    EXPECT_EQ(got.value().port, c.port);
  }
}

TEST(Address, ParsesPorts) {
  struct Case {
    const char* input;
    int want;  // -1: error
    const char* error;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"0", 0, ""},
      {"+443", 443, ""},
      {"65535", 65535, ""},
      {"65536", -1, "address 65536: invalid port"},
      {"99999999999999999999", -1, "address 99999999999999999999: invalid port"},
      {"-1", -1, "address -1: invalid port"},
      {"http", 80, ""},
      {"no-such-service-here", -1, "lookup tcp/no-such-service-here: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    util::Result<std::uint16_t> got = parsePort(c.input);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.want);
  }
}

TEST(Address, ResolvesHosts) {
  struct Case {
    const char* input;
    int family;
    const char* ip;
    bool wildcard;
  };
  const Case cases[] = {
      {"127.0.0.1:81", AF_INET, "127.0.0.1", false},
      {"[::1]:81", AF_INET6, "::1", false},
      {"localhost:81", AF_INET, "127.0.0.1", false},  // the first IPv4 address of a name
      {":81", AF_INET6, "::", true},
      {"0.0.0.0:81", AF_INET6, "::", true},
      {"[::]:81", AF_INET6, "::", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    util::Result<SockAddr> got = resolveTcp(c.input);
    ASSERT_TRUE(got.ok()) << got.error().message();
    const SockAddr& sa = got.value();
    EXPECT_EQ(sa.family(), c.family);
    EXPECT_EQ(sa.wildcard, c.wildcard);
    // Checks the port both as stored in SockAddr and, below, in network order inside the socket
    // address.
    EXPECT_EQ(sa.port, 81);
    // Sized for either family; the address is turned back into text for comparison.
    char text[INET6_ADDRSTRLEN] = {};
    if (sa.family() == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&sa.storage);
      EXPECT_EQ(ntohs(sin->sin_port), 81);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa.storage);
      EXPECT_EQ(ntohs(sin6->sin6_port), 81);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    }
    EXPECT_STREQ(text, c.ip);
  }
}

}  // namespace
}  // namespace platform
