// Runtime verifiers of customer runtime documents: the document verifiers of
// cspcustomeraccess joined to a source of authenticated registry time and to
// the caller's context.
//
//   ProductCustomerRuntimeVerifier      registered reservations and leases;
//   ProductInstallationRuntimeVerifier  installation reservations and leases.
//
// Each call reads the registry time bounds from its source, refreshing the
// source once with the caller's context when it holds none, then runs the
// document check with those bounds. The two differ only in how a context that
// had already ended before the call is reported: the registered verifier
// returns the context's error, the installation verifier (whose `prepare`
// also serves the installation target grant) ErrRuntimeAuthorityUnavailable;
// likewise for a failed refresh. A context that ends during the check
// replaces the result with the context's error in both.
//
// Both hold only two shared pointers and no lock of their own; the document
// verifiers and time sources they point to are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcustomeraccess/installation.h"
#include "companion/cspcustomeraccess/verifier.h"
#include "companion/cspregistryv2/public_time_client.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrRuntimeAuthorityUnavailable{
    "packaged Companion customer runtime authority unavailable"};

// A source of authenticated registry time.
class RegistryTimeSource {
 public:
  virtual ~RegistryTimeSource() = default;
  // The bounds of the held reference, or why there are none.
  virtual base::Result<cspcustomeraccess::RegistryTimeBounds> Bounds() const = 0;
  // One synchronisation with the registry.
  virtual base::Error Refresh(const base::Context& ctx) = 0;
};

// The registry public time client as a RegistryTimeSource (null stays null).
std::shared_ptr<RegistryTimeSource> PublicTimeSource(
    std::shared_ptr<cspregistryv2::PublicTimeClient> client);

class ProductCustomerRuntimeVerifier {
 public:
  ProductCustomerRuntimeVerifier(std::shared_ptr<cspcustomeraccess::Verifier> verifier,
                                 std::shared_ptr<RegistryTimeSource> source)
      : verifier_(std::move(verifier)), source_(std::move(source)) {}

  base::Result<cspcustomeraccess::ReservedPolicy> VerifyReservation(const base::Context& ctx,
                                                                    std::string_view token);
  // The verifier of the active lease phase, on the same time source.
  base::Result<std::shared_ptr<ProductCustomerRuntimeVerifier>> ActivateReservation(
      const cspcustomeraccess::ReservedPolicy& policy);
  base::Result<cspcustomeraccess::VerifiedLease> Verify(const base::Context& ctx,
                                                        std::string_view token);

  // The bounds function the document checks use.
  cspcustomeraccess::TimeBounds Bounds() const;
  const std::shared_ptr<RegistryTimeSource>& source() const { return source_; }
  const std::shared_ptr<cspcustomeraccess::Verifier>& verifier() const { return verifier_; }

  std::string String() const { return "Companion customer runtime verifier [redacted]"; }

 private:
  base::Error before(const base::Context& ctx) const;
  std::shared_ptr<cspcustomeraccess::Verifier> verifier_;
  std::shared_ptr<RegistryTimeSource> source_;
};
void PrintTo(const ProductCustomerRuntimeVerifier& v, std::ostream* os);

class ProductInstallationRuntimeVerifier {
 public:
  ProductInstallationRuntimeVerifier(
      std::shared_ptr<cspcustomeraccess::InstallationVerifier> verifier,
      std::shared_ptr<RegistryTimeSource> source)
      : verifier_(std::move(verifier)), source_(std::move(source)) {}

  // Success when the source holds bounds (refreshed once if not) and the
  // context lives.
  base::Error prepare(const base::Context& ctx) const;
  base::Result<cspcustomeraccess::InstallationReservedPolicy> VerifyReservation(
      const base::Context& ctx, std::string_view token);
  base::Result<std::shared_ptr<ProductInstallationRuntimeVerifier>> ActivateReservation(
      const cspcustomeraccess::InstallationReservedPolicy& policy);
  base::Result<cspcustomeraccess::VerifiedInstallationLease> Verify(const base::Context& ctx,
                                                                    std::string_view token);

  cspcustomeraccess::TimeBounds Bounds() const;
  const std::shared_ptr<RegistryTimeSource>& source() const { return source_; }
  const std::shared_ptr<cspcustomeraccess::InstallationVerifier>& verifier() const {
    return verifier_;
  }

  std::string String() const { return "Companion installation runtime verifier [redacted]"; }

 private:
  std::shared_ptr<cspcustomeraccess::InstallationVerifier> verifier_;
  std::shared_ptr<RegistryTimeSource> source_;
};
void PrintTo(const ProductInstallationRuntimeVerifier& v, std::ostream* os);

}  // namespace cspcompanionrecords
