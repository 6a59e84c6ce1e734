#include "companion/cspsessionhosts/direct_lan_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "companion/cspproductrelease/release.h"
#include "companion/linkapi/call.h"
#include "testkit/trust_factory.h"

namespace cspsessionhosts {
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

// A caller that is never reached: the check only looks that one is given.
class UnusedCaller final : public linkapi::Caller {
 public:
  base::Result<std::string> Call(const base::Context&, std::string_view, std::string_view,
                                 linkapi::SystemTime, std::string_view) override {
    return std::string();
  }
};

std::shared_ptr<const cspproductadmission::Admission> AdmissionOf(testkit::TrustFactory& trust,
                                                                  const std::string& product) {
  auto signed_ =
      trust.SignRelease("manufacturer", trust.ReleaseBody("manufacturer", product, 7, {}));
  auto verified = cspproductrelease::Verify(signed_, trust.PublicKey("manufacturer"));
  EXPECT_TRUE(verified);
  if (!verified) return nullptr;
  std::vector<base::Bytes> keys{base::ToBytes(trust.PublicKey("manufacturer"))};
  auto admission = cspproductadmission::New(*verified, keys);
  EXPECT_TRUE(admission);
  if (!admission) return nullptr;
  return std::make_shared<const cspproductadmission::Admission>(std::move(*admission));
}

TEST(DirectLANConfig, ChecksTheOwnProductThePromptsTheCallerAndThePassword) {
  testkit::TrustFactory trust;
  auto companion = AdmissionOf(trust, "qs-companion");
  auto link = AdmissionOf(trust, "qs-link");
  ASSERT_TRUE(companion && link);
  auto good = [&] {
    DirectLANConfig c;
    c.Host = "127.0.0.1";
    c.TemporaryPassword = base::ToBytes("0123456789abcdef0123456789abcdef0123456789abcdef");
    c.Admission = companion;
    c.Run.ConfirmJoin = [](const base::Context&, const JoinConsentPrompt&) {
      return std::tuple<std::string, std::string, bool, base::Error>{"", "", false, base::Error()};
    };
    c.Run.ConfirmLogin = [](const base::Context&, const LoginConsentPrompt&) {
      return std::tuple<bool, base::Error>{false, base::Error()};
    };
    c.Run.Caller = std::make_shared<UnusedCaller>();
    return c;
  };
  EXPECT_FALSE(checkDirectLANConfig(good()));
  struct Case {
    std::string name;
    std::function<void(DirectLANConfig&)> change;
  } cases[] = {
      {"no admission", [](auto& c) { c.Admission = nullptr; }},
      {"admission of qs-link", [&](auto& c) { c.Admission = link; }},
      {"no join prompt", [](auto& c) { c.Run.ConfirmJoin = nullptr; }},
      {"no login prompt", [](auto& c) { c.Run.ConfirmLogin = nullptr; }},
      {"no caller", [](auto& c) { c.Run.Caller = nullptr; }},
      {"upper-case password",
       [](auto& c) { c.TemporaryPassword = base::ToBytes(std::string(48, 'A')); }},
      {"46-character password",
       [](auto& c) { c.TemporaryPassword = base::ToBytes(std::string(46, 'a')); }},
      {"48 non-hex characters",
       [](auto& c) { c.TemporaryPassword = base::ToBytes(std::string(48, 'z')); }},
  };
  for (const auto& c : cases) {
    DirectLANConfig config = good();
    c.change(config);
    EXPECT_TRUE(base::Is(checkDirectLANConfig(config), ErrDirectLANConfig)) << c.name;
  }
}

}  // namespace
}  // namespace cspsessionhosts
