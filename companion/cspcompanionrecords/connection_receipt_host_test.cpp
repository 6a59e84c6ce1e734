// A channel's connection receipt composed with the application host: a real
// supervisor adopts the test login, the host serves it over a socket pair
// and the receipt is written by the receipt writer into a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "companion/cspapplicationruntime/serve_fixture_testing.h"
#include "companion/cspcompanionrecords/connection_receipt_lifecycle.h"
#include "companion/cspcompanionrecords/connection_receipt_projection.h"
#include "companion/cspcompanionrecords/connection_receipt_testing.h"
#include "companion/cspwire/join.h"
#include "companion/internal/platform/scratch_dir.h"

namespace cspcompanionrecords {
namespace {

using cspapplicationruntime::testing::LocalSessionOf;
using cspapplicationruntime::testing::LoginNow;
using cspconnectionreceipt::testing::ReadWhole;
using cspconnectionreceipt::testing::TestSigner;

std::string SessionEndCall() {
  return std::string(
             R"({"request_id":"end","operation":"session_end","arguments":{"reason":"done"},)") +
         R"("idempotency_key":"key-session-end-0001","deadline":{"kind":"execute_by","unix_ms":)" +
         std::to_string(attachsupervisor::testing_util::kLoginNowMS + 60000) + "}}";
}

class ReceiptHostTest : public cspapplicationruntime::testing::ServeFixture {
 protected:
  // The host with the receipt hook of the Login application host: the
  // projection, then the lifecycle.
  cspapplicationruntime::HostConfig ReceiptConfig() {
    auto fp = cspwire::JoinFingerprint(signer->Public());
    EXPECT_TRUE(fp);
    shapeLogin = [fp = *fp](csploginflow::ConnectedChannelResult& r) {
      r.Authorization.CompanionIdentity = fp;
    };
    companionBinding =
        testing::CompanionBindingFor(*signer, 987654321, "Workstation", "example.test");
    ports.now = LoginNow();
    ports.snapshot = [this](const attachsupervisor::AttachmentID& id) {
      return sup->ConnectedAttachmentSnapshot(id);
    };
    auto c = Config();
    c.LocalAccess = [](const base::Context&, const attachsupervisor::CommittedApplicationBinding&)
        -> base::Result<cspcustomeraccess::LocalAccessReader> {
      return cspcustomeraccess::LocalAccessReader(
          []() -> base::Result<cspcustomeraccess::LocalSession> {
            return LocalSessionOf(true, "view", true);
          });
    };
    c.ConnectionReceipt = [this](const base::Context&,
                                 const attachsupervisor::CommittedApplicationBinding& binding,
                                 const cspcustomeraccess::LocalSession& local)
        -> base::Result<std::shared_ptr<cspapplicationruntime::ConnectionReceiptLifecycle>> {
      csplocalaccess::Session session{
          {local.Policy.Agent, local.Policy.Media}, local.ConnectionLabel, local.ConnectionReceipt};
      // The record the local access table holds for this channel.
      LocalAccessReceiptRecord record;
      record.Committed = true;
      record.Session = session;
      record.ChannelKey = binding.Handle;
      record.Channel = binding.ChannelID;
      ports.record = record;
      auto projection = connectionReceiptProjection(&ports, session, binding);
      if (!projection) return base::Fail(projection.error());
      LocalConnectionReceiptConfig rc;
      rc.Enabled = true;
      rc.Directory = dir / "Downloads/Telvora";
      rc.Binding = companionBinding;
      rc.Snapshot = projection->Snapshot;
      rc.Session = session;
      rc.Card = projection->Card;
      rc.PublicKey = signer->Public();
      rc.Sign = testing::SignCallbackFor(signer);
      return NewLocalConnectionReceiptLifecycle(std::move(rc));
    };
    native->Reply = [](const base::Context&, const testkit::NativeCallSeen&) {
      return base::Result<std::string>(testkit::FakeNativeCaller::CompletedReply());
    };
    return c;
  }

  std::vector<std::string> Receipts() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir / "Downloads/Telvora", ec))
      out.push_back(e.path());
    return out;
  }

  platform::ScratchDir dir;
  std::shared_ptr<TestSigner> signer = std::make_shared<TestSigner>(11);
  cspidentity::Binding companionBinding;
  testing::FakeReceiptPorts ports;
};

TEST_F(ReceiptHostTest, StartAtReadyAndEndWithTheReasonAtDrain) {
  TESTKIT_REQUIRE_PYTHON3();
  host = MakeHost(ReceiptConfig());
  ASSERT_TRUE(host);
  auto s = Serve(*host, base::Context::Background());
  auto m = s.pair.Controller->Request("end", cspapplication::MethodCall,
                                      base::AsBytes(SessionEndCall()));
  ASSERT_TRUE(m) << m.error();
  base::Error err = s.result.get();
  EXPECT_FALSE(err) << err;
  auto files = Receipts();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ReadWhole(files[0]);
  EXPECT_NE(text.find("\"name\": \"Field Laptop\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"status\": \"not_available\""), std::string::npos);
  platform::ScratchDir work;
  auto got = cspconnectionreceipt::testing::VerifyWithTools(files[0], work.path());
  EXPECT_EQ(got["start_verifies"], "1");
  EXPECT_EQ(got["end_verifies"], "1");
  EXPECT_EQ(got["end_sha256_ok"], "1");
  EXPECT_EQ(got["end_reason"], "normal_session_end");
  ExpectNothingHeld();
}

TEST_F(ReceiptHostTest, AFailedChannelLeavesItIncomplete) {
  TESTKIT_REQUIRE_PYTHON3();
  caller->closeErr = base::Error::Fixed("native session close failed");
  host = MakeHost(ReceiptConfig());
  ASSERT_TRUE(host);
  auto s = Serve(*host, base::Context::Background());
  s.pair.Controller->CloseWrite();
  EXPECT_TRUE(s.result.get());
  auto files = Receipts();
  ASSERT_EQ(files.size(), 1u);
  platform::ScratchDir work;
  auto got = cspconnectionreceipt::testing::VerifyWithTools(files[0], work.path());
  EXPECT_EQ(got["start_verifies"], "1");
  EXPECT_EQ(got["end_present"], "0");
  ExpectNothingHeld();
}

}  // namespace
}  // namespace cspcompanionrecords
