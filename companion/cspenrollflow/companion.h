// The companion side of one enrollment, after a join the local user approved:
// sends the EnrollmentConsent, answers the agent's RegistrationRequest with a
// RegistrationResponse and its RegistrationUpload with the signed
// AuthorizedReceipt, and accepts the AgentAuthorizedAck. Every message travels
// sealed by the join's Transport (T0 as the binding of every seal and open).
//
// The Companion keeps nothing durable: at each step the supervisor records the
// step in the vault before the answer leaves; with a post-join route set the
// request and upload steps run under the route authority's WithCurrentRouteSet.
//
//   "READY"                          Begin                       -> "CONSENT_SENT"
//   "CONSENT_SENT"                   ReceiveRegistrationRequest  -> "RESPONSE_SENT"
//   "RESPONSE_SENT"                  ReceiveRegistrationRequest  -> "RESPONSE_SENT"
//   "RESPONSE_SENT"                  ReceiveRegistrationUpload   -> "AUTHORIZED_AWAITING_AGENT_ACK"
//   "AUTHORIZED_AWAITING_AGENT_ACK"  ReceiveRegistrationUpload   -> same (stored receipt)
//   "AUTHORIZED_AWAITING_AGENT_ACK"  ReceiveAuthorizedAck        -> "AUTHORIZED_AWAITING_CHANNEL"
//
// Any failure, including an operation in the wrong state, with the zero time or
// after Close, closes the transport, overwrites the agent confirmation with
// zeros, moves to the final "FAILED_CLOSED" and returns the step's fixed text
// without the inner error's. Whatever the supervisor committed stays committed.
//
// Each operation holds the Companion's lock for its whole length, including the
// calls into the supervisor, the route authority and the transport.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspenroll/records.h"
#include "companion/cspenrollflow/route_authority.h"
#include "companion/cspenrollflow/supervisor.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspjoinflow/manager.h"
#include "companion/cspopaque/server_setup.h"

namespace cspenrollflow {

using CompanionState = std::string_view;
inline constexpr CompanionState kStateReady = "READY";
inline constexpr CompanionState kStateConsentSent = "CONSENT_SENT";
inline constexpr CompanionState kStateResponseSent = "RESPONSE_SENT";
inline constexpr CompanionState kStateAwaitingAgentAck = "AUTHORIZED_AWAITING_AGENT_ACK";
inline constexpr CompanionState kStateAwaitingChannel = "AUTHORIZED_AWAITING_CHANNEL";
inline constexpr CompanionState kStateFailedClosed = "FAILED_CLOSED";

inline const base::FixedError ErrConfiguration{"Companion enrollment configuration rejected"};
inline const base::FixedError ErrServerSetup{"Companion enrollment server setup rejected"};
inline const base::FixedError ErrBegin{"Companion enrollment begin rejected"};
inline const base::FixedError ErrOpaqueBinding{"Companion OPAQUE binding rejected"};
inline const base::FixedError ErrRandomness{"Companion enrollment randomness unavailable"};
inline const base::FixedError ErrActivationClock{"Companion enrollment activation clock rejected"};
inline const base::FixedError ErrConsentPersistence{
    "Companion enrollment consent persistence failed"};
inline const base::FixedError ErrConsentEncoding{"Companion enrollment consent encoding rejected"};
inline const base::FixedError ErrConsentTransport{"Companion enrollment consent transport failed"};
inline const base::FixedError ErrRequest{"Companion registration request rejected"};
inline const base::FixedError ErrRequestTransport{
    "Companion registration request transport failed"};
inline const base::FixedError ErrResponsePersistence{
    "Companion registration response persistence failed"};
inline const base::FixedError ErrResponseEncoding{
    "Companion registration response encoding rejected"};
inline const base::FixedError ErrResponseTransport{
    "Companion registration response transport failed"};
inline const base::FixedError ErrUpload{"Companion registration upload rejected"};
inline const base::FixedError ErrUploadTransport{"Companion registration upload transport failed"};
inline const base::FixedError ErrUploadEncoding{"Companion registration upload encoding rejected"};
inline const base::FixedError ErrUploadRouteSet{"Companion registration upload route set rejected"};
inline const base::FixedError ErrReceiptTransport{"Companion authorized receipt transport failed"};
inline const base::FixedError ErrAck{"Companion authorized ack rejected"};
inline const base::FixedError ErrAckTransport{"Companion authorized ack transport failed"};

// The optional post-join step of an enrollment.
struct PostJoinEnrollment {
  CompanionRouteSetAuthority* Authority = nullptr;
  RegisterPrimaryEndpoint Register;
  std::function<base::WallTime()> ActivationNow;  // the registry time of the package
};

struct CompanionConfig {
  cspjoinflow::CompanionEnrollmentContext Context;  // taken over with its Transport
  CompanionSupervisor* Supervisor = nullptr;
  std::array<std::uint8_t, 32> AttachmentID{};
  cspidentity::Binding Agent;
  cspidentity::Binding Companion;
  base::SecretBytes CompanionPrivate;  // 64 bytes: seed ‖ Companion.IdentityKey
  cspopaque::ServerSetup ServerSetup;
  std::uint64_t CredentialGeneration = 0;
  base::Random* Random = nullptr;  // null: the system's secure source
  std::optional<PostJoinEnrollment> PostJoin;
};

// Print only a description: the configuration holds the private key and the
// server setup secret.
void PrintTo(const CompanionConfig& c, std::ostream* os);

class Companion {
 public:
  // Checks the configuration and returns a Companion in "READY" that owns it.
  // Errors: ErrConfiguration (supervisor or post-join parts missing; attachment
  // unknown or of an earlier boot; transport, T0, transcript hash or agent
  // confirmation missing; a binding invalid or of the wrong kind; realms
  // differ; private key not of the companion binding or its public half not
  // the one its seed derives; no server setup secret
  // or a zero ID; generation 0; the offer names other identities),
  // ErrServerSetup (the stored setup does not load, has another ID, generation
  // 0 or another companion fingerprint). On error the transport is closed.
  static base::Result<std::unique_ptr<Companion>> New(CompanionConfig config);

  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // Builds the OPAQUE binding, draws the enrollment ID and login handle, has the
  // supervisor prepare and persist the consent and returns the sealed consent.
  // Errors: ErrBegin, ErrOpaqueBinding, ErrRandomness, ErrActivationClock,
  // ErrConsentPersistence, ErrConsentEncoding, ErrConsentTransport.
  base::Result<base::Bytes> Begin(base::WallTime now, const ConsentRequest& request);

