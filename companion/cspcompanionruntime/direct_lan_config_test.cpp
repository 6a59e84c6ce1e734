#include "companion/cspcompanionruntime/direct_lan_config.h"

#include <gtest/gtest.h>

#include <string>

namespace cspcompanionruntime {
namespace {

TEST(DirectLANConfig, ListenAddressBracketsIPv6AndDefaultsThePort) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string want;
  } cases[] = {
      {"127.0.0.1", 0, "127.0.0.1:47641"},
      {"0.0.0.0", 5000, "0.0.0.0:5000"},
      {"::1", 0, "[::1]:47641"},
      {"fe80::1%eth0", 6553, "[fe80::1%eth0]:6553"},
      {"companion.local", 1, "companion.local:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(directLANListenAddress(c.host, c.port), c.want) << c.host;
}

TEST(DirectLANConfig, PasswordMustBeExactly48LowerCaseHex) {
  const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::string password;
    bool want;
  } cases[] = {
      {"lower-case 48", good, true},
      {"upper-case 48", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", false},
      {"one upper-case digit", good.substr(0, 47) + "F", false},
      {"46 characters", good.substr(0, 46), false},
      {"47 characters", good.substr(0, 47), false},
      {"50 characters", good + "00", false},
      {"48 non-hex", std::string(48, 'g'), false},
      {"48 with space", " " + good.substr(1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(directLANPasswordWellFormed(base::AsBytes(c.password)), c.want) << c.name;
}

TEST(DirectLANConfig, ConfigWithoutAdmissionOrPromptsIsRejected) {
  DirectLANConfig config;
  config.TemporaryPassword = base::ToBytes("0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(base::Is(checkDirectLANConfig(config), ErrDirectLANConfig));
}

}  // namespace
}  // namespace cspcompanionruntime
