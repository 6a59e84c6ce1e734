#include "companion/cspsessionhosts/maintenance_grant.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/bytes.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-27T12:00:00Z.
const cspcompanionrecords::MaintenanceInstant kStart{milliseconds(1798372800000)};

TEST(MaintenanceGrant, CanonicalGrantAndDigestMatchTheIndependentKnownAnswer) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspsessionhosts/testdata/maintenance_grant.txt");
  std::string length, text, digestHex;
  ASSERT_TRUE(std::getline(in, length) && std::getline(in, text) && std::getline(in, digestHex));
  ASSERT_EQ(length, "484");

  const auto grant = maintenanceCanonicalGrant();
  EXPECT_EQ(grant.size(), 484u);
  EXPECT_EQ(std::string(grant.begin(), grant.end()), text);
  const auto digest = maintenanceGrantDigest();
  ASSERT_TRUE(digest);
  EXPECT_EQ(base::ToHex(*digest), digestHex);
  const auto supervisor = cspsupervisor::EffectiveGrantDigest(grant);
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(*supervisor, *digest);
}

TEST(MaintenanceGrant, ConsentCarriesTheWholeGrant) {
  const auto r = newMaintenanceProductConsent(kStart, kStart + 2h);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->EffectiveCapabilities, maintenanceCapabilityList());
  ASSERT_EQ(r->EffectiveCapabilities.size(), 19u);
  EXPECT_EQ(r->EffectiveCapabilities.front(), "companion.desktop.capture");
  EXPECT_EQ(r->EffectiveCapabilities.back(), "endpoint.catalog.read");
  EXPECT_EQ(r->GrantVersion, 4u);
  EXPECT_EQ(r->Workspace, "agent-maintenance");
  EXPECT_EQ(r->AllowedRoots, std::vector<std::string>{"agent-maintenance"});
  EXPECT_EQ(r->Quota, (cspsupervisor::ResourceQuota{2, 8, 4194304, 4194304}));
  EXPECT_EQ(r->PrivilegeLevel, "user");
  EXPECT_EQ(r->Lifetime, "bounded");
  EXPECT_EQ(r->IdleWindow, 120s);
  EXPECT_EQ(r->ReconnectWindow, 120s);
  EXPECT_EQ(r->ResumptionWindow, 0s);
  EXPECT_TRUE(r->SupervisorRights.empty() && r->RevocationRights.empty() &&
              r->GlobalResourceRights.empty());
  ASSERT_EQ(r->Classifications.size(), 19u);
  EXPECT_EQ(r->Classifications[4],
            (cspsupervisor::CapabilityClassification{"companion.exec", "free_execution"}));
  EXPECT_EQ(r->Classifications[10], (cspsupervisor::CapabilityClassification{
                                        "companion.privilege.control", "privileged_global"}));
  for (std::size_t i = 0; i < r->Classifications.size(); ++i)
    EXPECT_EQ(r->Classifications[i].Capability, r->EffectiveCapabilities[i]);
  EXPECT_EQ(r->CanonicalGrant, maintenanceCanonicalGrant());
  EXPECT_EQ(r->AuthorizedAt, base::WallTime::FromUnixMillis(1798372800000));
  EXPECT_EQ(r->AuthorizationExpiry, base::WallTime::FromUnixMillis(1798372800000 + 7200000));
  // Everything else stays empty.
  EXPECT_TRUE(r->CompanionName.empty() && r->CompanionPublicID.value() == 0 &&
              r->Realm.text().empty());
}

TEST(MaintenanceGrant, WindowBoundsUseTheReducedTimes) {
  struct Case {
    const char* name;
    cspcompanionrecords::MaintenanceInstant at;
    cspcompanionrecords::MaintenanceInstant until;
    bool accepted;
  };
  const Case cases[] = {
      {"exactly 5 s", kStart, kStart + 5s, false},
      {"5.001 s", kStart, kStart + 5001ms, true},
      {"exactly 8 h", kStart, kStart + 8h, true},
      {"8 h and 1 ms", kStart, kStart + 8h + 1ms, false},
      {"end before start", kStart, kStart - 1h, false},
      // 5.00005 s unreduced, exactly 5 s once both ends are reduced.
      {"5 s after reduction", kStart + 900us, kStart + 5s + 950us, false},
      // 8 h + 0.5 ms unreduced, exactly 8 h once reduced.
      {"8 h after reduction", kStart, kStart + 8h + 500us, true},
      {"no start", cspcompanionrecords::MaintenanceInstant{},
       cspcompanionrecords::MaintenanceInstant{} + 1h, false},
      {"before 1970", cspcompanionrecords::MaintenanceInstant{} - 2h,
       cspcompanionrecords::MaintenanceInstant{} - 1h, false},
      // Reducing these ends to whole milliseconds would leave the instant's range.
      {"at the start of the range", cspcompanionrecords::MaintenanceInstant::min(),
       cspcompanionrecords::MaintenanceInstant::min() + 1h, false},
      {"ending at the start of the range", kStart, cspcompanionrecords::MaintenanceInstant::min(),
       false},
  };
  for (const auto& c : cases) {
    const auto r = newMaintenanceProductConsent(c.at, c.until);
    if (c.accepted) {
      EXPECT_TRUE(r) << c.name;
    } else {
      EXPECT_RESULT_ERROR(r, ErrMaintenanceProductPolicy) << c.name;
    }
  }
}

TEST(MaintenanceGrant, SubMillisecondTimesAreStoredReduced) {
  const auto r = newMaintenanceProductConsent(kStart + 999us, kStart + 1h + 1500us);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AuthorizedAt, base::WallTime::FromUnixMillis(1798372800000));
  EXPECT_EQ(r->AuthorizationExpiry, base::WallTime::FromUnixMillis(1798372800000 + 3600001));
}

TEST(MaintenanceGrant, BuildersGiveTheSameGrant) {
  const MaintenanceConsentBuilders builders;
  const auto a = builders.NewMaintenanceProductConsent(kStart, kStart + 1h);
  const auto b = newMaintenanceProductConsent(kStart, kStart + 1h);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->CanonicalGrant, b->CanonicalGrant);
  EXPECT_EQ(a->AuthorizationExpiry, b->AuthorizationExpiry);
  EXPECT_RESULT_ERROR(builders.NewMaintenanceProductConsent(kStart, kStart + 5s),
                      ErrMaintenanceProductPolicy);
}

}  // namespace
}  // namespace cspsessionhosts
