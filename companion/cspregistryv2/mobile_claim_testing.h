// The Mobile relay attempt tests' fixture: a party whose registry client
// trusts its bootstrap through a real registry trust store in a temporary
// vault, and a scripted relay attempt function.
#pragma once

#include "base/clock.h"
#include "base/ct.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspregistryv2/bootstrap_trust_store.h"
#include "companion/cspregistryv2/discovery_client.h"
#include "companion/cspregistryv2/mobile_client_testing.h"
#include "companion/cspregistryv2/mobile_rendezvous_ticket.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {

// A relay attempt's script: whether and how it claims, and what it returns.
struct Script {
  enum class Claim { kNone, kClaim, kClaimAdmitted } claim = Claim::kClaim;
  base::Error effectError{};  // returned by the claimed effect
  base::Error returned{};     // the attempt function's own error
  bool stream = true;         // whether it returns a stream
};

class MobileClaimTest : public MobileClientTest {
 protected:
  MobileClaimTest() {
    // A genuine phone release, so the controller can check it.
    release = trust.SignRelease(
        "manufacturer", trust.ReleaseBody("manufacturer", "qs-mobile", 3, {{"qs-link", 1}}));
    proposal = trust.MobileProposal(kAudience, phone, release);
  }

  void SetUp() override {
    MobileClientTest::SetUp();
    auto vault = cspvault::Store::Create(scratch.path() + "/vault", "correct horse battery staple",
                                         At(kRegistryMS), {});
    ASSERT_TRUE(vault) << vault.error();
    vault_ = *vault;
    auto store = cspregistrytrust::Store::NewWithClocks(
        vault_, [] { return At(kRegistryMS); }, &base::SystemContinuousClock());
    ASSERT_TRUE(store) << store.error();
    trustStore = std::make_shared<const cspregistrytrust::Store>(*store);
  }
  void TearDown() override { (void)vault_.Close(); }

  // A party whose registry client trusts its bootstrap through the store.
  std::shared_ptr<MobileRendezvousClient> Claimant(MobileAdmissionParts parts) {
    EXPECT_TRUE(trustStore->InstallBootstrapVerified(parts.bootstrap));
    ClientParts p = ClientTest::Parts();
    p.trust = std::make_shared<verifiedBootstrapClientTrust>(
        std::make_shared<registryBootstrapTrustStore>(trustStore), parts.bootstrap);
    client = Client::New(std::move(p));
    InstallTime(client, kRegistryMS);
    return Party(std::move(parts));
  }
  std::shared_ptr<MobileRendezvousClient> PhoneClaimant() {
    return Claimant(Parts(kRoleEndpoint, phone, "qs-mobile"));
  }

  MobileRelayAuthorization Authorize(const std::shared_ptr<MobileRendezvousClient>& party,
                                     base::ByteView key) {
    auto proof = ASSERT_VALUE(party->CreateProof(ctx, key));
    auto prepared = ASSERT_VALUE(party->PrepareTicket(proof, "", {}, gate));
    return ASSERT_VALUE(party->ExecuteTicket(ctx, prepared));
  }

  // A context with a deadline 5 s ahead on the store's clock.
  base::Context Bounded() {
    bounded_ =
        base::WithDeadline(ctx, base::SystemContinuousClock().Now() + std::chrono::seconds(5),
                           base::SystemContinuousClock(), base::Error());
    return bounded_.ctx;
  }

  // An attempt function following `script`; counts its calls and keeps the
  // last stream it made.
  MobileRelayAttemptFunc Attempt(Script script) {
    return [this, script](const base::Context&, const MobileAdmissionProposal& p,
                          const cspidentity::RegistryMobileRelayTicketBody& body, base::ByteView,
                          base::ByteView, const MobileGuardStep& recheck,
                          const MobileGuardStep& requireWindow, const MobileClaimStep& claim,
                          const MobileClaimStep& claimAdmitted) -> MobileRelayAttemptResult {
      ++calls;
      EXPECT_EQ(ASSERT_VALUE(p.Encode()), Proposal());
      EXPECT_TRUE(mobileTicketMatchesProof(lastProof, body));
      EXPECT_FALSE(recheck());
      EXPECT_FALSE(requireWindow());
      auto effect = [this, &script] {
        ++effects;
        return script.effectError;
      };
      if (script.claim == Script::Claim::kClaim) claimResult = claim(effect);
      if (script.claim == Script::Claim::kClaimAdmitted) claimResult = claimAdmitted(effect);
      MobileRelayAttemptResult out;
      if (script.stream) {
        auto s = std::make_shared<countingStream>();
        lastStream = s;
        out.stream = std::make_unique<sharedStream>(s);
      }
      out.err = script.returned;
      return out;
    };
  }

  // A Conn that forwards to a counting stream the test keeps.
  class sharedStream : public cspcarrier::Conn {
   public:
    explicit sharedStream(std::shared_ptr<countingStream> s) : s_(std::move(s)) {}
    base::IOResult Read(base::MutableByteView b) override { return s_->Read(b); }
    base::IOResult Write(base::ByteView d) override { return s_->Write(d); }
    base::Error Close() override { return s_->Close(); }
    base::Error CloseWrite() override { return s_->CloseWrite(); }
    cspcarrier::NetAddress LocalAddr() const override { return s_->LocalAddr(); }
    cspcarrier::NetAddress RemoteAddr() const override { return s_->RemoteAddr(); }
    base::Error SetDeadline(cspcarrier::Deadline t) override { return s_->SetDeadline(t); }
    base::Error SetReadDeadline(cspcarrier::Deadline t) override { return s_->SetReadDeadline(t); }
    base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
      return s_->SetWriteDeadline(t);
    }

   private:
    std::shared_ptr<countingStream> s_;
  };

  platform::ScratchDir scratch;
  cspvault::Store vault_;
  std::shared_ptr<const cspregistrytrust::Store> trustStore;
  std::shared_ptr<scriptedGate> gate = std::make_shared<scriptedGate>(scriptedGate::Mode::kAdmit);
  base::CancelableContext bounded_;
  int calls = 0;
  int effects = 0;
  base::Error claimResult;
  base::Bytes lastProof;
  std::shared_ptr<countingStream> lastStream;
};

}  // namespace cspregistryv2
