// The fresh and current checks of a post-join relay authorization, and the
// wiping of its material.
#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspregistryv2/post_join_authorization.h"

namespace cspregistryv2 {
namespace {

template <std::size_t N>
bool zero(const std::array<std::uint8_t, N>& id) {
  return base::crypto::IsAllZero(id);
}

template <std::size_t N>
bool sameID(base::ByteView a, const std::array<std::uint8_t, N>& b) {
  return a.size() == N && base::crypto::ConstantTimeEqual(a, b);
}

}  // namespace

base::Error validateFreshPostJoinAuthorization(const Client& client,
                                               const PostJoinRelayAuthorization& a) {
  const base::Error& fail = ErrPostJoinRelayAuthorization;
  // 1. Both clocks.
  base::WallTime wall = client.wallNow();
  auto reading = client.continuousNow();
  if (!reading) return fail;

  // 2. The recorded values.
  if (a.client != &client || !a.prepared || !a.material || zero(a.requestSHA256) ||
      zero(a.proofSHA256) || zero(a.requestID) || a.requestExpiresAtMS == 0 ||
      a.routeExpiresAtMS == 0)
    return fail;

  // 3. The continuous window and the wall clock's step back.
  if (a.continuousDeadline < 0 || a.receiptContinuousHighWater < 0 ||
      *reading < a.receiptContinuousHighWater || *reading > a.continuousDeadline || wall.IsZero() ||
      a.receiptWallHighWater.IsZero())
    return fail;
  auto behind = a.receiptWallHighWater.Since(wall);
  if (!behind || *behind > kWallRollbackAllowance) return fail;

  // 4 and 5. The request's and the ticket's expiry, and the proof.
  auto wallMS = wall.UnixMillis();
  if (!wallMS || *wallMS < 0) return fail;
  const auto nowMS = static_cast<std::uint64_t>(*wallMS);
  {
    std::lock_guard lock(a.material->mu);
    if (nowMS > a.requestExpiresAtMS || nowMS > a.material->body.ExpiresAtMS ||
        a.material->proof.empty() ||
        !base::crypto::ConstantTimeEqual(base::crypto::Sha256(a.material->proof), a.proofSHA256))
      return fail;
  }

  // 6. The prepared request is still the one that was executed.
  const preparedRequest& p = *a.prepared;
  std::lock_guard lock(p.stateMu);
  if (p.owner != &client ||
      !base::crypto::ConstantTimeEqual(base::crypto::Sha256(p.encoded), a.requestSHA256) ||
      !sameID(p.request.RequestID.view(), a.requestID) ||
      p.request.ExpiresAtMS != a.requestExpiresAtMS ||
      p.continuousDeadline != a.continuousDeadline ||
      p.continuousHighWater < a.receiptContinuousHighWater || p.wallHighWater.IsZero() ||
      p.wallHighWater < a.receiptWallHighWater)
    return fail;
  return {};
}

base::Error validateCurrentPostJoinAuthorization(const Client& client,
                                                 const PostJoinRelayAuthorization& a) {
  const base::Error& fail = ErrPostJoinRelayAuthorization;
  if (validateFreshPostJoinAuthorization(client, a)) return fail;
  auto bundle = client.loadCurrentBundle(client.wallNow());
  if (!bundle) return fail;
  auto key = preferredTrustKey(*bundle);
  if (!key) return fail;
  base::Bytes ticket;
  PostJoinRelayTicketBody held;
  {
    std::lock_guard lock(a.material->mu);
    ticket = a.material->ticket;
    held = clonePostJoinRelayTicketBody(a.material->body);
  }
  PostJoinRelayTicket signedTicket;
  PostJoinRelayTicketBody body;
  bool same = !verifyPostJoinTicketSignature(ticket, key->KeyID, key->PublicKey) &&
              !cspwire::UnmarshalExact(ticket, signedTicket) &&
              !cspwire::UnmarshalExact(signedTicket.Body.view(), body) &&
              samePostJoinRelayTicketBody(body, held);
  clearPostJoinRelayTicketBody(&held);
  return same ? base::Error() : fail;
}

void clearPostJoinRelayAuthorizationMaterial(PostJoinRelayAuthorization* a) {
  if (!a) return;
  if (a->material) {
    std::lock_guard lock(a->material->mu);
    base::Wipe(a->material->proof);
    base::Wipe(a->material->ticket);
    clearPostJoinRelayTicketBody(&a->material->body);
  }
  *a = PostJoinRelayAuthorization();
}

}  // namespace cspregistryv2
