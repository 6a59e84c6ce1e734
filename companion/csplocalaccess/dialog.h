// The contract with the dialog program "qs-consent-dialog": the JSON request
// the companion writes to its standard input, the JSON answer it reads from
// its standard output, their strict readers and validators, and RunDialog,
// which starts the program for one decision.
//
// Request members, in JSON order (times are RFC 3339 texts):
//   "request_id"         always; 32 lower-case hexadecimal digits
//   "mode"               always; "new", "handover", "continuation", "action"
//                        or "mobile_ai"
//   "language"           always; "de" or "en"
//   "connection_label"   always; connection label form
//   "comparison_code"    when not empty; 1 to 64 of A-Z, a-z, 0-9, space and
//                        "-"; in "mobile_ai" exactly 8 of A-Z, 2-7
//   "invitation_expiry"  when present; non-zero, year 2000 to 9999
//   "access_expiry"      when present; non-zero, year 2000 to 9999
//   "maximum_access_ms"  when not 0; 0 to 28 800 000
//   "decision_window"    when present; {"anchor_ns" >= 0, "duration_ns" 1 to
//                        86 400 000 000 000}, anchored on the continuous clock
//   "other_connections"  always; 0 to 32
//   "agent_unavailable"  when true; only in mode "new"
//   "existing"           when present; the session's policy now
//   "action"             when present; {"operation", "arguments" (raw JSON),
//                        "individual"}
//   "platform"           when not empty; "mobile_ai" only: macos|windows|linux
//   "lifecycle"          when not empty; "mobile_ai" only: end|park|wait
//   "card"               when present; a valid PresentationCard
// and by mode:
//   new           no existing, no action; 0 to 32 others
//   handover      a valid existing policy; no action, no invitation expiry,
//                 no comparison code
//   continuation  an existing policy with the agent; as handover otherwise,
//                 1 to 32 others
//   action        no existing; an action whose operation is in the built-in
//                 agent registry, whose arguments (1 to 1 048 576 bytes) pass
//                 its argument validation, and that is individual when its
//                 catalog is "companion.privilege"; no expiry or code
//   mobile_ai     no existing, action or invitation expiry; the code of 8;
//                 exactly 0 others; access expiry, platform and lifecycle
//
// Response members, in JSON order: "request_id" (always), "allow" (always),
// "policy" (when present), "connection_receipt" (when true), "action_choice"
// (when not empty: "DENY", "ONCE", "SAME_FUNCTION", "ALL_ACTIONS"). What a
// response may choose is fixed by the request (ValidateResponse).
//
// Strict reading (DecodeDialogRequest, DecodeDialogResponse): 1 to 2 097 152
// bytes; a first pass over the tokens refuses a value deeper than 8 (the
// top-level value is at depth 0), a member name repeated in any object
// (compared after unescaping, also inside raw values) and any syntax error;
// a second pass fills the record, refusing members it does not have, names
// matched exactly or else ignoring letter case (two members reaching one
// field are refused); only white space may follow the value; then the record
// is validated.
//
// Every failure is the one ErrDialogDataRejected (presentation_card.h): no
// detail of peer data reaches the caller. Plain values; no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csplocalaccess/presentation_card.h"

namespace continuous {
class Clock;
}

namespace csplocalaccess {

inline constexpr std::size_t kMaxDialogBytes = 2097152;
inline constexpr std::size_t kMaxActionArgumentsBytes = 1048576;
inline constexpr int kMaxDialogDepth = 8;
inline constexpr std::int64_t kMaxAccessMs = 28800000;
inline constexpr std::int64_t kMaxDecisionWindowNs = 86400000000000;
inline constexpr std::int64_t kMaxOtherConnections = 32;

inline constexpr std::string_view kModeNew = "new";
inline constexpr std::string_view kModeHandover = "handover";
inline constexpr std::string_view kModeContinuation = "continuation";
inline constexpr std::string_view kModeAction = "action";
inline constexpr std::string_view kModeMobileAI = "mobile_ai";

inline constexpr std::string_view kChoiceDeny = "DENY";
inline constexpr std::string_view kChoiceOnce = "ONCE";
inline constexpr std::string_view kChoiceSameFunction = "SAME_FUNCTION";
inline constexpr std::string_view kChoiceAllActions = "ALL_ACTIONS";

// When the decision closes: a continuous clock reading (nanoseconds since
// boot) and the time from it.
struct DecisionWindow {
  std::int64_t AnchorNs = 0;
  std::int64_t DurationNs = 0;
  friend bool operator==(const DecisionWindow&, const DecisionWindow&) = default;
};

// The maintenance action to confirm.
struct ActionPrompt {
  std::string Operation;
  std::string Arguments;  // one JSON value, as raw text
  bool Individual = false;
  friend bool operator==(const ActionPrompt&, const ActionPrompt&) = default;
};

struct DialogResponse;

struct DialogRequest {
  std::string RequestID;
  std::string Mode;
  std::string Language;
  std::string ConnectionLabel;
  std::string ComparisonCode;
  std::optional<base::WallTime> InvitationExpiry;
  std::optional<base::WallTime> AccessExpiry;
  std::int64_t MaximumAccessMs = 0;
  std::optional<csplocalaccess::DecisionWindow> DecisionWindow;
  std::int64_t OtherConnections = 0;
  bool AgentUnavailable = false;
  std::optional<csplocalaccess::Policy> Existing;
  std::optional<ActionPrompt> Action;
  std::string Platform;
  std::string Lifecycle;
  std::optional<PresentationCard> Card;

