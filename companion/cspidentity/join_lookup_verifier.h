// Checks the registry's answers to join binding lookups and accepts at most one
// answer per request.
//
// One verifier serves one registry trust bundle (a new bundle needs a new
// verifier). Verify may run on several tasks at once: every check up to the
// signature runs without the lock; the lock covers only the pruning of expired
// entries, the replay test and the insertion, which form one step, so of two
// simultaneous checks of answers to one request exactly one succeeds. Only an
// accepted answer changes state; the replay set keeps each accepted request's
// hash until that answer's expiry millisecond has passed.
//
//   auto verifier = NewJoinLookupResponseVerifier(bundle, bundle.Revision, now);
//   if (base::Error err = (*verifier)->Verify(request, response, subject, now)) ...
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/registry_trust.h"

namespace cspidentity {

inline const base::FixedError ErrJoinLookupTrust{"join lookup trust rejected"};
inline const base::FixedError ErrJoinLookupResponse{"join binding response rejected"};
inline const base::FixedError ErrJoinLookupConsumed{"join binding response already consumed"};

class JoinLookupResponseVerifier {
 public:
  JoinLookupResponseVerifier(const JoinLookupResponseVerifier&) = delete;
  JoinLookupResponseVerifier& operator=(const JoinLookupResponseVerifier&) = delete;

  // Checks `signedResponse` as the registry's answer to `signedRequest` about
  // `expectedSubject` at `now`: the request passes
  // DecodeJoinBindingLookupRequest and asks about exactly that subject; the
  // bundle still passes ValidateAt and the request names its preferred key;
  // the answer is an exact envelope and body echoing the request (purpose,
  // audience, key, request hash, nonce, subject hash), Status 1, the subject's
  // generation, a lifetime within the request's and at most 30000 ms, issued
  // within 120 s of `now` and not yet expired; the bundle key it names holds
  // its issue time in its window and its signature verifies. Then the request
  // is marked consumed until the answer expires. Errors:
  // ErrJoinLookupResponse for every refusal above, ErrJoinLookupConsumed when
  // an answer to this request was accepted before and has not yet expired.
  base::Error Verify(base::ByteView signedRequest, base::ByteView signedResponse,
                     const Binding& expectedSubject, base::WallTime now);

 private:
  friend base::Result<std::unique_ptr<JoinLookupResponseVerifier>> NewJoinLookupResponseVerifier(
      const RegistryTrustBundle& bundle, std::uint64_t minimumRevision, base::WallTime now);
  JoinLookupResponseVerifier(RegistryTrustBundle bundle, std::uint64_t minimumRevision)
      : bundle_(std::move(bundle)), minimumRevision_(minimumRevision) {}

  // The first key in list order whose KeyID is `keyID` and whose window holds
  // `at`.
  const RegistryTrustKey* bundleKey(base::ByteView keyID, base::WallTime at) const;

  const RegistryTrustBundle bundle_;  // private deep copy, never changed
  const std::uint64_t minimumRevision_;
  std::mutex mu_;
  std::map<std::array<std::uint8_t, 32>, base::WallTime> consumed_;  // guarded by mu_
};

// A verifier for `bundle`, which must pass ValidateAt(now, minimumRevision)
// (else ErrJoinLookupTrust); it keeps its own copy of the bundle and checks it
// again at every Verify with the same floor.
base::Result<std::unique_ptr<JoinLookupResponseVerifier>> NewJoinLookupResponseVerifier(
    const RegistryTrustBundle& bundle, std::uint64_t minimumRevision, base::WallTime now);

}  // namespace cspidentity
