// Consent control messages with the phone: the prompt that shows a pending
// start request, the phone's decision, the commit that tells the phone to go
// ahead, the abort that withdraws an approval, and the phone's commit result.
//
// Each message is one JSON object of at most 65536 bytes. Messages we send are
// written by encode* with their members in a fixed order; replies are read by
// decodeDecision and decodeCommitResult through decodeStrict, which refuses
// unknown members, duplicates and names that differ from ours in letter case,
// before anything of the content is looked at.
//
// The effective-options digest binds the options the person approved to the
// commit: SHA-256 over a length-prefixed byte string of the decoded values
// (member order and white space of the JSON do not change it).
//
// Plain data and free functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "companion/cspstartapi/service.h"
#include "companion/cspstartrequest/records.h"
#include "companion/cspwire/json.h"

namespace cspstartbridge {

inline const base::FixedError ErrPrompt{"local start prompt rejected"};
inline const base::FixedError ErrPromptOptions{"local start prompt options rejected"};
inline const base::FixedError ErrBoundedControl{"bounded local start control required"};
inline const base::FixedError ErrBoundedJSON{"bounded local start JSON required"};
inline const base::FixedError ErrTrailingJSON{"trailing local start JSON rejected"};
inline const base::FixedError ErrDecision{"local start decision rejected"};
inline const base::FixedError ErrTerminalDecision{"terminal local start decision rejected"};
inline const base::FixedError ErrApprovedDecision{"approved local start decision rejected"};
inline const base::FixedError ErrEffectiveDigest{"local start effective-options digest rejected"};
inline const base::FixedError ErrDecisionOutcome{"local start decision outcome rejected"};
inline const base::FixedError ErrCommitResult{"local start commit result rejected"};
inline const base::FixedError ErrOptions{"local start options rejected"};
inline const base::FixedError ErrCapabilities{"local start capabilities rejected"};

inline constexpr std::size_t kMaxControlBytes = 65536;
inline constexpr std::string_view kTypePrompt = "external_companion_start_prompt";
inline constexpr std::string_view kTypeDecision = "external_companion_start_decision";
inline constexpr std::string_view kTypeCommit = "external_companion_start_commit";
inline constexpr std::string_view kTypeAbort = "external_companion_start_abort";
inline constexpr std::string_view kTypeCommitResult = "external_companion_start_commit_result";
inline constexpr std::string_view kOutcomeApproved = "approved";
inline constexpr std::string_view kOutcomeDenied = "denied";
inline constexpr std::string_view kOutcomeExpired = "expired";
inline constexpr std::string_view kOutcomeCancelled = "cancelled";
inline constexpr std::string_view kDigestLabel = "QS-CSP-1/effective-options/v1";

// The start options as they travel to and from the phone.
struct Options {
  std::string TargetOS;
  bool ConsoleStart = false;
  bool OCRLayoutDetection = false;
  std::string ArtifactSource;
  std::string ReturnProfile;
  std::string TargetNetwork;
  bool InternetSharing = false;
  std::string AuthorizationMode;
  std::vector<std::string> Capabilities;
  std::uint64_t LifetimeSeconds = 0;
  bool KeepMobileConnected = false;

  friend bool operator==(const Options&, const Options&) = default;

  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&Options::TargetOS>("target_os"),
                                JSONMember<&Options::ConsoleStart>("console_start"),
                                JSONMember<&Options::OCRLayoutDetection>("ocr_layout_detection"),
                                JSONMember<&Options::ArtifactSource>("artifact_source"),
                                JSONMember<&Options::ReturnProfile>("return_profile"),
                                JSONMember<&Options::TargetNetwork>("target_network"),
                                JSONMember<&Options::InternetSharing>("internet_sharing"),
                                JSONMember<&Options::AuthorizationMode>("authorization_mode"),
                                JSONMember<&Options::Capabilities>("capabilities"),
                                JSONMember<&Options::LifetimeSeconds>("lifetime_seconds"),
                                JSONMember<&Options::KeepMobileConnected>("keep_mobile_connected"));
  }
};

struct Requester {
  std::string PublicID;
  std::string DisplayName;
  std::string Fingerprint;
  std::string Profile;
  friend bool operator==(const Requester&, const Requester&) = default;
};

