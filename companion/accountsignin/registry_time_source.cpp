#include "companion/accountsignin/registry_time_source.h"

namespace accountsignin {

base::Result<accountTimeBounds> registryTimeSource::Bounds() {
  if (!client_) return base::Fail(cspregistryv2::ErrRegistryTimeUnavailable);
  auto b = client_->Bounds();
  if (!b) return base::Fail(b.error());
  return accountTimeBounds{b->lower, b->upper};
}

base::Error registryTimeSource::Refresh(const base::Context& ctx) {
  if (!client_) return cspregistryv2::ErrRegistryTimeUnavailable;
  return client_->Refresh(ctx);
}

bool registryTimeSource::HasAuthenticatedReference() {
  return client_ && client_->HasAuthenticatedReference();
}

}  // namespace accountsignin
