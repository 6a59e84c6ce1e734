// The supervisor's identifiers and the two functions that draw random ones.
//
// Each identifier is a fixed-size array of bytes of its own type, so that an
// attachment's 32 bytes can never be passed where a slot's are expected.
// Identifiers compare byte for byte in constant time, never as text. The
// all-zero value of each stands for "absent".
//
//   AttachmentID             32 bytes  "att_" + unpadded base64url (47 characters)
//   ChannelID                16 bytes  "chn_" + unpadded base64url (26 characters)
//   OperationID              16 bytes  "op_"  + unpadded base64url (25 characters)
//   BootGeneration           16 bytes  no text form; all zero: no boot
//   ChannelSlotID            32 bytes  no text form
//   LocalMobileDetachHandle  32 bytes  no text form
//   LocalMobileReturnHandle  32 bytes  no text form
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "base/bytes.h"
#include "base/ct.h"
#include "base/error.h"
#include "base/io.h"

namespace attachsupervisor {

// The bytes of one identifier type; Self is the identifier type itself.
template <std::size_t N, typename Self>
class FixedID {
 public:
  using Array = std::array<std::uint8_t, N>;
  static constexpr std::size_t kSize = N;

  constexpr FixedID() = default;
  constexpr explicit FixedID(const Array& bytes) : bytes_(bytes) {}

  // The identifier of exactly N bytes; nothing for any other length.
  static std::optional<Self> FromBytes(base::ByteView bytes) {
    if (bytes.size() != N) return std::nullopt;
    Array a{};
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return Self(a);
  }

  const Array& bytes() const { return bytes_; }
  base::ByteView view() const { return base::ByteView(bytes_); }
  operator base::ByteView() const { return view(); }

  // True for the all-zero ("absent") value; constant time.
  bool IsZero() const { return base::crypto::IsAllZero(bytes_); }

  friend bool operator==(const FixedID& a, const FixedID& b) {
    return base::crypto::ConstantTimeEqual(a.bytes_, b.bytes_);
  }

 private:
  Array bytes_{};
};

struct AttachmentID : FixedID<32, AttachmentID> {
  using FixedID::FixedID;
  // "att_" and the unpadded base64url of the bytes; never fails.
  std::string String() const;
};

struct ChannelID : FixedID<16, ChannelID> {
  using FixedID::FixedID;
  // "chn_" and the unpadded base64url of the bytes; never fails.
  std::string String() const;
};

struct OperationID : FixedID<16, OperationID> {
  using FixedID::FixedID;
  // "op_" and the unpadded base64url of the bytes; never fails.
  std::string String() const;
};

struct BootGeneration : FixedID<16, BootGeneration> {
  using FixedID::FixedID;
};

struct ChannelSlotID : FixedID<32, ChannelSlotID> {
  using FixedID::FixedID;
};

struct LocalMobileDetachHandle : FixedID<32, LocalMobileDetachHandle> {
  using FixedID::FixedID;
};

struct LocalMobileReturnHandle : FixedID<32, LocalMobileReturnHandle> {
  using FixedID::FixedID;
};

// Hash-map key hashing for identifiers (their leading bytes; they are random).
struct IDHash {
  template <std::size_t N, typename Self>
  std::size_t operator()(const FixedID<N, Self>& id) const {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(h) && i < N; ++i) h = (h << 8) | id.bytes()[i];
    return h;
  }
};

// Test output: the text form, or hex for a boot generation.
void PrintTo(const AttachmentID& id, std::ostream* os);
void PrintTo(const ChannelID& id, std::ostream* os);
void PrintTo(const OperationID& id, std::ostream* os);
void PrintTo(const BootGeneration& id, std::ostream* os);

// A random draw came back all zero every time (kMaxRandomDraws draws): the
// source is broken, and an all-zero identifier would read as "absent".
inline const base::FixedError ErrRandomAllZero{"random source returned only all-zero values"};
inline constexpr int kMaxRandomDraws = 4;

// The system's secure random source as a reader; it never fails or ends.
base::Reader& SystemRandomReader();

// Exactly 16 or 32 bytes read from `reader` (the system's secure source when
// null). A draw that comes back all zero is drawn again, up to
// kMaxRandomDraws draws in all. Errors: the reader's (a short read ending the
// data is base::ErrUnexpectedEOF, none at all base::ErrEOF), with no value;
// ErrRandomAllZero.
base::Result<std::array<std::uint8_t, 16>> newRandom16(base::Reader* reader);
base::Result<std::array<std::uint8_t, 32>> newRandom32(base::Reader* reader);

}  // namespace attachsupervisor
