// The direct LAN road's refusals: a join outside the password bootstrap
// and a bootstrap with a wrong password, as the protocol host reports them.
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/io.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cmd/qs-companion/productlan/direct_lan_road_fixture_testing.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspwire/frame.h"
#include "companion/cspwire/join.h"
#include "testkit/bootstrap_client.h"
#include "testkit/error_assert.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/join_agent.h"

namespace productlan {
namespace {

using direct_lan_road_test::DirectLANRoad;

TEST_F(DirectLANRoad, AJoinWithoutTheBootstrapIsRefusedWithoutAnAttachment) {
  ASSERT_FALSE(lan->toggle());
  auto report = NextReport([&] {
    // A whole join intent frame, but outside the bootstrap.
    testkit::JoinAgent join(m.trust.Key("controller-a").privateKey.view(), Intent());
    auto frame =
        ASSERT_VALUE(cspwire::EncodeFrame(cspwire::KindJoinIntent, ASSERT_VALUE(join.Intent())));
    auto conn = Dial();
    ASSERT_FALSE(base::WriteAll(*conn, frame));
    WaitClosed(*conn);
  });
  EXPECT_EQ(report.Code, "PASSWORD_REQUIRED");
  EXPECT_TRUE(runtime->supervisor()->ActiveAttachmentOverviews().empty());
}

TEST_F(DirectLANRoad, AWrongPasswordIsRejectedAndTheVaultStaysEmpty) {
  ASSERT_FALSE(lan->toggle());
  auto report = NextReport([&] {
    // Any password but the listener's: a guessing controller.
    auto client = Bootstrap(std::string(48, 'a'), /*guess=*/true);
    (void)client;
  });
  EXPECT_EQ(report.Code, "PASSWORD_REJECTED");
  EXPECT_FALSE(CredentialStored());
}

}  // namespace
}  // namespace productlan
