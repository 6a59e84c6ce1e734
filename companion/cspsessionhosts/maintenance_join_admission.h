// maintenanceJoinAdmission: one per product connection run. It decides
// whether the Join that arrives over the run continues a prepared maintenance
// continuation and, if so, holds that continuation through the Join:
// reserves it when the agent's intent is authenticated, has the source
// confirm the enrollment, caps the authorisation the Join's consent asks for
// to what the continuation has left, binds it to the new attachment, and
// gives the reservation back when the run ends before an application channel
// adopted it. A Join whose intent the store does not hold passes unchanged.
//
// States: idle (no receipt) -> holding (receipt set) or failed (a
// continuation Join was attempted and failed; every later operation but
// close fails). One admission holds at most one continuation.
//
// Concurrency: the run's Join tasks call in at any time; the admission's lock
// serialises them and is held across the store's reservation and the
// enrollment claim (at most 30 s). Lock order: this lock before the store's.
// The only error is ErrMaintenanceContinuationUnavailable.
//
//   auto admission = std::make_shared<maintenanceJoinAdmission>(runtime.continuations(), active,
//   notice); admission->authenticate(ctx, intent, now, agent);        // the Join's intent
//   authenticator auto [continued, err] = admission->constrain(now, consentRequest);
//   admission->associate(attachment, consent);
//   admission->close();                                      // when the run returns
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/cspsessionhosts/maintenance_continuation_confirmer.h"
#include "companion/cspsessionhosts/maintenance_continuation_store.h"
#include "companion/cspsupervisor/consent_records.h"

namespace cspsessionhosts {

class maintenanceJoinAdmission {
 public:
  maintenanceJoinAdmission(maintenanceContinuationStore& store,
                           std::shared_ptr<cspcompanionrecords::activeProductConnection> active,
                           std::shared_ptr<maintenanceContinuationConfirmer> notice = nullptr);

  // Reserves and enrolls the continuation of `intent`, if the store holds
  // one. An ordinary Join: no error, and the admission stays idle. A refused
  // reservation or claim fails the admission (a refused claim also gives the
  // reservation back). Refused outright once failed or holding.
  base::Error authenticate(const base::Context& ctx, base::ByteView intent, base::WallTime now,
                           const cspidentity::Binding& agent);
  // For a held continuation: caps the request's AuthorizationExpiry to the
  // earliest of now plus the continuation's remaining lifetime (whole
  // milliseconds, rounded down), the source's expiry and the request's own
  // expiry, and answers true. Idle: (false, no error), the request untouched.
  std::pair<bool, base::Error> constrain(base::WallTime now,
                                         cspsupervisor::ConsentRequest& request);
  // Binds a held continuation to the new attachment; nothing when idle.
  base::Error associate(const cspsupervisor::AttachmentID& attachment,
                        const cspsupervisor::EffectiveConsent& consent);
  // Gives a held reservation back unless an application channel adopted it.
  void close();

  // The run configuration's caller when it confirms continuations; may be none.
  std::shared_ptr<maintenanceContinuationConfirmer> notice() const { return notice_; }

 private:
  std::mutex mu_;
  maintenanceContinuationStore& store_;
  const std::shared_ptr<cspcompanionrecords::activeProductConnection> active_;
  std::shared_ptr<maintenanceContinuation> receipt_;
  bool failed_ = false;
  const std::shared_ptr<maintenanceContinuationConfirmer> notice_;
};

}  // namespace cspsessionhosts
