// The key agreement of a join: one Noise NN handshake bound to the signed
// intent and offer, the join exporter, the composite transcript and the key
// schedule with the short authentication string (SAS).
//
// Calling order on the companion (Noise responder):
//
//   auto hs = NewHandshake(RoleCompanion, t0, random);
//   hs->ReadMessage1(message1);
//   auto m2 = hs->WriteMessage2();                  // message 2 and a SplitPair
//   auto exported = m2->pair->ExportAndRekey();     // exporter, binding, Transport
//   auto transport = exported->TakeTransport();
//   auto transcript = JoinTranscript(t0, message1, m2->message, exported->ChannelBinding);
//   auto derived = Derive(exported->JoinExporter.view(), transcript->hash);
//
// The agent (Noise initiator, used by controllers and tests) calls
// WriteMessage1 and ReadMessage2 instead, which yield the same SplitPair.
//
// The prologue is "QS link_join_v1 Noise NN" ‖ 0x00 ‖ SHA-256(T0), so both
// sides must hold the same T0 or the agent cannot read message 2.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/cspjoin/noise.h"
#include "companion/cspjoin/transport.h"

namespace cspjoin {

inline constexpr std::string_view kNoisePrologueLabel{"QS link_join_v1 Noise NN\0", 25};
inline constexpr std::string_view kCompositeTranscriptLabel{
    "QS link_join_v1 composite transcript\0", 37};
inline constexpr std::string_view kAgentConfirmationLabel{"QS link_join_v1 agent confirmation\0",
                                                          35};
inline constexpr std::string_view kCompanionConfirmationLabel{
    "QS link_join_v1 companion confirmation\0", 39};
inline constexpr std::string_view kSASLabel{"QS link_join_v1 SAS40\0", 22};
inline constexpr std::string_view kSASAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

inline constexpr std::size_t kNoiseMessage1Size = 32;
inline constexpr std::size_t kNoiseMessage2Size = 48;

inline const base::FixedError ErrHandshakeInputs{"bounded link_join_v1 handshake inputs required"};
inline const base::FixedError ErrNoiseMessage1{"Noise message 1 rejected"};
inline const base::FixedError ErrNoiseMessage2State{"Noise message 2 is not allowed in this state"};
inline const base::FixedError ErrNoiseMessage2Failed{"Noise message 2 generation failed"};
// Agent side only.
inline const base::FixedError ErrNoiseMessage1Failed{"Noise message 1 generation failed"};
inline const base::FixedError ErrNoiseMessage2{"Noise message 2 rejected"};
inline const base::FixedError ErrSplitPairConsumed{"Noise split pair already consumed or invalid"};
inline const base::FixedError ErrTranscriptInputs{
    "complete link_join_v1 transcript inputs required"};
inline const base::FixedError ErrDeriveInputs{"join exporter and transcript hash must be 32 bytes"};

// The two cipher states of a finished handshake and its channel binding.
// Produced by WriteMessage2 (or ReadMessage2), consumed by ExportAndRekey.
class SplitPair;

// What a finished handshake exports: the 32-byte channel binding (the Noise
// handshake hash), the join exporter and the rekeyed transport, which the
// owner takes out exactly once.
struct Exported {
  Role role = RoleAgent;
  std::array<std::uint8_t, 32> ChannelBinding{};
  base::SecretBytes JoinExporter;  // 32 bytes
  // The transport; null after the first call.
  std::unique_ptr<Transport> TakeTransport() { return std::move(transport); }

  std::unique_ptr<Transport> transport;  // set by ExportAndRekey; take it with TakeTransport
};
void PrintTo(const Exported& e, std::ostream* os);

class SplitPair {
 public:
  SplitPair(Role role, noise::CipherState split1, noise::CipherState split2,
            const std::array<std::uint8_t, 32>& channelBinding);
  SplitPair(const SplitPair&) = delete;
  SplitPair& operator=(const SplitPair&) = delete;

