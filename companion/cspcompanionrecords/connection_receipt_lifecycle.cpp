#include "companion/cspcompanionrecords/connection_receipt_lifecycle.h"

#include <algorithm>

#include "base/ct.h"
#include "companion/cspconnectionreceipt/receipt.h"

namespace cspcompanionrecords {
namespace {

namespace receipt = cspconnectionreceipt;
namespace app = cspapplicationruntime;

template <typename T>
bool allZero(const T& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

app::ReceiptPresentation toApp(const receipt::Presentation& p) {
  return app::ReceiptPresentation{p.Status,         p.PersonName, p.CompanyName,
                                  p.EmailConfirmed, p.IssuedAt,   p.ValidUntil};
}
receipt::Presentation fromApp(const app::ReceiptPresentation& p) {
  return receipt::Presentation{p.Status,         p.Person,   p.Company,
                               p.EmailConfirmed, p.IssuedAt, p.ValidUntil};
}

// The application runtime's view of one receipt file.
class receiptHandle final : public app::ReceiptHandle {
 public:
  explicit receiptHandle(std::shared_ptr<receipt::Handle> h) : h_(std::move(h)) {}
  base::Error End(base::WallTime endedAt, std::string_view reason) override {
    return h_->End(endedAt, reason);
  }
  base::Error CloseIncomplete() override { return h_->CloseIncomplete(); }
  std::string Path() const override { return h_->Path(); }

 private:
  std::shared_ptr<receipt::Handle> h_;
};

// The receipt writer, signing with `signer`.
app::ReceiptBegin writerFor(std::shared_ptr<connectionReceiptCallbackSigner> signer) {
  return [signer](const app::ReceiptStart& s) -> base::Result<std::shared_ptr<app::ReceiptHandle>> {
    receipt::StartConfig c;
    c.Enabled = s.Enabled;
    c.Directory = s.Directory;
    c.StartedAt = s.StartedAt;
    c.Companion = s.Companion;
    c.Controller = s.Controller;
    c.Presentation = fromApp(s.Presentation);
    c.GrantedRights = s.GrantedRights;
    c.Signer = signer;
    c.Random = s.Random;
    auto h = receipt::Begin(c);
    if (!h) return base::Fail(h.error());
    if (!*h) return std::shared_ptr<app::ReceiptHandle>();
    return std::shared_ptr<app::ReceiptHandle>(std::make_shared<receiptHandle>(*std::move(h)));
  };
}

}  // namespace

base::Result<std::shared_ptr<app::ConnectionReceiptLifecycle>> NewLocalConnectionReceiptLifecycle(
    LocalConnectionReceiptConfig config) {
  if (!config.Enabled)
    return std::make_shared<app::ConnectionReceiptLifecycle>(
        app::ConnectionReceiptLifecycleConfig{});
  const auto rejected = [] { return base::Fail(receipt::ErrRejected); };
  auto companion = receipt::CompanionFromBinding(config.Binding);
  if (!companion) return rejected();

  const attachsupervisor::ConnectedAttachmentSnapshot& snap = config.Snapshot;
  const auto& consent = snap.Consent;
  const auto& proposal = snap.Proposal;
  if (allZero(snap.ID.bytes()) || allZero(snap.BootGeneration.bytes()) ||
      allZero(proposal.ControllerIdentity))
    return rejected();
  if (!(proposal.Realm == config.Binding.Realm) ||
      consent.CompanionPublicID != config.Binding.PublicID ||
      consent.CompanionName != config.Binding.DisplayName ||
      !base::crypto::ConstantTimeEqual(consent.CompanionIdentity,
                                       config.Binding.Fingerprint.view()))
    return rejected();

  auto controller = receipt::ControllerFromAuthenticatedLogin(
      proposal.ControllerPublicID.value(), proposal.ControllerName, proposal.Realm.text(),
      proposal.ControllerIdentity);
  if (!controller) return rejected();
  auto rights = receipt::GrantedRightsFrom(consent.Capabilities, config.Session);
  if (!rights) return rejected();
  if (config.PublicKey.size() != 32 || !config.Sign ||
      !base::crypto::ConstantTimeEqual(config.PublicKey, config.Binding.IdentityKey.view()))
    return rejected();

  auto signer =
      std::make_shared<connectionReceiptCallbackSigner>(config.PublicKey, std::move(config.Sign));
  app::ConnectionReceiptLifecycleConfig c;
  c.Enabled = true;
  c.Directory = std::move(config.Directory);
  c.Companion = *companion;
  c.Controller = *controller;
  c.GrantedRights = *rights;
  c.PresentationAt = [card = csplocalaccess::Clone(config.Card)](base::WallTime at) {
    return toApp(receipt::PresentationAt(card, at));
  };
  c.Signer = [signer](base::ByteView message) { return signer->Sign(nullptr, message, {}); };
  c.Random = config.Random;
  c.Begin = writerFor(signer);
  return std::make_shared<app::ConnectionReceiptLifecycle>(std::move(c));
}

}  // namespace cspcompanionrecords
