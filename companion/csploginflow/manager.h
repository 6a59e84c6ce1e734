// Manager: the companion's side of the link_login_v1 login, one session per
// login offer.
//
// The manager never touches a connection. The login runtime driver reads each
// frame, hands its payload to one operation with the current wall-clock time
// and writes what the operation returns:
//
//   AcceptIntent (0x31 -> 0x32)   verified intent, resolved and validated record,
//                                 signed offer                       OFFER_CREATED
//   ConsumeKE1   (0x33 -> 0x34)   OPAQUE server, KE2                 OPAQUE_ATTEMPTED
//   ConsumeKE3   (0x35)           login keys, secure channel         OPAQUE_COMPLETE
//   ReceiveAgentBind (0x36 <->)   proof of possession both ways      AGENT_BOUND
//   ReceiveAgentFinishedContext   reconciliation (status 0/1)        AWAITING_LOCAL_Y
//                                 status 2: published, login ends    FAILED_CLOSED
//   ConfirmLocalY                 ready message / refusal            READY / DENIED
//   ReceiveAgentAckAndCommit      durable commit, committed message  CONNECTED
//   TakeConnectedChannelResult    the one-shot Handoff of the channel
//
// Ends: DENIED, EXPIRED, FAILED_CLOSED; every move into one clears the
// session's secrets (OPAQUE server, channel, pending handoff, direction and
// confirmation keys, the record's registration record and server setup). An
// operation called in the wrong state ends the session instead of serving it.
// Every refusal reads "LOGIN_UNAVAILABLE" so a peer learns nothing about which
// check failed; only the local consent refusal, the configuration refusal of
// New and a failing random source have texts of their own.
//
// No tasks and no timers: expiry is applied when a session is looked up and
// whenever an intent is accepted. A session lives until the earlier of 300 s
// after acceptance and its intent's expiry; an ended session is forgotten 300 s
// after its expiry, together with its intent entry (by then the intent itself
// has expired, so an intent is still accepted at most once).
//
// Locks: the manager lock guards `closed`, the configuration and both tables;
// each session has its own lock; the order is manager before session. Resolve
// runs with no lock held (AcceptIntent repeats its checks afterwards); the
// store's CommitChannel and the status-2 coordinator are called under the
// session lock and must not call back into the manager. Expiry and counting
// only try a session's lock: a session busy in a slow commit is left for the
// next scan and counted as active, so new logins never wait behind it.
//
//   auto m = csploginflow::New(config);               // one companion identity, one boot
//   auto [summary, offer] = *m->AcceptIntent(intentFrame, now);
//   auto ke2 = m->ConsumeKE1(summary.OfferID, ke1, now);
//   ...
//   auto handoff = m->TakeConnectedChannelResult(summary.OfferID, now);
//   m->Close();
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplogin/secure_channel.h"
#include "companion/csploginflow/records.h"
#include "companion/internal/csploginhandoff/handoff.h"

namespace csploginflow {

inline const base::FixedError ErrLoginUnavailable{"LOGIN_UNAVAILABLE"};
inline const base::FixedError ErrLocalConsentRejected{"login local consent rejected"};
inline const base::FixedError ErrConfiguration{"login manager configuration rejected"};

using OfferID = std::array<std::uint8_t, 32>;
using Bytes32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kStateOfferCreated = "OFFER_CREATED";
inline constexpr std::string_view kStateOpaqueAttempted = "OPAQUE_ATTEMPTED";
inline constexpr std::string_view kStateOpaqueComplete = "OPAQUE_COMPLETE";
inline constexpr std::string_view kStateAgentBound = "AGENT_BOUND";
inline constexpr std::string_view kStateAwaitingLocalY = "AWAITING_LOCAL_Y";
inline constexpr std::string_view kStateReady = "READY";
inline constexpr std::string_view kStateCommitting = "COMMITTING";
inline constexpr std::string_view kStateConnected = "CONNECTED";
inline constexpr std::string_view kStateDenied = "DENIED";
inline constexpr std::string_view kStateExpired = "EXPIRED";
inline constexpr std::string_view kStateFailedClosed = "FAILED_CLOSED";

using State = std::string;

struct Config {
  cspidentity::Binding Companion;                 // Kind "companion", valid
  base::ByteView CompanionPrivate;                // 64-byte Ed25519; New copies it
  std::array<std::uint8_t, 16> BootGeneration{};  // not all zero
  int MaximumPending = 0;                         // 1..64 active sessions
  csplogin::Store* Store = nullptr;               // required; outlives the manager
  base::Random* Random = nullptr;                 // none: the system source
  std::string ApplicationEndpointID;              // at most 128 bytes; set: adoption target
  Status2Coordinator* Status2 = nullptr;
  bool DirectStatus2 = false;  // exactly one of Status2 / DirectStatus2 for status 2
};

struct OfferSummary {
  csploginflow::OfferID OfferID{};
  Bytes32 AttachmentID{};
  Bytes32 RetiredAttachmentID{};
  Bytes32 ChannelSlotID{};
  std::uint64_t Generation = 0;
  bool LocalYRequired = false;
  base::WallTime ExpiresAt;
};

struct AcceptedOffer {
  OfferSummary Summary;
  base::Bytes Offer;  // signed offer envelope for frame 0x32
};

struct AdmissionCandidate {
  Bytes32 AttachmentID{};
  Bytes32 RetiredAttachmentID{};
  Bytes32 ControllerIdentity{};  // the agent's raw Ed25519 public key
  std::string Realm;
  cspidentity::PublicID ControllerPublicID;
  std::string ControllerName;
  std::string Profile;  // "link_login_v1"
  Bytes32 RequestedGrantHash{};
  Bytes32 ConsentRecordHash{};
  Bytes32 EffectiveGrantHash{};
  AuthorizationRecord Authorization;
};

// The committed login as handed to the supervisor; the channel's ownership
// passes with it.
struct ConnectedChannelResult {
  std::unique_ptr<csplogin::SecureChannel> Channel;
  Bytes32 ChannelID{};
  Bytes32 AttachmentID{};
  Bytes32 RetiredAttachmentID{};
  Bytes32 ChannelSlotID{};
  std::uint64_t ChannelGeneration = 0;
  std::array<std::uint8_t, 16> BootGeneration{};
  std::array<std::uint8_t, 64> TranscriptHash{};
  Bytes32 ConsentRecordHash{};
  Bytes32 EffectiveGrantDigest{};
  Bytes32 ControllerIdentity{};  // join fingerprint of the agent's key
  std::string Realm;
  cspidentity::PublicID ControllerPublicID;
  std::string ControllerName;
  AuthorizationRecord Authorization;
};

using ConnectedHandoff = csploginhandoff::Handoff<ConnectedChannelResult>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- Offer and OPAQUE exchange ----

