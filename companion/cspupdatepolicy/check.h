// One update check: fetch the published policy, keep it if it is newer, and
// decide from whatever policy is kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/accountsignin/http_transport.h"
#include "companion/cspupdatepolicy/policy.h"

namespace cspupdatepolicy {

inline const base::FixedError ErrCheckUnavailable{"update policy check unavailable"};
inline const base::FixedError ErrURL{"update policy URL rejected"};
inline const base::FixedError ErrHTTPResponse{"update policy HTTP response rejected"};
inline const base::FixedError ErrResponse{"update policy response rejected"};

// The decision, the policy it came from (zero and empty when none), whether
// a fetched policy was stored during this check, and the failure of the
// precondition, fetch, verification or store if any. A result may carry a
// decision and a failure at once.
struct CheckResult {
  UpdateDecision decision;
  std::uint64_t Revision = 0;
  std::string PublishedAt;
  std::string RefreshAfter;
  bool Refreshed = false;
  base::Error Err;
};

// Runs one check:
//   1. `client`, `url`, `policyPath` and `keys` present, `product` one of the
//      five and `runningRelease` not 0, else "unknown" with
//      ErrCheckUnavailable and nothing fetched or loaded;
//   2. `url` is https with a host and no user information, else "unknown"
//      with ErrURL;
//   3. one GET ("Accept: application/json") through `client`, which follows
//      no redirect (a redirect is the answer); a transport failure is kept
//      in Err;
//   4. status 200 (else ErrHTTPResponse) and a body of 1 to 131072 bytes
//      (else ErrResponse), then VerifyWithKeys and Store::ReplaceWithKeys:
//      the first failure is kept in Err, success sets Refreshed;
//   5. the decision comes from the stored policy (LoadWithKeys), or is
//      "unknown" when none loads.
// The response body is wiped. The caller owns and wipes the keys.
CheckResult Check(const base::Context& ctx, accountsignin::HTTPTransport* client,
                  std::string_view url, std::string_view policyPath, std::string_view product,
                  std::span<const base::Bytes> keys, std::uint64_t runningRelease);

// The body limit the check reads up to (one byte over the envelope bound).
inline constexpr std::size_t kResponseReadLimit = kMaxEnvelopeBytes + 1;

}  // namespace cspupdatepolicy
