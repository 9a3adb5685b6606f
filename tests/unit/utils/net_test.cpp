#include "utils/net.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "async_support.h"
#include "error/errors.h"

namespace vorn::utils {
namespace {

namespace asio = boost::asio;

// One row: the address, then the expected result with no flags, with only the second argument
// true, and with only the third argument true.
struct AddressCase {
  const char* address;
  bool plain;
  bool allow_localhost;
  bool allow_lan;
};

// Expectations checked against Python's ipaddress (3.11, IANA registry of 2024).
const AddressCase kAddressCases[] = {
    {"8.8.8.8", true, true, true},
    {"1.1.1.1", true, true, true},
    {"172.32.0.1", true, true, true},
    {"100.63.255.255", true, true, true},
    {"100.128.0.0", true, true, true},
    {"192.88.98.255", true, true, true},
    {"198.20.0.0", true, true, true},
    {"192.0.0.9", true, true, true},  // globally reachable exceptions inside 192.0.0.0/24
    {"192.0.0.10", true, true, true},
    {"0.0.0.0", false, false, true},
    {"0.1.2.3", false, false, true},
    {"127.0.0.1", false, true, true},
    {"127.255.0.9", false, true, true},
    {"10.0.0.1", false, false, true},
    {"172.16.0.1", false, false, true},
    {"172.31.255.255", false, false, true},
    {"192.168.1.1", false, false, true},
    {"169.254.1.1", false, false, true},
    {"192.0.0.8", false, false, true},
    {"192.0.0.171", false, false, true},
    {"192.0.2.1", false, false, true},
    {"198.18.0.1", false, false, true},
    {"198.19.255.255", false, false, true},
    {"198.51.100.1", false, false, true},
    {"203.0.113.5", false, false, true},
    {"240.0.0.1", false, false, true},
    {"255.255.255.255", false, false, true},
    {"224.0.0.1", false, false, false},
    {"239.255.255.255", false, false, false},
    {"100.64.0.1", false, false, false},
    {"100.127.255.255", false, false, false},
    {"192.88.99.1", false, false, false},
    // Not dotted-quad IPv4 text.
    {"", false, false, false},
    {"1.2.3", false, false, false},
    {"1.2.3.4.5", false, false, false},
    {"1..2.3", false, false, false},
    {"01.2.3.4", false, false, false},
    {"1.2.3.4 ", false, false, false},
    {"256.1.1.1", false, false, false},
    {"1.2.3.1000", false, false, false},
    {"a.b.c.d", false, false, false},
    {"::1", false, false, false},
    {"localhost", false, false, false},
};

TEST(IsValidPublicIpv4, Table) {
  for (const auto& c : kAddressCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_valid_public_ipv4(c.address), c.plain);
    EXPECT_EQ(is_valid_public_ipv4(c.address, true, false), c.allow_localhost);
    EXPECT_EQ(is_valid_public_ipv4(c.address, false, true), c.allow_lan);
  }
  // A string_view of length 8 ending in NUL is rejected, so the check reads the full view rather
  // than stopping at the NUL.
  EXPECT_FALSE(is_valid_public_ipv4(std::string_view("8.8.8.8\0", 8)));
}

TEST(ResolveHost, LocalhostAndLiteralsNeedNoLookup) {
  asio::io_context context;
  EXPECT_EQ(test::run(context, resolve_host("LOCALHOST", 1, "tcp")), "127.0.0.1");
  EXPECT_EQ(test::run(context, resolve_host("LocalHost", 4444, "udp")), "127.0.0.1");
  EXPECT_EQ(test::run(context, resolve_host("10.1.2.3", 80, "tcp")), "10.1.2.3");
  EXPECT_EQ(test::run(context, resolve_host("::1", 80, "udp")), "::1");
}

TEST(ResolveHost, RejectsOtherProtocols) {
  asio::io_context context;
  // "TCP" fails where "tcp" works, so unlike the host name the protocol is matched
  // case-sensitively; the empty string is rejected too.
  for (const char* protocol : {"sctp", "TCP", ""}) {
    try {
      test::run(context, resolve_host("localhost", 1, protocol));
      // Reaching this line means the call did not throw.
      ADD_FAILURE() << protocol << " accepted";
    } catch (const error::ValueError& e) {
      EXPECT_STREQ(e.what(), "invalid protocol");
    }
  }
}

// A real lookup, but only of a name /etc/hosts answers, so nothing leaves the machine.
TEST(ResolveHost, LooksUpNamesThroughTheSystemResolver) {
  std::ifstream nsswitch("/etc/nsswitch.conf");
  std::string line;
  bool files_first = false;
  while (std::getline(nsswitch, line)) {
    // Only lines starting with "hosts:" count; if there are several, the last one decides.
    if (line.rfind("hosts:", 0) != 0) continue;
    std::istringstream sources(line.substr(6));
    std::string first;
    sources >> first;
    // files_first stays false when nsswitch.conf is missing, and then the hosts file is never
    // read.
    files_first = first == "files";
  }
  std::ifstream hosts("/etc/hosts");
  std::string name, address;
  // The loop stops once a name has been found.
  while (files_first && name.empty() && std::getline(hosts, line)) {
    // Anything after '#' is a comment and is dropped before splitting fields.
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string ip, candidate;
    if (!(fields >> ip) || !is_valid_public_ipv4(ip, true) || ip.rfind("127.", 0) != 0) continue;
    while (fields >> candidate)
      if (candidate != "localhost" && name.empty()) {
        name = candidate;
        address = ip;
      }
  }
  if (name.empty()) GTEST_SKIP() << "no loopback name in /etc/hosts looked up before DNS";
  asio::io_context context;
  // Both protocols must return the address listed in /etc/hosts.
  EXPECT_EQ(test::run(context, resolve_host(name, 80, "udp")), address);
  EXPECT_EQ(test::run(context, resolve_host(name, 80, "tcp")), address);
}

}  // namespace
}  // namespace vorn::utils
