#include "companion/cspconnectioninfo/ip_address.h"

#include <gtest/gtest.h>

#include "companion/cspconnectioninfo/endpoint.h"
#include "testkit/named_values.h"

namespace cspconnectioninfo {
namespace {

IPAddress Addr(std::string_view text) { return ParseIPAddress(text).value(); }

TEST(IPAddressTest, CanonicalIPv6TextMatchesPython) {
  auto v = testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                    "/companion/cspconnectioninfo/testdata/ipv6_text.txt");
  ASSERT_GT(v.size(), 250u);
  for (const auto& [exploded, canonical] : v) {
    auto a = ParseIPAddress(exploded);
    ASSERT_TRUE(a) << exploded;
    EXPECT_EQ(FormatIPAddress(*a), canonical) << exploded;
    // The canonical text is a literal exactly when it is not IPv4-mapped.
    EXPECT_EQ(validIPLiteral(canonical), !a->IsIPv4Mapped()) << canonical;
    if (exploded != canonical) {
      EXPECT_FALSE(validIPLiteral(exploded)) << exploded;
    }
  }
}

TEST(IPAddressTest, Literals) {
  for (std::string_view ok : {"192.0.2.1", "0.0.0.0", "255.255.255.255", "2001:db8::1", "::1",
                              "::", "2001:db8::ab:0:0:1"})
    EXPECT_TRUE(validIPLiteral(ok)) << ok;
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", "2001:DB8::1", "2001:db8::0001", "2001:0db8::1", "010.0.0.1", "1.2.3.04",
           "::ffff:1.2.3.4", "::ffff:102:304", "::1.2.3.4", "fe80::1%eth0", "2001:db8:0:0:1::1",
           "[::1]", " ::1", "1.2.3.4 ", "1.2.3", "256.1.1.1", "1.2.3.4%x", "2001:db8::1:0:0:0"})
    EXPECT_FALSE(validIPLiteral(bad)) << bad;
}

TEST(IPAddressTest, Zones) {
  auto a = ParseIPAddress("fe80::1%eth0");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->zone, "eth0");
  EXPECT_EQ(FormatIPAddress(*a), "fe80::1");
  EXPECT_FALSE(ParseIPAddress("fe80::1%"));
  EXPECT_FALSE(ParseIPAddress("192.0.2.1%eth0"));
  // inet_pton would stop at an embedded zero byte.
  EXPECT_FALSE(ParseIPAddress(std::string_view("192.0.2.1\0x", 11)));
}

TEST(IPAddressTest, PublicGlobalAddress) {
  struct Case {
    std::string_view address;
    bool is;
  };
  for (const auto& [address, is] : std::initializer_list<Case>{
           {"8.8.8.8", true},       {"1.1.1.1", true},       {"100.64.1.1", false},
           {"192.168.1.1", false},  {"10.1.2.3", false},     {"172.31.0.1", false},
           {"172.32.0.1", true},    {"127.0.0.1", false},    {"169.254.1.1", false},
           {"224.0.0.1", false},    {"240.0.0.1", false},    {"255.255.255.255", false},
           {"0.0.0.0", false},      {"192.0.2.5", false},    {"198.18.0.1", false},
           {"198.51.100.1", false}, {"203.0.113.9", false},  {"192.88.99.1", false},
           {"192.0.0.1", false},    {"2001:db8::1", false},  {"2a00:1450::1", true},
           {"2001:c00::1", true},   {"2001:dff::1", true},   {"2002::1", false},
           {"fd00::1", false},      {"fe80::1", false},      {"ff02::1", false},
           {"::1", false},          {"::", false},           {"::ffff:8.8.8.8", false},
           {"2003:3fff::1", true},  {"2003:4000::1", false}, {"2c0f:ffff::1", true},
           {"3000::1", false},      {"2610:1ff::1", true},   {"2610:200::1", false}})
    EXPECT_EQ(publicGlobalAddress(Addr(address)), is) << address;
  EXPECT_FALSE(publicGlobalAddress(IPAddress{}));
}

TEST(DNSNameTest, ALabels) {
  for (std::string_view ok : std::initializer_list<std::string_view>{
           "registry.example", "a", "xn--bcher-kva.example", "r3---sn-abc.example",
           "ab--cd.example", "1.2.3.example",
           std::string_view("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk")})
    EXPECT_TRUE(validDNSALabel(ok)) << ok;
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_TRUE(validDNSALabel(name253));
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", "Registry.example", "registry.example.", "-a.example", "a-.example", "a..b", ".a",
           "a_b.example", "a b", "bücher.example", "xn--zzzzzzzzz-", "xn--bcher-kva9.example",
           "xn--a.example"})
    EXPECT_FALSE(validDNSALabel(bad)) << bad;
  EXPECT_FALSE(validDNSALabel(std::string(64, 'a') + ".example"));
  EXPECT_FALSE(validDNSALabel(name253 + "b"));
}

}  // namespace
}  // namespace cspconnectioninfo
