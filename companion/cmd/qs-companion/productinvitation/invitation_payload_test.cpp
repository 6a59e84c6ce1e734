#include "companion/cmd/qs-companion/productinvitation/invitation_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "testkit/peer_process.h"

namespace productinvitation {
namespace {

using cspwormhole::Time;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1798390000000000000;

TEST(NewCompanionInvitationAt, CapsTheExpiryAtFiveMinutesInUTC) {
  const Time now = Time::FromUnixNanos(kNow, 3600);
  const std::string password(48, 'b');
  auto capped = newCompanionInvitationAt("123456789", "192.0.2.7:47641", base::AsBytes(password),
                                         "relay_password_private", now.Add(10min), now);
  ASSERT_TRUE(capped) << capped.error().Message();
  EXPECT_EQ(capped->ExpiresAt, now.Add(5min));
  EXPECT_EQ(capped->ExpiresAt.OffsetSeconds(), 0);
  EXPECT_EQ(capped->MediaRelay.Status, "unavailable");
  auto kept = newCompanionInvitationAt("123456789", "192.0.2.7:47641", base::AsBytes(password),
                                       "direct_lan_identity", now.Add(2min), now);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ExpiresAt, now.Add(2min));
  EXPECT_TRUE(
      base::Is(newCompanionInvitationAt("123456789", "192.0.2.7:47641", base::AsBytes(password),
                                        "relay_password_private", now.Add(2min), Time())
                   .error(),
               ErrInvitationTime));
  EXPECT_TRUE(
      base::Is(newCompanionInvitationAt("12345678x", "192.0.2.7:47641", base::AsBytes(password),
                                        "relay_password_private", now.Add(2min), now)
                   .error(),
               cspwormhole::ErrInvitationID));
}

TEST(InvitationLANAddress, KeepsConcreteHosts) {
  EXPECT_EQ(invitationLANAddress("192.0.2.7:47641"), "192.0.2.7:47641");
  EXPECT_EQ(invitationLANAddress("pc.example:47641"), "pc.example:47641");
  EXPECT_EQ(invitationLANAddress("[2001:db8::1]:47641"), "[2001:db8::1]:47641");
  EXPECT_FALSE(invitationLANAddress("192.0.2.7"));
}

// Runs inside a network namespace of its own (see LANInNamespace below).
TEST(LANAddresses, InsideNamespace) {
  const char* mode = std::getenv("QS_LAN_NAMESPACE");
  if (!mode || std::string(mode) != "basic") GTEST_SKIP() << "runs inside unshare -n only";
  auto list = localProductLANAddresses("47641");
  std::vector<std::string> want = {"10.9.0.1:47641", "[2001:db8::5]:47641"};
  EXPECT_EQ(list, want);
  for (auto listen : {"0.0.0.0:47641", "[::]:47641", ":47641"})
    EXPECT_EQ(invitationLANAddress(listen), "10.9.0.1:47641") << listen;
  EXPECT_EQ(invitationLANAddress("192.0.2.7:47641"), "192.0.2.7:47641");
  EXPECT_TRUE(localProductLANAddresses("http").empty());
  EXPECT_TRUE(localProductLANAddresses("").empty());
}

// Inside a namespace where one interface holds more addresses than the list
// takes: its scan stops at 12 entries, and the next interface still adds its
// first address.
TEST(LANAddresses, InsideNamespaceMany) {
  const char* mode = std::getenv("QS_LAN_NAMESPACE");
  if (!mode || std::string(mode) != "many") GTEST_SKIP() << "runs inside unshare -n only";
  auto list = localProductLANAddresses("1");
  ASSERT_EQ(list.size(), 13u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  int many = 0;
  for (const auto& e : list) many += e.starts_with("10.6.") ? 1 : 0;
  EXPECT_EQ(many, 10);
  EXPECT_EQ(list.front(), "10.5.0.1:1");
  EXPECT_EQ(list.back(), "[2001:db8::5]:1");
  EXPECT_NE(std::find(list.begin(), list.end(), "10.9.0.1:1"), list.end());
}

std::string RunInNamespace(const std::string& mode, const std::string& setup) {
  const std::string script = "set -e; ip link set lo up;" + setup + "QS_LAN_NAMESPACE=" + mode +
                             " exec /proc/" + std::to_string(::getpid()) +
                             "/exe "
                             "--gtest_filter=LANAddresses.InsideNamespace*";
  testkit::PeerProcess inner({"/usr/bin/unshare", "-n", "/bin/sh", "-c", script});
  if (inner.pid() == 0) return "not started";
  int rc = inner.Wait(std::chrono::seconds(60));
  return rc == 0 && inner.output().find("[  PASSED  ] 1 test") != std::string::npos
             ? ""
             : inner.output();
}

TEST(LANAddresses, TwelveEntryRuleInNamespace) {
  if (std::getenv("QS_LAN_NAMESPACE")) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for unshare -n";
  std::string setup =
      "ip link add v0 type veth peer name v1; ip addr add 10.9.0.1/24 dev v0;"
      "ip -6 addr add 2001:db8::5/64 dev v0 nodad; ip link set v0 up;"
      "ip link add x0 type veth peer name x1;";
  for (int i = 1; i <= 12; ++i) setup += "ip addr add 10.6.0." + std::to_string(i) + "/24 dev x0;";
  setup +=
      "ip link set x0 up; ip link add y0 type veth peer name y1;"
      "ip addr add 10.5.0.1/24 dev y0; ip addr add 10.5.0.2/24 dev y0; ip link set y0 up;";
  EXPECT_EQ(RunInNamespace("many", setup), "");
}

// A veth pair holding 10.x, 169.254.x, 127.x, fe80::, 2001:db8:: and a second
// pair left down with an address, in a fresh network namespace.
TEST(LANAddresses, LANInNamespace) {
  if (std::getenv("QS_LAN_NAMESPACE")) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for unshare -n";
  const std::string setup =
      "ip link add v0 type veth peer name v1;"
      "ip link add w0 type veth peer name w1;"
      "ip addr add 10.9.0.1/24 dev v0; ip addr add 169.254.3.4/16 dev v0;"
      "ip addr add 127.0.0.9/8 dev v0;"
      "ip -6 addr add 2001:db8::5/64 dev v0 nodad; ip -6 addr add fe80::5/64 dev v0 nodad;"
      "ip addr add 10.8.0.1/24 dev w0; ip link set v0 up;";
  EXPECT_EQ(RunInNamespace("basic", setup), "");
}

}  // namespace
}  // namespace productinvitation