struct Prompt {
  std::int64_t Version = 1;
  std::string Type{kTypePrompt};
  std::string OperationRef;
  std::string AttemptNonce;
  cspstartbridge::Requester Requester;
  Options Requested;
  std::uint64_t GrantVersion = 0;
  std::uint64_t ExpiresAtUnixMS = 0;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

struct Decision {
  std::int64_t Version = 0;
  std::string Type;
  std::string OperationRef;
  std::string AttemptNonce;
  std::string Outcome;
  std::string Code;                           // left out when empty
  std::optional<cspwire::JSONRaw> Effective;  // left out when absent
  std::string EffectiveDigest;                // left out when empty
  // Decoded from Effective by decodeDecision for an approval; not on the wire.
  Options EffectiveOptions;

  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&Decision::Version>("version"), JSONMember<&Decision::Type>("type"),
        JSONMember<&Decision::OperationRef>("operation_ref"),
        JSONMember<&Decision::AttemptNonce>("attempt_nonce"),
        JSONMember<&Decision::Outcome>("outcome"), JSONMember<&Decision::Code>("code"),
        JSONMember<&Decision::Effective>("effective"),
        JSONMember<&Decision::EffectiveDigest>("effective_digest"));
  }
};

// A commit, or (with type kTypeAbort and a reason in Code) an abort.
struct Commit {
  std::int64_t Version = 1;
  std::string Type{kTypeCommit};
  std::string OperationRef;
  std::string AttemptNonce;
  std::string EffectiveDigest;
  std::string Code;  // left out when empty; always empty in a commit
  friend bool operator==(const Commit&, const Commit&) = default;
};

struct CommitResult {
  std::int64_t Version = 0;
  std::string Type;
  std::string OperationRef;
  std::string AttemptNonce;
  std::string EffectiveDigest;
  bool Accepted = false;
  std::string Code;  // left out when empty

  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&CommitResult::Version>("version"), JSONMember<&CommitResult::Type>("type"),
        JSONMember<&CommitResult::OperationRef>("operation_ref"),
        JSONMember<&CommitResult::AttemptNonce>("attempt_nonce"),
        JSONMember<&CommitResult::EffectiveDigest>("effective_digest"),
        JSONMember<&CommitResult::Accepted>("accepted"), JSONMember<&CommitResult::Code>("code"));
  }
};

// The prompt for one presentation of `p` under `nonce`. ErrPrompt for a bad
// reference, nonce or requester field; ErrPromptOptions when the requested
// options break a rule or suggest internet sharing (such a request is never
// shown: it stays pending until it expires).
base::Result<Prompt> promptFor(std::string_view nonce, const cspstartapi::LocalPrompt& p);

// JSON text of a message, members in their fixed order; ErrBoundedControl when
// the text would be empty or over kMaxControlBytes.
base::Result<std::string> encode(const Prompt& m);
base::Result<std::string> encode(const Commit& m);
// The phone's side, for peers and tests.
base::Result<std::string> encode(const Decision& m);
base::Result<std::string> encode(const CommitResult& m);
std::string encodeOptions(const Options& o);

// The decision in `reply`, checked and with EffectiveOptions decoded for an
// approval. Correlation with the prompt is the exchange's business.
base::Result<Decision> decodeDecision(std::string_view reply);
base::Result<CommitResult> decodeCommitResult(std::string_view reply);

// Reads `data` (1 to kMaxControlBytes bytes of JSON, one value) into `target`:
// ErrBoundedJSON for size, syntax or two members of one object with the same
// name (ambiguous text is not read at all), ErrTrailingJSON for anything but
// white space after the value, and the JSON reader's own error
// (cspwire::ErrJSONObjectRequired) for a member the target does not name
// exactly, or a value of the wrong type.
template <cspwire::JSONRecord T>
base::Error decodeStrict(std::string_view data, T& target);

// No error when `o` keeps every rule; else ErrCapabilities or ErrOptions.
base::Error validateOptions(const Options& o);
// The unpadded base64url SHA-256 of the digest input of `o`.
std::string effectiveOptionsDigest(const Options& o);
// The byte string effectiveOptionsDigest hashes.
std::string effectiveOptionsDigestInput(const Options& o);
// Exactly the unpadded base64url text of 32 bytes.
bool validDigest(std::string_view text);

Options wireOptions(const cspstartrequest::Options& o);
// Capabilities copied and sorted ascending.
cspstartrequest::Options nativeOptions(const Options& o);

namespace detail {
// Syntax, size and trailing-text checks of decodeStrict; sets `names` to the
// top-level member names when the object reads.
base::Error strictFraming(std::string_view data, std::vector<std::string>& names);
}  // namespace detail

template <cspwire::JSONRecord T>
base::Error decodeStrict(std::string_view data, T& target) {
  std::vector<std::string> names;
  if (base::Error err = detail::strictFraming(data, names)) return err;
  // The reader matches names ignoring letter case; only exact names pass here.
  static constexpr auto kFields = T::JSONFields();
  for (const std::string& name : names) {
    bool known =
        cspwire::ApplyFields(kFields, [&](const auto&... f) { return ((f.name == name) || ...); });
    if (!known) return cspwire::ErrJSONObjectRequired;
  }
  return cspwire::DecodeJSONObject(data, kMaxControlBytes, target);
}

}  // namespace cspstartbridge
