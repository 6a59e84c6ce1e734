// The application adoption target the login flow builds when an application
// endpoint adopts a committed login, and the supervisor's login channel
// identifier derived from the login channel identifier.
//
// There is no decoder: the target is only ever built and digested locally, and
// its validation needs the login channel identifier besides the record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/csppostjoin/conventions.h"
#include "companion/cspwire/cbor.h"

namespace csppostjoin {

inline constexpr std::string_view kApplicationAdoptionTargetDomain =
    "QS Link Application adoption target v1";
inline constexpr std::string_view kSupervisorChannelIDLabel = "QS supervisor login channel id v1";
inline constexpr std::size_t kMaxApplicationAdoptionTarget = 512;
inline constexpr std::size_t kMaxApplicationEndpointIDBytes = 128;

inline const base::FixedError ErrApplicationAdoptionTarget{"Application adoption target rejected"};
inline const base::FixedError ErrLoginChannelID{"Login channel ID rejected"};

struct ApplicationAdoptionTarget {
  std::string Domain;                          // kApplicationAdoptionTargetDomain
  std::uint64_t Version = 0;                   // 1
  base::NullableBytes CompanionBindingSHA256;  // 32
  base::NullableBytes AttachmentID;            // 32
  base::NullableBytes SupervisorChannelID;     // 16: DeriveSupervisorChannelID(login channel)
  base::NullableBytes ChannelSlotID;           // 32
  std::uint64_t ChannelGeneration = 0;         // positive
  base::NullableBytes BootGeneration;          // 16
  std::string ApplicationEndpointID;           // text rule, 1..128 bytes
  std::uint64_t GrantVersion = 0;              // positive

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = ApplicationAdoptionTarget;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Version>(2),
                               Field<&R::CompanionBindingSHA256>(3), Field<&R::AttachmentID>(4),
                               Field<&R::SupervisorChannelID>(5), Field<&R::ChannelSlotID>(6),
                               Field<&R::ChannelGeneration>(7), Field<&R::BootGeneration>(8),
                               Field<&R::ApplicationEndpointID>(9), Field<&R::GrantVersion>(10));
  }
};

// The first 16 bytes of SHA-256(kSupervisorChannelIDLabel ‖ 0x00 ‖ channel ID);
// the 66-byte input is wiped afterwards. ErrLoginChannelID unless the login
// channel identifier is exactly 32 bytes.
base::Result<std::array<std::uint8_t, 16>> DeriveSupervisorChannelID(base::ByteView loginChannelID);

// Derives the supervisor channel identifier (a failure rejects the target),
// then checks every field in key order, SupervisorChannelID against the derived
// value in constant time. ErrApplicationAdoptionTarget on any failure.
base::Error validateApplicationAdoptionTarget(base::ByteView loginChannelID,
                                              const ApplicationAdoptionTarget& target);

// Validates, then encodes within 512 bytes. ErrApplicationAdoptionTarget.
base::Result<base::Bytes> EncodeApplicationAdoptionTarget(base::ByteView loginChannelID,
                                                          const ApplicationAdoptionTarget& target);

// domainDigest(kApplicationAdoptionTargetDomain, encoding); fails exactly when
// encoding fails.
base::Result<Digest> ApplicationAdoptionTargetDigest(base::ByteView loginChannelID,
                                                     const ApplicationAdoptionTarget& target);

}  // namespace csppostjoin
