// mobilePostJoinStatus2Coordinator: the status-2 coordinator of the Mobile
// route's Login host over a post-join owner. On that route the primary
// waiting endpoint was never taken by a Login host, so preparation first
// retires it (claimMobilePrimary), then runs the owner's PrepareStatus2;
// publication is the owner's.
//
// The claim's own error is not passed on: a missing owner or a failed claim
// gives ErrMobileStatus2PreparationRejected and nothing is written. A missing
// owner gives ErrMobileStatus2PublicationRejected for publication; otherwise
// the owner's errors stand (post_join_status2.h).
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/csplocalpackage/companion_post_join_owner.h"
#include "companion/csploginflow/records.h"
#include "companion/csppostjoin/status2_prepared.h"

namespace csplocalpackage {

inline const base::FixedError ErrMobileStatus2PreparationRejected{
    "portable Companion Mobile status-2 preparation rejected"};
inline const base::FixedError ErrMobileStatus2PublicationRejected{
    "portable Companion Mobile status-2 publication rejected"};

class mobilePostJoinStatus2Coordinator final : public csploginflow::Status2Coordinator {
 public:
  explicit mobilePostJoinStatus2Coordinator(std::shared_ptr<companionPostJoinOwner> owner)
      : owner(std::move(owner)) {}

  base::Result<csppostjoin::PreparedStatus2Reconciliation> PrepareStatus2(
      const base::Context& ctx, base::ByteView attachmentID, base::ByteView core,
      base::WallTime now) override;
  base::Error PublishStatus2(const base::Context& ctx, base::ByteView attachmentID,
                             const csppostjoin::PreparedStatus2Reconciliation& prepared,
                             base::ByteView reconciliation, base::WallTime now) override;

 private:
  const std::shared_ptr<companionPostJoinOwner> owner;
};

}  // namespace csplocalpackage
