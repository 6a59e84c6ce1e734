#include "companion/cspcompanionruntime/direct_lan_callbacks.h"

#include <chrono>

#include "companion/cspbootstrap/direct.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspcompanionruntime {
namespace {

constexpr std::chrono::seconds kDirectJoinEnrollmentTimeout{300};
constexpr std::string_view kPartnerProduct = "qs-link";

inline const base::Error ErrDirectCredentialGeneration =
    base::Error::Fixed("direct Join credential generation unavailable");

std::function<base::WallTime()> runtimeTime(
    const std::weak_ptr<cspsessionhosts::SessionHostRuntime>& runtime) {
  return [runtime] {
    auto r = runtime.lock();
    return r ? r->currentTime() : base::WallTime();
  };
}

}  // namespace

base::Result<DirectLANCallbacks> directLANCallbacks(DirectLANCallbackSources s) {
  if (!s.Runtime || !s.CompanionIdentity || !s.Resolver || !s.Admission ||
      s.Admission->LocalProduct() != cspsessionhosts::kDirectLANOwnProduct)
    return base::Fail(cspsessionhosts::ErrDirectLANJoinAdmission);
  const std::weak_ptr<cspsessionhosts::SessionHostRuntime> runtime = s.Runtime;
  const auto now = runtimeTime(runtime);

  DirectLANCallbacks c;
  c.DirectBootstrap = [companion = s.Companion, admission = s.Admission, now,
                       registrySetup = s.RegistrySetup](const base::Context& ctx,
                                                        std::unique_ptr<cspcarrier::Conn> conn,
                                                        base::ByteView password) {
    return cspbootstrap::ServeDirect(ctx, std::move(conn), companion, password, admission.get(),
                                     now, registrySetup);
  };
  c.JoinEnrollment = [consent = s.Consent.Consent, confirm = s.Run.ConfirmJoin,
                      now](const base::Context& ctx) {
    cspsessionhosts::JoinEnrollmentConfig out;
    out.Context = ctx;
    out.Consent = consent;
    out.Confirm = confirm;
    out.Now = now;
    out.Timeout = kDirectJoinEnrollmentTimeout;
    return out;
  };
  c.ValidateProductRelease = [admission = s.Admission](base::ByteView envelope) {
    return admission->VerifyRemoteEnvelope(envelope, kPartnerProduct);
  };
  c.ResolveCredentialGeneration =
      [runtime](const cspidentity::Binding& first,
                const cspidentity::Binding& second) -> base::Result<std::uint64_t> {
    auto r = runtime.lock();
    if (!r || !r->persistence()) return base::Fail(ErrDirectCredentialGeneration);
    return r->persistence()->NextCredentialGeneration(first.Realm.text(), first.Fingerprint.view(),
                                                      second.Fingerprint.view());
  };
  DirectJoinAuthority authority;
  authority.Now = now;
  authority.CompanionIdentity = std::move(s.CompanionIdentity);
  authority.Admission = s.Admission;
  authority.Reserve = std::move(s.Reserve);
  authority.Resolver = s.Resolver;
  c.AuthenticateIntent = directJoinIntentAuthenticator(std::move(authority));
  c.ResolveAgent = [resolver = s.Resolver](const base::Context& ctx,
                                           const cspjoinflow::OfferSummary& summary) {
    return resolver->Resolve(ctx, summary);
  };
  return c;
}

}  // namespace cspcompanionruntime
