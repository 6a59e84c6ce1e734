// Bulk transfer: the vocabulary of the package and its one wire format.
//
// Bulk transfer moves whole files, hash-verified, between the companion and
// the peer of one application channel, beside the agent calls on that
// channel. Every transfer is described completely by its Manifest (id,
// direction, size, SHA-256), which both ends must agree on; the sender
// announces it (open), sends the bytes in order (chunks of at most
// MaxChunkSize), repeats it (finish), and the receiver answers with an
// acknowledgement once it verified and stored the file. A receiver may ask a
// sender that queued a file to start (ready); either side may cancel.
//
// On the wire a message is a CBOR map with unsigned keys in the deterministic
// encoding of cspwire (profile "link_bulk_v1", version 1); optional fields
// are left out when zero or empty, and Decode accepts only that one
// canonical encoding. Each message travels as one sealed record of the
// application channel, next to the application envelopes.
//
// Everything here is free of shared state and may run on any thread.
//
//   cspbulk::Message m{.Kind = cspbulk::KindCancel, .TransferID = id,
//                      .Direction = cspbulk::DirectionUpload,
//                      .CancelCode = std::string(cspbulk::CancelIOFailed)};
//   base::Result<base::Bytes> wire = cspbulk::Encode(m);
//   base::Result<cspbulk::Message> back = cspbulk::Decode(*wire);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace cspbulk {

// ---- Limits ----------------------------------------------------------------

// The total size of a transfer, the end of every chunk, and the largest
// maximum a store, manifest check or prepared file accepts.
inline constexpr std::uint64_t MaxTransferSize = std::uint64_t{1} << 40;
// The data of one chunk message; also the sender's read buffer.
inline constexpr std::size_t MaxChunkSize = 49152;
// One encoded message accepted by Decode.
inline constexpr std::size_t MaxMessageSize = 61440;
inline constexpr std::size_t MinTransferIDSize = 16;
inline constexpr std::size_t MaxTransferIDSize = 128;

inline constexpr std::string_view kProfile = "link_bulk_v1";
inline constexpr std::uint64_t kVersion = 1;

// ---- Kinds and directions --------------------------------------------------

enum Kind : std::uint64_t {
  KindOpen = 1,    // sender: total size and SHA-256 of the whole file
  KindChunk = 2,   // sender: one piece of the file at a byte offset
  KindFinish = 3,  // sender: every byte sent; repeats size and SHA-256
  KindCancel = 4,  // either side: ends the transfer with a cancel code
  KindAck = 5,     // receiver: file verified and stored
  KindReady = 6,   // receiver: asks the sender to start a queued file
};

// A tag every message of a transfer carries; the roles follow from who
// queued or expected the transfer, the direction only has to match.
enum Direction : std::uint64_t {
  DirectionUpload = 1,    // the peer sends to the companion
  DirectionDownload = 2,  // the companion sends to the peer
};

// ---- Cancel codes and state words ------------------------------------------

inline constexpr std::string_view CancelIOFailed = "io_failed";
inline constexpr std::string_view CancelSessionClosed = "session_closed";
inline constexpr std::string_view CancelSourceChanged = "source_changed";
inline constexpr std::string_view CancelCallerCancelled = "caller_cancelled";
inline constexpr std::string_view CancelIntegrityFailed = "integrity_failed";
inline constexpr std::string_view CancelDeadlineExceeded = "deadline_exceeded";

// True for exactly one of the six codes above (letter case counts).
bool ValidCancelCode(std::string_view code);

// The state of a transfer, incoming or outgoing.
using ReceiveState = std::string;
inline constexpr std::string_view StatePrepared = "prepared";
inline constexpr std::string_view StateActive = "active";
inline constexpr std::string_view StateVerified = "verified";
inline constexpr std::string_view StateFailed = "failed";
inline constexpr std::string_view StateCancelled = "cancelled";

// ---- Records -----------------------------------------------------------------

