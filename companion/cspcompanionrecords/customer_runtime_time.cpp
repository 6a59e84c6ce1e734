#include "companion/cspcompanionrecords/customer_runtime_time.h"

#include <ostream>
#include <utility>

namespace cspcompanionrecords {

namespace {

class publicTimeSource final : public RegistryTimeSource {
 public:
  explicit publicTimeSource(std::shared_ptr<cspregistryv2::PublicTimeClient> client)
      : client_(std::move(client)) {}
  base::Result<cspcustomeraccess::RegistryTimeBounds> Bounds() const override {
    auto bounds = client_->Bounds();
    if (!bounds) return base::Fail(bounds.error());
    return cspcustomeraccess::RegistryTimeBounds{bounds->lower, bounds->upper};
  }
  base::Error Refresh(const base::Context& ctx) override { return client_->Refresh(ctx); }

 private:
  std::shared_ptr<cspregistryv2::PublicTimeClient> client_;
};

cspcustomeraccess::TimeBounds boundsOf(const std::shared_ptr<RegistryTimeSource>& source) {
  return [source]() -> base::Result<cspcustomeraccess::RegistryTimeBounds> {
    if (!source) return base::Fail(ErrRuntimeAuthorityUnavailable);
    return source->Bounds();
  };
}

// True when the source holds bounds after at most one refresh.
base::Error ensureBounds(RegistryTimeSource& source, const base::Context& ctx) {
  if (source.Bounds()) return {};
  if (auto err = source.Refresh(ctx)) return err;
  if (!source.Bounds()) return ErrRuntimeAuthorityUnavailable;
  return {};
}

}  // namespace

std::shared_ptr<RegistryTimeSource> PublicTimeSource(
    std::shared_ptr<cspregistryv2::PublicTimeClient> client) {
  if (!client) return nullptr;
  return std::make_shared<publicTimeSource>(std::move(client));
}

// ---- registered ----------------------------------------------------------------

base::Error ProductCustomerRuntimeVerifier::before(const base::Context& ctx) const {
  if (!verifier_ || !source_) return ErrRuntimeAuthorityUnavailable;
  if (ctx.Done()) return ctx.Err();
  if (ensureBounds(*source_, ctx)) {
    if (ctx.Done()) return ctx.Err();
    return ErrRuntimeAuthorityUnavailable;
  }
  if (ctx.Done()) return ctx.Err();
  return {};
}

cspcustomeraccess::TimeBounds ProductCustomerRuntimeVerifier::Bounds() const {
  return boundsOf(source_);
}

base::Result<cspcustomeraccess::ReservedPolicy> ProductCustomerRuntimeVerifier::VerifyReservation(
    const base::Context& ctx, std::string_view token) {
  if (auto err = before(ctx)) return base::Fail(err);
  auto reserved = verifier_->VerifyReservation(token, Bounds());
  if (ctx.Done()) return base::Fail(ctx.Err());
  return reserved;
}

base::Result<std::shared_ptr<ProductCustomerRuntimeVerifier>>
ProductCustomerRuntimeVerifier::ActivateReservation(
    const cspcustomeraccess::ReservedPolicy& policy) {
  if (!verifier_ || !source_) return base::Fail(ErrRuntimeAuthorityUnavailable);
  auto active = verifier_->ActivateReservation(policy);
  if (!active) return base::Fail(active.error());
  return std::make_shared<ProductCustomerRuntimeVerifier>(std::move(*active), source_);
}

base::Result<cspcustomeraccess::VerifiedLease> ProductCustomerRuntimeVerifier::Verify(
    const base::Context& ctx, std::string_view token) {
  if (auto err = before(ctx)) return base::Fail(err);
  auto lease = verifier_->Verify(token, Bounds());
  if (ctx.Done()) return base::Fail(ctx.Err());
  return lease;
}

void PrintTo(const ProductCustomerRuntimeVerifier& v, std::ostream* os) { *os << v.String(); }

// ---- installation --------------------------------------------------------------

base::Error ProductInstallationRuntimeVerifier::prepare(const base::Context& ctx) const {
  if (!verifier_ || !source_ || ctx.Done()) return ErrRuntimeAuthorityUnavailable;
  if (ensureBounds(*source_, ctx)) return ErrRuntimeAuthorityUnavailable;
  if (ctx.Done()) return ctx.Err();
  return {};
}

cspcustomeraccess::TimeBounds ProductInstallationRuntimeVerifier::Bounds() const {
  return boundsOf(source_);
}

base::Result<cspcustomeraccess::InstallationReservedPolicy>
ProductInstallationRuntimeVerifier::VerifyReservation(const base::Context& ctx,
                                                      std::string_view token) {
  if (auto err = prepare(ctx)) return base::Fail(err);
  auto reserved = verifier_->VerifyReservation(token, Bounds());
  if (ctx.Done()) return base::Fail(ctx.Err());
  return reserved;
}

base::Result<std::shared_ptr<ProductInstallationRuntimeVerifier>>
ProductInstallationRuntimeVerifier::ActivateReservation(
    const cspcustomeraccess::InstallationReservedPolicy& policy) {
  if (!verifier_ || !source_) return base::Fail(ErrRuntimeAuthorityUnavailable);
  auto active = verifier_->ActivateReservation(policy);
  if (!active) return base::Fail(active.error());
  return std::make_shared<ProductInstallationRuntimeVerifier>(std::move(*active), source_);
}

base::Result<cspcustomeraccess::VerifiedInstallationLease>
ProductInstallationRuntimeVerifier::Verify(const base::Context& ctx, std::string_view token) {
  if (auto err = prepare(ctx)) return base::Fail(err);
  auto lease = verifier_->Verify(token, Bounds());
  if (ctx.Done()) return base::Fail(ctx.Err());
  return lease;
}

void PrintTo(const ProductInstallationRuntimeVerifier& v, std::ostream* os) { *os << v.String(); }

}  // namespace cspcompanionrecords
