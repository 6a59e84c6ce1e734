// The post-join waiting endpoints a product connection's post-join owner
// opens on the security relay: the primary Login endpoint (route
// "primary_login") and the status-2 retry endpoint (route
// "status2_normal_retry"). The LocalPackage operations that open them
// (local_package.h) check both bindings before any relay traffic, prove
// possession of the package's companion identity key and hand the relay
// client's waiting endpoint back behind productPostJoinWaiting.
//
//   auto opened = pkg.openProductPostJoinEndpoint(ctx, *client, routes, material);
//   // opened->registration: the relay's waiting observation, as received
//   auto conn = opened->waiting->AwaitPaired(ctx);   // once
//   opened->waiting->Close();                       // always
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/post_join_owner.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspregistryv2/post_join_authorization.h"
#include "companion/csprelay/waiting_endpoint.h"

namespace csplocalpackage {

inline const base::FixedError ErrRelayPossessionUnavailable{
    "portable Companion Relay possession unavailable"};
inline const base::FixedError ErrPostJoinRelayPossessionUnavailable{
    "portable Companion post-Join Relay possession unavailable"};
inline const base::FixedError ErrPostJoinRetryPossessionUnavailable{
    "portable Companion post-Join retry possession unavailable"};

// What the post-join owner passes for one opening.
struct productPostJoinEndpointMaterial {
  cspconnectioninfo::VerifiedTrust trust;
  // From an executed post-join relay ticket; spent by the opening.
  cspregistryv2::PostJoinRelayAuthorization authorization;
  cspidentity::Binding requester;  // the companion
  cspidentity::Binding target;     // the controller
  cspproductadmission::Admission admission;
};

// An opened endpoint: the waiting endpoint and the relay's registration
// bytes (the encoded waiting observation, 1..1024 bytes).
struct productPostJoinEndpoint {
  std::shared_ptr<cspcompanionrecords::productPostJoinWaiting> waiting;
  base::Bytes registration;
};

// The relay client's waiting endpoint as the post-join owner sees it.
// AwaitPaired hands the paired stream over (at most once); Close may come
// from any task and ends a pending AwaitPaired.
class relayPostJoinWaiting final : public cspcompanionrecords::productPostJoinWaiting {
 public:
  explicit relayPostJoinWaiting(csprelay::WaitingEndpoint endpoint)
      : endpoint_(std::move(endpoint)) {}
  ~relayPostJoinWaiting() override { Close(); }
  base::Result<std::shared_ptr<cspcarrier::Conn>> AwaitPaired(const base::Context& ctx) override;
  void Close() override { (void)endpoint_.Close(); }
  base::Error CloseResult() override { return endpoint_.Close(); }

 private:
  csprelay::WaitingEndpoint endpoint_;
};

}  // namespace csplocalpackage
