// External producer scopes: this computer offered through a Registry that
// somebody outside chose (external_registry_selection.h), without touching the
// identity, vault records or connection issuance of the package itself.
//
// A scope is a second, temporary LocalPackage (the producer package) opened
// in a fresh run directory of the package that owns it, with an ephemeral
// vault (a random 64-hexadecimal-digit passphrase that is never stored), its
// own companion identity in the realm of the selected Registry and the same
// Runtime as its owner. Product connections prepared in the producer package
// are published under the selected Registry; their attachments live in the
// shared supervisor.
//
//   auto scope = pkg->newExternalProductScope(ctx, selection);
//   if (!scope) return scope.error();
//   auto publication = (*scope)->PrepareConnection(ctx);
//   ...
//   base::Error err = (*scope)->Close();
//
// Owner: a package that owns its Runtime owns its scopes; a producer package
// of the local account target hands them to the target's parent, so scopes
// never nest. The owner counts pending and live scopes (fewer than
// MaximumAttachments + 2 at any time), refuses new ones once it is closing,
// and closes the live ones when it closes.
//
// States: pending (counted by the owner while newExternalProductScope runs),
// live (in the owner's set), closed. Close runs once; later and concurrent
// callers wait for the first and get its result. It closes the endpoint
// admission, the producer package and removes its run directory; only when
// both succeeded are the producer package's remembered attachments handed to
// the Runtime for retirement.
//
// Locks: the owner's producerMu guards its scope set, pending count and
// closing mark and is never held across the time exchange or the package
// open; the scope's mu guards `closed` and the endpoint admission, and is
// released before the producer package's producerMu is taken. Lock order for
// an admission: scope mu, then the producer package's connectionMu.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace cspcompanionrecords {
class ConnectionInfoPublication;
class productEndpointAdmission;
}  // namespace cspcompanionrecords

namespace csplocalpackage {

class LocalPackage;

inline const base::FixedError ErrExternalProducerOwnerUnavailable{
    "external Companion producer owner unavailable"};
inline const base::FixedError ErrExternalProducerCapacity{
    "external Companion producer setup capacity reached"};
inline const base::FixedError ErrExternalProducerOwnerEnded{
    "external Companion producer owner ended"};
inline const base::FixedError ErrExternalProducerUnavailable{
    "external Companion producer unavailable"};
inline const base::FixedError ErrExternalProducerRealm{
    "external Companion producer realm rejected"};

// The display name of every producer identity.
inline constexpr std::string_view kExternalProducerDisplayName = "Telvora Companion";

class ExternalProductScope {
 public:
  ~ExternalProductScope();
  ExternalProductScope(const ExternalProductScope&) = delete;
  ExternalProductScope& operator=(const ExternalProductScope&) = delete;

  // Prepares a product connection in the producer package
  // (PrepareProductConnection, its errors unchanged).
  // ErrExternalProducerUnavailable once the scope has no producer package.
  base::Result<cspcompanionrecords::ConnectionInfoPublication> PrepareConnection(
      const base::Context& ctx);

  // See the header note. Every call returns the result of the one close.
  base::Error Close();

  // The packages of the scope: the producer package (null once closed), the
  // package it was requested from and the one that counts it.
  LocalPackage* local() const { return local_.get(); }
  LocalPackage* parent() const { return parent_; }
  LocalPackage* owner() const { return owner_; }

  // Under the scope's mu: refuses (ErrExternalProducerUnavailable) when the
  // scope is closed or already holds an admission; otherwise runs `install`
  // (which takes the producer package's connectionMu) and, when it
  // succeeds, keeps `admission`. `install`'s error is returned unchanged.
  base::Error installEndpointAdmission(
      std::shared_ptr<cspcompanionrecords::productEndpointAdmission> admission,
      const std::function<base::Error()>& install);
  bool closed() const;

  std::string String() const { return "Telvora external producer scope [redacted]"; }

 private:
  friend class LocalPackage;
  ExternalProductScope() = default;
  base::Error closeOnce();

  mutable std::mutex mu_;
  bool closed_ = false;                                                               // under mu_
  std::shared_ptr<cspcompanionrecords::productEndpointAdmission> endpointAdmission_;  // under mu_
  LocalPackage* parent_ = nullptr;
  LocalPackage* owner_ = nullptr;
  std::unique_ptr<LocalPackage> local_;
  std::once_flag once_;
  base::Error err_;
};

void PrintTo(const ExternalProductScope& scope, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const ExternalProductScope& scope);

}  // namespace csplocalpackage
