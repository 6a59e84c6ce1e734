#include <chrono>
#include <regex>

#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspsessionhosts/product_curl_host_fixture_testing.h"
#include "companion/cspsessionhosts/product_curl_testing.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;
using namespace product_curl_host_test;
using testing_util::MaintenanceList;

// A relay route needs the product admission, built from the packaged
// release: a release the package cannot read and one no admission can be
// built from fail with texts of their own, and start nothing.
TEST_P(ProductCurlHostTest, IssuePublishesAndCloseRevokes) {
  gui.SetAutoAnswer(true);
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  auto publication = host->Issue(base::Context::Background());
  ASSERT_TRUE(publication) << testkit::ErrorOf(publication);
  EXPECT_EQ(publication->Version, 1u);
  EXPECT_EQ(publication->Profile, "raw_tls_pinned_v1");
  EXPECT_EQ(publication->RouteMode, "lan");
  EXPECT_FALSE(publication->FallbackBeforeRequestOnly);
  EXPECT_EQ(publication->EndpointHost, host->Identity().Host);
  EXPECT_EQ(publication->SPKIPin, host->Identity().SPKIPin);
  EXPECT_EQ(publication->Candidates, host->Candidates());
  const auto& d = publication->Descriptor;
  EXPECT_EQ(d.Route, host->Binding().Route);
  EXPECT_EQ(d.RequestedCapabilities, MaintenanceList());
  EXPECT_EQ(d.RedeemByMS, d.IssuedAtMS + 300000);
  EXPECT_EQ(static_cast<std::int64_t>(d.AbsoluteExpiresAtMS), *publication->ExpiresAt.UnixMillis());
  auto text = publication->CopyText();
  ASSERT_TRUE(text) << testkit::ErrorOf(text);

  auto id = cspcurl::DescriptorAttachmentID(d);
  ASSERT_TRUE(id) << testkit::ErrorOf(id);
  EXPECT_EQ(host->Issued(), (std::map<cspcurl::AttachmentID, std::uint8_t>{{*id, 2}}));
  auto attachment = supervisor->Attachment(attachsupervisor::AttachmentID(*id));
  ASSERT_NE(attachment, nullptr);
  EXPECT_TRUE(
      std::regex_match(attachment->Proposal.ControllerName, std::regex("Curl Agent [0-9]{9}")));

  // The front's question about this descriptor reaches the person.
  auto consent =
      host->localConsent()(base::Context::Background(),
                           cspcurlhttp::PendingConsent{*id, d.RequestedCapabilities, d.Route,
                                                       d.Audience, publication->ExpiresAt});
  ASSERT_TRUE(consent) << testkit::ErrorOf(consent);
  EXPECT_TRUE(consent->Approved);
  auto prompts = gui.Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].ControllerName, attachment->Proposal.ControllerName);
  EXPECT_EQ(prompts[0].RequestedCapabilities.size(), 19u);

  EXPECT_FALSE(host->Close());
  EXPECT_EQ(attachment->State(), attachsupervisor::AttachmentState::kRevoked);
  EXPECT_EQ(attachsupervisor::AttachmentContextTestPeer::Fields(*attachment).TerminalReason,
            "curl_product_host_closed");
  auto [record, found] = StoredRecord(*id);
  EXPECT_TRUE(found);
  EXPECT_EQ(record.State, "REVOKED");
  EXPECT_RESULT_ERROR(host->Issue(base::Context::Background()), ErrHostClosed);
  EXPECT_EQ(host->Issued().size(), 1u);
}

// A relay route needs the product admission, built from the packaged
// release: a release the package cannot read and one no admission can be
// built from fail with texts of their own, and start nothing.
TEST_P(ProductCurlHostTest, AnUnredeemedDescriptorExpiresAtItsRedeemBy) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  ProductCurlHostTestPeer::SetDescriptorLifetime(*host, 1000ms);
  auto publication = host->Issue(base::Context::Background());
  ASSERT_TRUE(publication) << testkit::ErrorOf(publication);
  EXPECT_EQ(publication->Descriptor.RedeemByMS, publication->Descriptor.IssuedAtMS + 1000);
  auto id = cspcurl::DescriptorAttachmentID(publication->Descriptor);
  ASSERT_TRUE(id) << testkit::ErrorOf(id);
  EXPECT_TRUE(
      attachsupervisor::testing_util::EventuallyTrue([&] { return host->Issued().empty(); }));
  // Not before its time: the broker would expire it for any time given.
  EXPECT_GE(*base::SystemWallClock().Now().UnixMillis(),
            static_cast<std::int64_t>(publication->Descriptor.RedeemByMS));
  auto [record, found] = StoredRecord(*id);
  EXPECT_TRUE(found);
  EXPECT_EQ(record.State, "EXPIRED");
  EXPECT_FALSE(host->Close());
}

}  // namespace
}  // namespace cspsessionhosts