  // JoinExporter = HKDF-Extract(SHA-256, salt = channel binding, ikm = key of
  // split1 ‖ key of split2), taken from the keys as split; then both states
  // are rekeyed (REKEY, counters unchanged) into the Transport. The pair is
  // consumed once its checks pass, whatever happens next.
  // Errors: ErrSplitPairConsumed (second call, a state missing); the cipher's
  // errors for a failing rekey.
  base::Result<Exported> ExportAndRekey();

 private:
  std::mutex mu_;
  Role role_;
  std::optional<noise::CipherState> split1_;
  std::optional<noise::CipherState> split2_;
  base::Bytes channelBinding_;
  bool consumed_ = false;
};

struct Message2 {
  base::Bytes message;  // 48 bytes
  std::unique_ptr<SplitPair> pair;
};

// One join's Noise handshake. Every operation runs under the handshake's own
// lock. A failed read or write discards the Noise state, after which every
// call is refused.
class Handshake {
 public:
  // Use NewHandshake, which checks the role and T0 and builds the prologue.
  Handshake(Role role, base::ByteView prologue, base::Random& random);
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // Responder: reads message 1 (exactly 32 bytes, empty payload).
  // Errors: ErrNoiseMessage1 for a wrong role or state, a wrong length or a
  // failed read; the state is discarded on every refusal.
  base::Error ReadMessage1(base::ByteView message);

  // Responder: writes message 2 (48 bytes, empty payload) and returns it with
  // the split pair. Errors: ErrNoiseMessage2State (no state, completed, wrong
  // role or message 1 not read; the state stays); ErrNoiseMessage2Failed (the
  // write failed; the state is discarded).
  base::Result<Message2> WriteMessage2();

  // Initiator: writes message 1 (32 bytes). Errors: ErrNoiseMessage1Failed for
  // a wrong role or state or a failed write (the state is then discarded).
  base::Result<base::Bytes> WriteMessage1();

  // Initiator: reads message 2 (exactly 48 bytes, empty payload) and returns
  // the split pair. Errors: ErrNoiseMessage2 (the state is discarded).
  base::Result<std::unique_ptr<SplitPair>> ReadMessage2(base::ByteView message);

 private:
  std::unique_ptr<SplitPair> MakePair();

  std::mutex mu_;
  Role role_;
  std::optional<noise::HandshakeState> state_;
  bool completed_ = false;
};

// NewHandshake: a handshake for `role` bound to T0. `random` supplies the
// ephemeral key and must outlive the handshake. Errors: ErrHandshakeInputs
// for a role other than 0 or 1 or an empty T0.
base::Result<std::unique_ptr<Handshake>> NewHandshake(Role role, base::ByteView t0,
                                                      base::Random& random);

// The 57-byte prologue for T0.
base::Bytes NoisePrologue(base::ByteView t0);

struct Transcript {
  base::Bytes encoded;                  // CBOR [T0, message 1, message 2, channel binding]
  std::array<std::uint8_t, 32> hash{};  // SHA-256(label ‖ encoded)
};

// The composite transcript. Errors: ErrTranscriptInputs unless T0 is not
// empty, message 1 is 32 bytes, message 2 48 and the channel binding 32.
base::Result<Transcript> JoinTranscript(base::ByteView t0, base::ByteView message1,
                                        base::ByteView message2, base::ByteView channelBinding);

// The join key schedule.
struct Derived {
  base::SecretBytes AgentConfirmation;      // 32 bytes
  base::SecretBytes CompanionConfirmation;  // 32 bytes
  base::SecretBytes SASBytes;               // 5 bytes
  std::string SAS;                          // 8 characters of kSASAlphabet

  // Zeroes the keys, the SAS bytes and the SAS text.
  void Clear();
};
void PrintTo(const Derived& d, std::ostream* os);

// HKDF-Expand(SHA-256) of the exporter with label ‖ transcript hash for each
// output; the SAS is the base32 text of the 5 SAS bytes. Errors:
// ErrDeriveInputs unless both inputs are 32 bytes; HKDF's errors.
base::Result<Derived> Derive(base::ByteView joinExporter, base::ByteView transcriptHash);

// RFC 4648 base32 of 5 bytes, without padding: 8 characters.
std::string SASText(base::ByteView sasBytes);

}  // namespace cspjoin