  // Opens, decodes and validates the request; the supervisor stores the
  // response (or returns the stored one for an identical request). Returns the
  // sealed response. Errors: ErrRequest, ErrRequestTransport,
  // ErrResponsePersistence, ErrResponseEncoding, ErrResponseTransport.
  base::Result<base::Bytes> ReceiveRegistrationRequest(base::ByteView sealedRequest,
                                                       base::WallTime now);

  // Opens and decodes the upload and checks its route-set profile; the
  // supervisor commits the credential and returns the receipt (the stored one
  // for an identical upload). Returns the sealed receipt. Errors: ErrUpload,
  // ErrUploadTransport, ErrUploadEncoding, ErrUploadRouteSet,
  // ErrReceiptTransport.
  base::Result<base::Bytes> ReceiveRegistrationUpload(base::ByteView sealedUpload,
                                                      base::WallTime now);

  // Opens the acknowledgement; the supervisor verifies it against its deadline,
  // the transcript and receipt hashes and the agent confirmation, and records
  // it. Errors: ErrAck, ErrAckTransport.
  base::Error ReceiveAuthorizedAck(base::ByteView sealedAck, base::WallTime now);

  // Closes and drops the transport and wipes T0, the private key, the server
  // setup and the agent confirmation. The state word is left as it is; every
  // later operation is refused. Idempotent.
  void Close();

  CompanionState State();
  // True when the agent confirmation holds only zeros (after a failure or
  // Close); for tests of the wipe.
  bool AgentConfirmationWiped();

 private:
  explicit Companion(CompanionConfig config);
  base::Error fail(const base::Error& text);
  bool usable(std::initializer_list<CompanionState> states, base::WallTime now) const;
  // Runs `step` at `now`, or under WithCurrentRouteSet at the authority time.
  base::Error atCommitTime(base::WallTime now,
                           const std::function<base::Error(base::WallTime)>& step);

  std::mutex mu_;
  CompanionConfig config_;
  bool closed_ = false;
  bool routeSetRequired_ = false;
  std::uint64_t serverSetupGeneration_ = 0;
  CompanionState state_ = kStateReady;
  PreparedConsent prepared_;
  cspenroll::EnrollmentConsent consent_;
  cspenroll::RegistrationRequest request_;
  cspenroll::RegistrationResponse response_;
};

void PrintTo(const Companion& c, std::ostream* os);

}  // namespace cspenrollflow
