// Call response documents: the check every call response passes before it
// leaves the companion, and the builder of failed-call documents.
//
// A document has one of four states, each with exactly the members it allows
// ("absent" is not present, or an empty string for a text member; a raw
// member given as null counts as present):
//   accepted   operation_ref, status_url, effect (not_executed|unknown), context_delta
//   completed  result (an object), evidence, context_delta
//   failed     error, context_delta
//   cancelled  effect (any of three), optional result (an object), optional evidence,
//              context_delta
// Unknown members are refused in the document, its error and its context
// (strict payload decoding, payload.h). RFC 3339 date-times are read with 1 to
// 9 fractional digits, "T"/"t", "Z"/"z" or a numeric offset.
//
// Pure functions, callable from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"

namespace cspapplication {

inline const base::FixedError ErrCallResponseRequestID{"call response request identifier rejected"};
inline const base::FixedError ErrCallResponse{"call response rejected"};
inline const base::FixedError ErrFailedCallResponse{"failed call response rejected"};
inline const base::FixedError ErrAcceptedCallResponse{"accepted call response rejected"};
inline const base::FixedError ErrCancelledCallResponse{"cancelled call response rejected"};
inline const base::FixedError ErrCompletedCallResponse{"completed call response rejected"};
inline const base::FixedError ErrUnknownCallResponseState{"unknown call response state"};
inline const base::FixedError ErrCallResponseEvidence{"call response evidence rejected"};
inline const base::FixedError ErrFailedCallProjection{"failed call projection rejected"};
inline const base::FixedError ErrFailedCallContextProjection{
    "failed call context projection rejected"};

// No error when `document` is a valid call response to `requestID`; otherwise
// one of the errors above.
base::Error ValidateCallResponse(std::string_view document, std::string_view requestID);

// The member checks, over raw JSON text of the member.
bool validResponseError(std::string_view raw);
bool validResponseContext(std::string_view raw);
bool validResponseEvidence(std::string_view raw);

// A failed-call document: request_id, state "failed", error {code, effect,
// message, retryable} and context_delta, members in ascending order. With no
// context (or an empty one) the context is state_revision 0 observed at `now`.
// Errors: ErrFailedCallProjection, ErrFailedCallContextProjection.
base::Result<std::string> FailedCallPayload(std::string_view requestID, std::string_view code,
                                            std::string_view message, std::string_view effect,
                                            bool retryable, base::WallTime now,
                                            std::span<const std::string_view> contexts = {});

// Builds failed-call documents in a dispatcher's own way (with its context).
class CallFailureProjector {
 public:
  virtual ~CallFailureProjector() = default;
  virtual base::Result<std::string> ProjectCallFailure(std::string_view requestID,
                                                       std::string_view code,
                                                       std::string_view message,
                                                       std::string_view effect, bool retryable) = 0;
};

// RFC 3339 date-time reading and UTC writing (up to nine fractional digits,
// trailing zeros dropped).
bool validRFC3339(std::string_view text);
std::string FormatRFC3339UTC(base::WallTime time);

}  // namespace cspapplication
