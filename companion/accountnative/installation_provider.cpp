// The installation provider: the installation record in one protected record.
#include "companion/accountnative/errors.h"
#include "companion/accountnative/installation.h"
#include "companion/accountnative/protected_store.h"

namespace accountnative {
namespace {

class SealedInstallationProvider : public InstallationProvider {
 public:
  explicit SealedInstallationProvider(std::shared_ptr<ProtectedRecordIO> io) : io_(std::move(io)) {}

  base::Result<base::SecretBytes> Load(const base::Context& ctx) override {
    if (!io_ || ctx.Err()) return base::Fail(ErrInstallationUnavailable);
    auto sealed = io_->Read(kInstallationRecordName);
    if (!sealed) {
      if (base::Is(sealed.error(), ErrRecordAbsent)) return base::Fail(ErrInstallationAbsent);
      if (base::Is(sealed.error(), ErrRecordCorrupt)) return base::Fail(ErrInstallationCorrupt);
      return base::Fail(ErrInstallationUnavailable);
    }
    if (sealed->empty() || sealed->size() > kMaxSealedSize || ctx.Err()) {
      return base::Fail(ErrInstallationUnavailable);
    }
    auto record = io_->Unprotect(ctx, kInstallationRecordName, sealed->view());
    if (!record || ctx.Err()) return base::Fail(ErrInstallationUnavailable);
    if (!ValidInstallationRecord(record->view())) return base::Fail(ErrInstallationCorrupt);
    return record;
  }

  base::Result<bool> CreateIfAbsent(const base::Context& ctx, base::ByteView record) override {
    if (!io_ || ctx.Err() || !ValidInstallationRecord(record)) {
      return base::Fail(ErrInstallationUnavailable);
    }
    auto sealed = io_->Protect(ctx, kInstallationRecordName, record);
    if (!sealed || ctx.Err() || sealed->empty() || sealed->size() > kMaxSealedSize) {
      return base::Fail(ErrInstallationUnavailable);
    }
    // Without replace: an installation record, once there, is never replaced.
    auto published = io_->Publish(kInstallationRecordName, sealed->view(), /*replace=*/false);
    if (!published || ctx.Err()) return base::Fail(ErrInstallationUnavailable);
    return *published;
  }

 private:
  const std::shared_ptr<ProtectedRecordIO> io_;
};

}  // namespace

std::unique_ptr<InstallationProvider> NewInstallationProvider(
    std::shared_ptr<ProtectedRecordIO> io) {
  return std::make_unique<SealedInstallationProvider>(std::move(io));
}

}  // namespace accountnative
