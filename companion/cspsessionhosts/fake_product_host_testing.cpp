#include "testkit/fake_product_host.h"

#include "base/clock.h"

namespace testkit {

std::shared_ptr<attachsupervisor::CompanionSupervisor> FakeProductCurlHostRuntime::supervisor()
    const {
  return Supervisor;
}
std::shared_ptr<linkapi::OperationInterceptor> FakeProductCurlHostRuntime::startLink() const {
  return StartLink;
}
std::shared_ptr<cspsessionhosts::EndpointCatalogManager> FakeProductCurlHostRuntime::endpointAPI()
    const {
  return EndpointAPI;
}
base::WallTime FakeProductCurlHostRuntime::currentTime() const {
  const base::WallTime now = base::SystemWallClock().Now();
  return Offset.count() == 0 ? now : now.Add(Offset).value_or(base::WallTime());
}

base::Result<std::shared_ptr<cspcurlruntime::Manager>>
FakeProductCurlHostRuntime::NewCurlManager() {
  if (!Manager) return base::Fail("persistent local Companion Curl manager unavailable");
  return Manager;
}
base::Error FakeProductCurlHostRuntime::registerOwned(
    std::shared_ptr<cspsessionhosts::RuntimeOwned> owned) {
  std::unique_lock lock(Mu);
  if (Closed) {
    lock.unlock();
    owned->closeRuntime();
    return base::Error::Fixed("Companion runtime is closed");
  }
  Owned.push_back(std::move(owned));
  return base::Error();
}
void FakeProductCurlHostRuntime::CloseRuntime() {
  std::vector<std::shared_ptr<cspsessionhosts::RuntimeOwned>> owned;
  {
    std::lock_guard lock(Mu);
    Closed = true;
    owned.swap(Owned);
  }
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) (*it)->closeRuntime();
}
base::Result<cspsessionhosts::PackagedProductRelease>
FakeProductCurlHostRuntime::packagedProductRelease(base::WallTime) {
  if (ReleaseError) return base::Fail(ReleaseError);
  return cspsessionhosts::PackagedProductRelease{Release, Roots};
}
cspsessionhosts::CooperativeAdmissionOverview
FakeProductCurlHostRuntime::CooperativeAdmissionOverview() {
  std::lock_guard lock(Mu);
  return Overview;
}
base::Result<cspsessionhosts::CooperativeAdmissionPrompt>
FakeProductCurlHostRuntime::PrepareCooperativeAdmission(
    const cspsupervisor::EffectiveConsent* consent,
    const attachsupervisor::AttachmentProposal& proposal) {
  std::lock_guard lock(Mu);
  cspsessionhosts::CooperativeAdmissionPrompt p;
  p.Overview = Overview;
  p.Candidate = cspsessionhosts::cooperativeCandidateOverview(
      consent, attachsupervisor::BootGeneration(), attachsupervisor::AttachmentID(), proposal);
  cspsessionhosts::Hash32 nonce{};
  nonce[0] = static_cast<std::uint8_t>(++Prepared);
  p.Confirmation =
      std::make_shared<const cspsessionhosts::CooperativeAdmissionConfirmation>(nullptr, nonce);
  return p;
}
base::Error FakeProductCurlHostRuntime::ConfirmCooperativeAdmission(
    const std::shared_ptr<const cspsessionhosts::CooperativeAdmissionConfirmation>& confirmation) {
  std::lock_guard lock(Mu);
  if (confirmation) ++Confirmed;
  return ConfirmError;
}

rawendpoint::ReplyHandler FakeProductCurlFront::Replies() {
  return
      [](const rawendpoint::Exchange&, const rawendpoint::Request&, rawendpoint::ReplyWriter& w) {
        rawendpoint::Response r;
        r.body = "front";
        (void)w.Reply(r);
      };
}
base::Error FakeProductCurlFront::Close() {
  ++Closes;
  return CloseError;
}

cspsessionhosts::ProductCurlFrontFactory FakeProductCurlFronts::Factory() {
  return [this](cspsessionhosts::ProductCurlFrontConfig config)
             -> base::Result<std::shared_ptr<cspsessionhosts::ProductCurlFront>> {
    std::lock_guard lock(Mu);
    if (Refusal) return base::Fail(Refusal);
    auto front = std::make_shared<FakeProductCurlFront>();
    front->CloseError = CloseError;
    Configs.push_back(std::move(config));
    Fronts.push_back(front);
    return std::shared_ptr<cspsessionhosts::ProductCurlFront>(front);
  };
}

}  // namespace testkit