  // The signed offer for a signed intent. Refusals leave no session and no
  // intent entry behind.
  base::Result<AcceptedOffer> AcceptIntent(base::ByteView intent, base::WallTime now);
  base::Result<base::Bytes> ConsumeKE1(const OfferID& offer, base::ByteView ke1,
                                       base::WallTime now);
  base::Error ConsumeKE3(const OfferID& offer, base::ByteView ke3, base::WallTime now);
  // The session's state without applying expiry; false when unknown.
  std::pair<csploginflow::State, bool> State(const OfferID& offer);
  // The consent prompt's view of a bound session (AGENT_BOUND, AWAITING_LOCAL_Y
  // or READY); other states are refused without a change.
  base::Result<csploginflow::AdmissionCandidate> AdmissionCandidate(const OfferID& offer,
                                                                    base::WallTime now);
  // Ends and forgets a session that is not CONNECTED.
  base::Error AbortOffer(const OfferID& offer);
  // Ends every session, forgets every intent and wipes the private key.
  base::Error Close();

  // ---- Binds, reconciliation, consent and commit ----

  base::Result<base::Bytes> ReceiveAgentBind(const OfferID& offer, base::ByteView frame,
                                             base::WallTime now);
  base::Result<base::Bytes> ReceiveAgentFinished(const OfferID& offer, base::ByteView frame,
                                                 base::WallTime now);
  base::Result<base::Bytes> ReceiveAgentFinishedContext(const base::Context& ctx,
                                                        const OfferID& offer, base::ByteView frame,
                                                        base::WallTime now);
  // True once after a status-2 reconciliation was made for the offer.
  bool TakePublishedStatus2(const OfferID& offer);
  // A refusal always denies the login ("login local consent rejected").
  base::Result<base::Bytes> ConfirmLocalY(const OfferID& offer, bool approved, base::WallTime now);
  base::Result<base::Bytes> ReceiveAgentAckAndCommit(const OfferID& offer, base::ByteView frame,
                                                     base::WallTime now);
  base::Result<std::shared_ptr<ConnectedHandoff>> TakeConnectedChannelResult(const OfferID& offer,
                                                                             base::WallTime now);

  // Internal to the package (session.h).
  struct Session;

 private:
  friend base::Result<std::shared_ptr<Manager>> New(const Config& config);
  friend class ManagerTestPeer;
  explicit Manager(const Config& config);

  base::Result<std::shared_ptr<Session>> session(const OfferID& offer, base::WallTime now);
  // Under mu_.
  base::Error admitLocked(const Bytes32& intentID, base::WallTime now);
  void expireLocked(base::WallTime now);
  int activeCountLocked();
  bool validateHandoff(const OfferID& offer, const std::shared_ptr<Session>& made,
                       const ConnectedHandoff& handoff, base::WallTime now);
  Bytes32 random32();

  std::mutex mu_;
  bool closed_ = false;
  Config config_;
  base::SecretBytes privateKey_;
  base::Random* random_;
  std::map<OfferID, std::shared_ptr<Session>> sessions_;
  std::map<Bytes32, OfferID> intents_;
};

// The application adoption target of a committed channel, encoded, with its
// domain digest (key 11 and key 12 of the committed message). The companion
// binding's encoding is hashed and wiped. Error: ErrLoginUnavailable.
struct AdoptionTarget {
  base::Bytes encoded;
  Bytes32 digest{};
};
base::Result<AdoptionTarget> buildAdoptionTarget(const cspidentity::Binding& companion,
                                                 const ChannelPlan& plan,
                                                 const Bytes32& loginChannelID,
                                                 const std::array<std::uint8_t, 16>& boot,
                                                 std::string_view endpointID,
                                                 std::uint64_t grantVersion);

// A manager for `config`, or ErrConfiguration.
base::Result<std::shared_ptr<Manager>> New(const Config& config);

}  // namespace csploginflow
