#include "companion/cspsessionhosts/local_account_selection.h"

#include "companion/accountapi/connection_selection.h"
#include "companion/accountapi/registry_assignment.h"
#include "companion/accountapi/registry_service_grant.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspproducttrust/embedded_trust.h"

namespace cspsessionhosts {
namespace {

class accountServiceGrant : public localAccountGrant {
 public:
  explicit accountServiceGrant(accountapi::RegistryServiceGrant grant) : grant_(std::move(grant)) {}
  base::Error RequireForNewAdmission(base::WallTime now) const override {
    return grant_.RequireForNewAdmission(now);
  }
  base::Result<std::string> CompactForNewAdmission(base::WallTime now) const override {
    return grant_.CompactForNewAdmission(now);
  }
  base::Error UseForNewAdmission(const base::Context& ctx, std::string_view compact,
                                 base::ByteView proof, const std::function<base::WallTime()>& clock,
                                 const std::function<base::Error()>& use) const override {
    return grant_.UseForNewAdmission(ctx, compact, proof, clock, use);
  }

 private:
  accountapi::RegistryServiceGrant grant_;
};

class signedOutSelection : public localAccountSelection {
 public:
  signedOutSelection(std::shared_ptr<accountsignin::Client> client,
                     std::shared_ptr<accountapi::SignedOutSelection> selection,
                     base::Context invalid)
      : client_(std::move(client)),
        selection_(std::move(selection)),
        invalid_(std::move(invalid)) {}
  bool signedIn() const override { return false; }
  base::Context invalidation() const override { return invalid_; }
  base::Error withCurrentConnection(const base::Context& ctx, const AccountStep& step) override {
    return accountapi::WithCurrentConnection(client_, selection_, ctx, step);
  }
  base::Result<base::SecretBytes> publicRegistrySelection() override {
    return std::unexpected(ErrLocalAccountTargetUnavailable);
  }
  base::Result<std::shared_ptr<localAccountGrant>> requestServiceGrant(
      const base::Context&, const std::array<std::uint8_t, 32>&,
      const std::array<std::uint8_t, 32>&) override {
    return std::unexpected(ErrLocalAccountTargetUnavailable);
  }

 private:
  std::shared_ptr<accountsignin::Client> client_;
  std::shared_ptr<accountapi::SignedOutSelection> selection_;
  base::Context invalid_;
};

class assignedSelection : public localAccountSelection {
 public:
  assignedSelection(std::shared_ptr<accountsignin::Client> client,
                    std::shared_ptr<accountapi::nativeAccountRequests> requests,
                    accountapi::RegistryAssignment assignment, base::Context invalid)
      : client_(std::move(client)),
        requests_(std::move(requests)),
        assignment_(std::move(assignment)),
        invalid_(std::move(invalid)) {}
  bool signedIn() const override { return true; }
  base::Context invalidation() const override { return invalid_; }
  base::Error withCurrentConnection(const base::Context& ctx, const AccountStep& step) override {
    auto client = client_;
    return accountapi::WithCurrentConnection(
        assignment_, ctx, [client] { return client->TimeForAccountChecks(); }, step);
  }
  base::Result<base::SecretBytes> publicRegistrySelection() override {
    return assignment_.PublicRegistrySelection(client_->TimeForAccountChecks());
  }
  base::Result<std::shared_ptr<localAccountGrant>> requestServiceGrant(
      const base::Context& ctx, const std::array<std::uint8_t, 32>& publicKey,
      const std::array<std::uint8_t, 32>& proofSHA256) override {
    cspconnectioninfo::AccountServiceAdmissionBinding binding;
    binding.EndpointPublicKey = publicKey;
    binding.AdmissionProofSHA256 = proofSHA256;
    binding.ProductRole = "qs-companion";
    binding.Operation = "rendezvous_endpoint";
    auto grant = accountapi::requestRegistryServiceGrant(client_, ctx, assignment_, nullptr,
                                                         binding, *requests_);
    if (!grant) return std::unexpected(grant.error());
    return std::make_shared<accountServiceGrant>(std::move(*grant));
  }

 private:
  std::shared_ptr<accountsignin::Client> client_;
  std::shared_ptr<accountapi::nativeAccountRequests> requests_;
  accountapi::RegistryAssignment assignment_;
  base::Context invalid_;
};

}  // namespace

base::Result<std::shared_ptr<localAccountSelection>> captureLocalAccountSelection(
    const base::Context& ctx, const std::shared_ptr<accountsignin::Client>& client,
    std::shared_ptr<accountapi::nativeAccountRequests> requests) {
  if (!client) return std::unexpected(ErrLocalAccountTargetUnavailable);
  if (!requests) requests = std::make_shared<accountapi::clientRequests>(client);
  auto captured = accountapi::CaptureConnectionSelection(client, ctx);
  if (!captured) return std::unexpected(captured.error());
  if (bool(captured->selection) == bool(captured->signedOut))
    return std::unexpected(ErrLocalAccountTargetUnavailable);
  if (captured->signedOut) {
    auto invalid = accountapi::Invalidation(client, captured->signedOut, ctx);
    if (!invalid) return std::unexpected(invalid.error());
    return std::make_shared<signedOutSelection>(client, captured->signedOut, *invalid);
  }
  const auto& values = cspcompanionrecords::embeddedProductValues();
  auto profile = cspproducttrust::VerifyEmbedded(values.Profile, values.BuildID, values.Channel,
                                                 cspcompanionrecords::kEmbeddedProductRole);
  if (!profile) return std::unexpected(profile.error());
  auto assignment =
      accountapi::RequestRegistryAssignment(client, ctx, captured->selection, *profile, *requests);
  if (!assignment) return std::unexpected(assignment.error());
  auto invalid = accountapi::SelectionInvalidation(*assignment, ctx);
  if (!invalid) return std::unexpected(invalid.error());
  return std::make_shared<assignedSelection>(client, std::move(requests), std::move(*assignment),
                                             *invalid);
}

base::Result<std::shared_ptr<LocalAccountTarget>> NewLocalAccountTarget(
    const base::Context& ctx, const std::shared_ptr<localAccountPackage>& parent,
    const std::shared_ptr<accountsignin::Client>& client, localAccountScopes& scopes) {
  if (!parent || !client || ctx.Done() || !parent->hasRuntime() || parent->sharesRuntime() ||
      !parent->producerRegistrationOpen())
    return std::unexpected(ErrLocalAccountTargetUnavailable);
  auto selection = captureLocalAccountSelection(ctx, client);
  if (!selection) return std::unexpected(ErrLocalAccountTargetUnavailable);
  return NewLocalAccountTarget(ctx, parent, std::move(*selection), scopes);
}

}  // namespace cspsessionhosts