  // No error when every request rule holds (header comment).
  base::Error Validate() const;
  // No error when this request is valid and `response` answers it: the same
  // id; for "action" no policy, no receipt, "allow" false exactly for "DENY"
  // and a choice of DENY or ONCE (or SAME_FUNCTION or ALL_ACTIONS for an
  // action that is not individual); otherwise no choice, and a refusal
  // carries neither policy nor receipt, while an allowance carries a valid
  // policy (without the agent when the request said "agent_unavailable") that
  // in "new" is not "view" with the agent (a receipt may be asked), in
  // "handover" is AddHandoverMedia(existing, its media), in "continuation"
  // is the existing policy, in "mobile_ai" is agent-only; only "new" may ask
  // for a receipt.
  base::Error ValidateResponse(const DialogResponse& response) const;
  // The policy offered first: the existing one in "handover" and
  // "continuation", agent-only in "mobile_ai", in "new" media "interactive"
  // with the agent unless unavailable. "action" has none. ErrDialogDataRejected
  // for those and for an invalid request.
  base::Result<csplocalaccess::Policy> DefaultPolicy() const;

  friend bool operator==(const DialogRequest&, const DialogRequest&) = default;
};

struct DialogResponse {
  std::string RequestID;
  bool Allow = false;
  std::optional<csplocalaccess::Policy> Policy;
  bool ConnectionReceipt = false;
  std::string ActionChoice;
  friend bool operator==(const DialogResponse&, const DialogResponse&) = default;
};

// Compact JSON in member order, absent optional members left out, written by
// the project's JSON writer (action arguments compacted, "<", ">", "&",
// U+2028 and U+2029 escaped in their strings).
std::string EncodeDialogRequest(const DialogRequest& request);
std::string EncodeDialogResponse(const DialogResponse& response);

// Strict reading, then Validate. ErrDialogDataRejected.
base::Result<DialogRequest> DecodeDialogRequest(std::string_view data);
// Strict reading, then request.ValidateResponse. ErrDialogDataRejected.
base::Result<DialogResponse> DecodeDialogResponse(std::string_view data,
                                                  const DialogRequest& request);

// Runs `program` (an absolute path: the dialog renderer of the packaged
// runtime the caller has just verified) for one decision and returns its
// validated answer:
//   1. refuses an ended context or a relative path;
//   2. validates the request;
//   3. when the context has a deadline, sets "decision_window" to the
//      continuous clock's reading and the time left until the deadline
//      (refusing an unreadable clock or no time left) and validates again, so
//      a deadline more than 24 hours away is refused;
//   4. encodes the request (at most 2 097 152 bytes);
//   5. starts the program without arguments in its own process group, with
//      this process's environment; its standard input gets exactly the
//      encoded request and then end of input, its standard output is
//      collected up to 2 097 152 bytes (one byte more fails the run), its
//      standard error goes to /dev/null; the group is killed when the context
//      ends;
//   6. after the exit (or kill) waits at most 2 seconds for the streams to
//      close (refusing when they do not), kills whatever the program left in
//      its group (as a closing job would), then refuses a start failure, a
//      non-zero exit, an overflow or a context that has ended;
//   7. reads the output strictly as the answer to the request as sent.
// Blocks until the program has exited and its streams are drained. Every
// failure is ErrDialogDataRejected.
base::Result<DialogResponse> RunDialog(const base::Context& ctx, std::string_view program,
                                       const DialogRequest& request);
// As above with the continuous clock `clock` for the window.
base::Result<DialogResponse> RunDialog(const base::Context& ctx, std::string_view program,
                                       const DialogRequest& request, continuous::Clock& clock);
// As above, but the program that runs is the open file `programFd` (not
// owned; started with fexecve, `program` only names it as argv[0]): the
// caller opens the program before it verifies the package and checks that
// the verified path is that very file, so a file swapped in at the path
// afterwards never runs.
base::Result<DialogResponse> RunDialog(const base::Context& ctx, std::string_view program,
                                       int programFd, const DialogRequest& request);
base::Result<DialogResponse> RunDialog(const base::Context& ctx, std::string_view program,
                                       int programFd, const DialogRequest& request,
                                       continuous::Clock& clock);

// Short descriptions for test output; a card prints redacted.
void PrintTo(const DialogRequest& request, std::ostream* os);
void PrintTo(const DialogResponse& response, std::ostream* os);

}  // namespace csplocalaccess
