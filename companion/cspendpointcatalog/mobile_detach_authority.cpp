// A stream's detach target: its current catalog and the latest authoritative
// confirmation of its journal.
#include <mutex>

#include "base/ct.h"
#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/mobile_detach_errors.h"

namespace cspendpointcatalog {

base::Result<MobileDetachTarget> mobileDetachTargetFromCurrent(
    const VaultStream& stream, const vaultCatalogState& catalog,
    const vaultConfirmationJournal& journal) {
  const auto& authority = journal.LatestAuthority;
  if (!authority || authority->Route != kRouteDirectCompanion || !authority->MobileDetachReady ||
      authority->CatalogVersion != catalog.CatalogVersion ||
      authority->CatalogDigest != catalog.CatalogDigest ||
      base::crypto::IsAllZero(authority->ChannelSlotID) || authority->ChannelGeneration == 0 ||
      authority->Sequence == 0 || journal.HighestReserved < authority->Sequence ||
      journal.ConfirmationEpoch != confirmationEpoch(stream.attachment(), stream.boot()))
    return base::Fail(ErrMobileStaleAuthority);
  MobileDetachTarget target{stream.attachment(),       stream.boot(),
                            authority->ChannelSlotID,  authority->ChannelGeneration,
                            authority->CatalogVersion, authority->CatalogDigest,
                            journal.ConfirmationEpoch, authority->Sequence};
  if (!validMobileDetachTargets(std::span(&target, 1), false)) return base::Fail(ErrMobileTarget);
  return target;
}

base::Result<MobileDetachTarget> VaultStream::ResolveMobileDetachTarget(base::WallTime now) {
  if (!present() || !positiveMS(now)) return base::Fail(ErrMobileResolution);
  std::lock_guard lock(mu_);
  auto graph = loadGraph(store_, attachment_, boot_);
  if (!graph || !graph->exists || !companionAvailable(graph->state.Entries))
    return base::Fail(ErrMobileCatalogAuthority);
  auto journal = loadConfirmationJournal(store_, attachment_, boot_, now);
  if (!journal || !journal->found || !journal->journal.LatestAuthority)
    return base::Fail(ErrMobileConfirmationAuthority);
  return mobileDetachTargetFromCurrent(*this, graph->state, journal->journal);
}

}  // namespace cspendpointcatalog
