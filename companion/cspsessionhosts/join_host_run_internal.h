// What the Join host's two runs (join_host_run.cpp and
// join_host_reconciliation.cpp) share: the context of one run, the count of
// its connection, and the digest and clock they hand the join runtime; and
// what the run hands its enrolment (join_host_enrollment.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspcarrier/carrier_done.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionrecords/owned_connections.h"
#include "companion/cspjoinflow/time.h"
#include "companion/cspsupervisor/consent_records.h"

namespace attachsupervisor {
class AttachmentContext;
struct AttachmentProposal;
class CompanionSupervisor;
}  // namespace attachsupervisor
namespace cspcompanionrecords {
class customerRuntimeAdmission;
}  // namespace cspcompanionrecords
namespace cspidentity {
struct Binding;
}  // namespace cspidentity
namespace cspjoinflow {
struct CompanionEnrollmentContext;
}  // namespace cspjoinflow
namespace csplocalaccess {
struct PresentationCard;
struct Session;
}  // namespace csplocalaccess

namespace cspsessionhosts {

struct JoinEnrollmentConfig;
struct JoinRun;

// The join context of one run and the links that end it with the host and
// the carrier; undone and cancelled when the run returns.
struct runContext {
  base::CancelableContext join;
  base::ContextLink host;
  base::ContextLink carrier;

  ~runContext() {
    host.Undo();
    carrier.Undo();
    join.cancel();
  }
};

inline void linkCarrier(runContext& rc, const cspcarrier::Conn& connection) {
  const auto* done = dynamic_cast<const CarrierDone*>(&connection);
  if (done == nullptr) return;
  if (auto signal = done->carrierDone()) rc.carrier = rc.join.cancel.Link(*signal);
}

// Ends the connection's count in the owner set when the run returns.
struct connectionRun {
  cspcompanionrecords::ownedConnections& owner;
  const cspcarrier::Conn* connection;
  ~connectionRun() { owner.endConnection(connection); }
};

inline base::Bytes digestBytes(const cspsupervisor::Hash32& digest) {
  return base::Bytes(digest.begin(), digest.end());
}

inline std::function<cspjoinflow::Time()> joinClock(const std::function<base::WallTime()>& now) {
  if (!now) return {};
  return [now] { return cspjoinflow::Time::FromWallTime(now()); };
}

// What a join run hands its enrolment (JoinHost::enrollJoined): every member
// refers to the run's own, alive for the call. The handshake's context is
// moved into the enrolment; `postJoinOpen` is set once the post-join
// enrolment is open, for the run's clean-up.
struct joinEnrollmentStep {
  const std::shared_ptr<cspcarrier::Conn>& connection;
  const JoinEnrollmentConfig& config;
  JoinRun& run;
  attachsupervisor::CompanionSupervisor& supervisor;
  cspjoinflow::CompanionEnrollmentContext& context;
  const attachsupervisor::AttachmentContext& attachment;
  const attachsupervisor::AttachmentID& id;
  const cspidentity::Binding& controller;
  const attachsupervisor::AttachmentProposal& proposal;
  const cspsupervisor::EffectiveConsent& consent;
  const std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>& admission;
  const std::optional<csplocalaccess::PresentationCard>& card;
  const csplocalaccess::Session& session;
  bool& postJoinOpen;
};

}  // namespace cspsessionhosts
