// postJoinOwnerPackage: what the post-join owner (companion_post_join_owner.h)
// uses of the open package and of the services outside it, as one port. The
// package implements it; the owner holds no other reference to the package.
//
// Every operation is called without the owner's lock held and may block on
// the network (the Registry exchanges and the relay opening) or on the
// package's authority lock (the identity read). Each returns its own errors;
// the owner maps them to its fixed texts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"

namespace base {
class Context;
}  // namespace base
namespace attachsupervisor {
struct AttachmentID;
}  // namespace attachsupervisor
namespace continuous {
class Clock;
}  // namespace continuous
namespace cspcompanionrecords {
struct CompanionIdentityMaterial;
struct status2RecoveryWrite;
}  // namespace cspcompanionrecords
namespace cspidentity {
struct Binding;
}  // namespace cspidentity
namespace csppostjoin {
class PreparedRouteSet;
}  // namespace csppostjoin
namespace cspproductadmission {
class Admission;
}  // namespace cspproductadmission
namespace cspproductrelease {
class Verified;
}  // namespace cspproductrelease
namespace cspregistrytrust {
class Store;
}  // namespace cspregistrytrust
namespace cspregistryv2 {
class Client;
struct IdentityChallenge;
struct PostJoinRelayAuthorization;
struct PostJoinTicketParties;
struct PreparedChallenge;
struct PreparedPostJoinTicket;
}  // namespace cspregistryv2

namespace csplocalpackage {

struct productPostJoinEndpoint;
struct productPostJoinEndpointMaterial;

class postJoinOwnerPackage {
 public:
  virtual ~postJoinOwnerPackage() = default;

  // The package's Registry trust store; none without one.
  virtual std::optional<cspregistrytrust::Store> postJoinTrustStore() = 0;
  // The connection issuance store's continuous clock; null without the store.
  virtual std::shared_ptr<continuous::Clock> postJoinContinuousClock() = 0;
  // A fresh copy of the companion identity (key wiped when the value goes).
  virtual base::Result<cspcompanionrecords::CompanionIdentityMaterial> postJoinIdentity() = 0;
  // Registry time: the lower bound (requestNow) and the current value (now);
  // the zero time when none can be read.
  virtual base::WallTime postJoinRequestNow() = 0;
  virtual base::WallTime postJoinNow() = 0;
  // The issuance store's sampled wall time.
  virtual base::Result<base::WallTime> postJoinSampledWall() = 0;
  // Deletes the attachment's status-2 recovery record, published stage only.
  virtual base::Error deletePostJoinStatus2Recovery(base::WallTime now,
                                                    const attachsupervisor::AttachmentID& id) = 0;

  // One owned identity challenge of `action` for `companion`, signed with
  // the stored key.
  virtual base::Result<cspregistryv2::PreparedChallenge> preparePostJoinChallenge(
      const cspregistryv2::Client& client, std::string_view action,
      const cspidentity::Binding& companion) = 0;
  // One Registry attempt each; the owner makes the retries.
  virtual base::Result<cspregistryv2::IdentityChallenge> executePostJoinChallenge(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const cspregistryv2::PreparedChallenge& prepared);
  virtual base::Result<cspregistryv2::PreparedPostJoinTicket> preparePrimaryPostJoinTicket(
      const cspregistryv2::Client& client, const csppostjoin::PreparedRouteSet& routes,
      base::ByteView privateKey, const cspregistryv2::PostJoinTicketParties& parties);
  virtual base::Result<cspregistryv2::PostJoinRelayAuthorization> executePostJoinTicket(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const cspregistryv2::PreparedPostJoinTicket& prepared);
  // The companion's relay product admission for `release` at `now`.
  virtual base::Result<cspproductadmission::Admission> postJoinRelayAdmission(
      base::WallTime now, const cspproductrelease::Verified& release) = 0;
  // Opens the primary ("primary_login") post-join waiting endpoint; checks
  // the bindings before any relay traffic.
  virtual base::Result<productPostJoinEndpoint> openPrimaryPostJoinEndpoint(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const csppostjoin::PreparedRouteSet& routes,
      const productPostJoinEndpointMaterial& material) = 0;

  // The status-2 retry road (post_join_status2.cpp). A port without it keeps
  // these refusals. The writes and the retirement are those of
  // status2_recovery_store.h on the package's vault; the first write runs
  // with the owner's lock held, so they take no lock of the owner's.
  virtual base::Error putPostJoinStatus2Recovery(
      std::string_view expectedStage, base::WallTime now,
      const cspcompanionrecords::status2RecoveryWrite& next);
  virtual base::Error retireInterruptedPostJoinStatus2Recovery(
      base::WallTime now, const attachsupervisor::AttachmentID& id,
      const std::array<std::uint8_t, 32>& routeDigest);
  virtual base::Result<cspregistryv2::PreparedPostJoinTicket> prepareRetryPostJoinTicket(
      const cspregistryv2::Client& client, const csppostjoin::PreparedRouteSet& routes,
      base::ByteView privateKey, const cspregistryv2::PostJoinTicketParties& parties);
  // Opens the retry ("status2_normal_retry") post-join waiting endpoint.
  virtual base::Result<productPostJoinEndpoint> openRetryPostJoinEndpoint(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const csppostjoin::PreparedRouteSet& routes, const productPostJoinEndpointMaterial& material);
};

}  // namespace csplocalpackage
