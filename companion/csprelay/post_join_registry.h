// What a post-join waiting endpoint needs of the registry client, as small
// interfaces: the client's clock, one single-use post-join relay
// authorization attempt, and the waiting authority that attempt creates for
// the route.
//
// RegistryPostJoinAuthorizer implements them over the registry client and its
// post-join authorization; tests put fakes in their place. Their errors never leave this package:
// every failure of an opening or a wait is ErrChannelUnavailable.
#pragma once

#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/post_join_authorization.h"
#include "companion/cspregistryv2/post_join_wire.h"

namespace csprelay {

// The registry's authority over one waiting route.
class PostJoinWaitingAuthority {
 public:
  virtual ~PostJoinWaitingAuthority() = default;
  // Passes while the authority is current (the client's
  // RequireCurrentPostJoinWaitingAuthority). Called every 10 ms while an
  // endpoint waits, and before every byte of its acknowledgement line.
  virtual base::Error RequireCurrentPostJoinWaitingAuthority() = 0;
  // Runs `body` at most once for the authority, within 1 s, while it is
  // current (the client's RunCurrentPostJoinWaitingTransition); every later
  // call fails. The body's failure fails the transition.
  virtual base::Error RunCurrentPostJoinWaitingTransition(
      const base::Context& ctx, const std::function<base::Error()>& body) = 0;
};

// Run by the registry with its own copies of the proof and the signed ticket
// (wiped afterwards), a check that the authorization is still fresh, and a
// copy of the decoded ticket body. Returns the registered connection.
using PostJoinAttempt = std::function<base::Result<std::unique_ptr<cspcarrier::Conn>>(
    const base::Context& ctx, base::ByteView proof, base::ByteView ticket,
    const std::function<base::Error()>& fresh, const cspregistryv2::PostJoinRelayTicketBody& body)>;

struct PostJoinAttemptResult {
  std::unique_ptr<cspcarrier::Conn> connection;
  std::shared_ptr<PostJoinWaitingAuthority> authority;  // for requester role "endpoint"
};

// A registry client holding one post-join relay authorization.
class PostJoinRelayAuthorizer {
 public:
  virtual ~PostJoinRelayAuthorizer() = default;
  // The client's wall time (authenticated registry time when it holds one).
  virtual base::WallTime TimeNow() const = 0;
  // Claims the authorization (single use, whatever the attempt's outcome;
  // a refusal before the claim leaves it unclaimed) and runs `attempt` once.
  // Closes a connection the attempt returned when the attempt failed.
  virtual base::Result<PostJoinAttemptResult> RunCurrentPostJoinRelayAuthorizationAttempt(
      const base::Context& ctx, const PostJoinAttempt& attempt) = 0;
};

// Over the registry client (made by Client::New) and one post-join
// authorization; both must outlive it. The waiting authority it hands out
// keeps its own share of the client.
class RegistryPostJoinAuthorizer final : public PostJoinRelayAuthorizer {
 public:
  RegistryPostJoinAuthorizer(const cspregistryv2::Client& client,
                             const cspregistryv2::PostJoinRelayAuthorization& authorization)
      : client_(client), authorization_(authorization) {}
  base::WallTime TimeNow() const override { return client_.TimeNow(); }
  base::Result<PostJoinAttemptResult> RunCurrentPostJoinRelayAuthorizationAttempt(
      const base::Context& ctx, const PostJoinAttempt& attempt) override;

 private:
  const cspregistryv2::Client& client_;
  const cspregistryv2::PostJoinRelayAuthorization& authorization_;
};

}  // namespace csprelay