using Digest = std::array<std::uint8_t, 32>;

struct Message {
  cspbulk::Kind Kind = static_cast<cspbulk::Kind>(0);
  std::string TransferID;
  cspbulk::Direction Direction = static_cast<cspbulk::Direction>(0);
  std::uint64_t Offset = 0;
  std::uint64_t TotalSize = 0;
  base::Bytes SHA256;
  base::Bytes Data;
  std::string CancelCode;

  // Overwrites and drops the digest and the data.
  void Wipe();

  friend bool operator==(const Message&, const Message&) = default;
};

struct Manifest {
  std::string TransferID;
  cspbulk::Direction Direction = static_cast<cspbulk::Direction>(0);
  std::uint64_t TotalSize = 0;
  Digest SHA256{};

  // The maximum must be 1 to MaxTransferSize and not below TotalSize, else
  // ErrManifestSize; then the manifest must pass Validate as an open message
  // (that error unchanged).
  base::Error Validate(std::uint64_t maximum) const;
  // "<id> <size> bytes"; the digest is never shown.
  std::string String() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct Progress {
  std::string TransferID;
  cspbulk::Direction Direction = static_cast<cspbulk::Direction>(0);
  ReceiveState State;
  std::uint64_t Bytes = 0;
  std::uint64_t TotalSize = 0;
  Digest SHA256{};
  std::string Path;       // the verified file, only for a received "verified" one
  std::string ErrorCode;  // the cancel code that ended the transfer

  friend bool operator==(const Progress&, const Progress&) = default;
};

// Sends one message on the channel; returns once it was handed on or refused.
using SendFunc = std::function<base::Error(const base::Context&, const Message&)>;
using ProgressFunc = std::function<void(const Progress&)>;
// Takes a verified incoming file away (move or copy) before returning.
using VerifiedReceiver = std::function<base::Error(const Manifest&, const std::string& path)>;

// ---- Errors ------------------------------------------------------------------

inline const base::FixedError ErrIdentityOrBounds{"bulk transfer identity or bounds rejected"};
inline const base::FixedError ErrOpenMessage{"bulk open message rejected"};
inline const base::FixedError ErrChunkMessage{"bulk chunk message rejected"};
inline const base::FixedError ErrTerminalMessage{"bulk terminal message rejected"};
inline const base::FixedError ErrCancelMessage{"bulk cancel message rejected"};
inline const base::FixedError ErrMessageKind{"bulk message kind rejected"};
inline const base::FixedError ErrBoundedMessage{"bounded bulk message required"};
inline const base::FixedError ErrMessageEncoding{"bulk message encoding rejected"};
inline const base::FixedError ErrMessageContract{"bulk message contract rejected"};
inline const base::FixedError ErrManifestSize{"bulk manifest size rejected"};

// ---- Operations --------------------------------------------------------------

// True for 16 to 128 bytes, each an ASCII letter, digit, ".", "_", ":" or "-".
bool ValidTransferID(std::string_view id);

// Identity and bounds first (ErrIdentityOrBounds), then the fields each kind
// carries: every field a kind does not carry must be zero or empty.
base::Error Validate(const Message& message);

// Validate, then the canonical encoding (with version and profile). Does not
// apply MaxMessageSize.
base::Result<base::Bytes> Encode(const Message& message);

// ErrBoundedMessage for an empty input or one above MaxMessageSize (before
// any parsing); ErrMessageEncoding for anything but the canonical encoding;
// ErrMessageContract for another version or profile or a message Validate
// refuses (the copied digest and data are wiped then).
base::Result<Message> Decode(base::ByteView data);

// The manifest a message of kind open, finish, ack or ready describes (its
// digest must be 32 bytes, which Validate ensures).
Manifest ManifestOf(const Message& message);

// A Progress of the manifest's identity in the given state.
Progress ProgressOf(const Manifest& manifest, std::string_view state, std::uint64_t bytes);

}  // namespace cspbulk
