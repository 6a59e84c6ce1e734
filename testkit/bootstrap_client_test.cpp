#include "testkit/bootstrap_client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "companion/cspbootstrap/exchange.h"
#include "companion/cspwire/json.h"
#include "testkit/trust_factory.h"

namespace testkit {
namespace {

class CompanionOfIdentityObjectTest : public ::testing::Test {
 protected:
  TrustFactory trust;
  cspidentity::Binding companion = trust.Identity("companion-a", "companion", "test.realm",
                                                  123456789, "Front desk", 1, 1'700'000'000'000);
};

// The object a "lan_join" answers with gives back the companion's binding,
// with or without its time fields.
TEST_F(CompanionOfIdentityObjectTest, ReadsTheBindingTheCompanionWrote) {
  for (const auto& utc :
       {std::optional<std::int64_t>(1'700'000'000'000), std::optional<std::int64_t>()}) {
    auto read = CompanionOfIdentityObject(cspbootstrap::encodeIdentityObject(companion, utc));
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_TRUE(read->Equal(companion));
  }
}

TEST_F(CompanionOfIdentityObjectTest, RefusesOtherShapesAndBrokenBindings) {
  const std::string good = cspbootstrap::encodeIdentityObject(companion, 1'700'000'000'000);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string key = base::EncodeBase64(companion.IdentityKey.view());
  const struct {
    const char* name;
    std::string text;
    base::Error want;
  } cases[] = {
      {"not JSON", "companion", cspwire::ErrJSONObjectRequired},
      {"an array", "[]", cspwire::ErrJSONObjectRequired},
      {"companion not an object", R"({"companion":1})", cspwire::ErrJSONObjectRequired},
      {"an unknown member", replaced(R"("Kind")", R"("Other":1,"Kind")"),
       cspwire::ErrJSONObjectRequired},
      {"a key that is not base64", replaced(key, "!!"), cspidentity::ErrBinding},
      {"a short key", replaced(key, "AAAA"), cspidentity::ErrBinding},
      {"another kind", replaced(R"("Kind":"companion")", R"("Kind":"nobody")"),
       cspidentity::ErrBinding},
      {"another key", replaced(key, base::EncodeBase64(trust.PublicKey("companion-b"))),
       cspidentity::ErrBindingFingerprint},
  };
  for (const auto& c : cases) {
    auto read = CompanionOfIdentityObject(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_TRUE(base::Is(read.error(), c.want)) << c.name << ": " << read.error().Message();
  }
}

}  // namespace
}  // namespace testkit
