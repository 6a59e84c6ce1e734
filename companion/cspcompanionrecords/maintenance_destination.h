// The destination digest of a committed application channel: it names
// exactly one channel, so the source's "adoption" claim confirms that very
// channel and no other. SHA-256 over 219 bytes:
//   "telvora/maintenance-destination/v1" and one zero byte (35), the
//   binding's ChannelID (16), then the snapshot's attachment identifier (32),
//   BootGeneration (16), ChannelSlotID (32), ConsentRecordHash (32),
//   EffectiveGrantHash (32), GrantVersion and ChannelGeneration (unsigned,
//   8 each, big-endian) and AuthorizationExpiry as signed big-endian Unix
//   milliseconds (8; a zero time writes 0).
#pragma once

#include <string>

#include "base/bytes.h"
#include "companion/attachsupervisor/login_adoption.h"

namespace cspcompanionrecords {

inline constexpr std::string_view kMaintenanceDestinationLabel =
    "telvora/maintenance-destination/v1";
inline constexpr std::size_t kMaintenanceDestinationInput = 219;

// The 219 input bytes.
base::Bytes maintenanceDestinationInput(
    const attachsupervisor::CommittedApplicationBinding& binding);
// Their SHA-256 as 64 lower-case hexadecimal characters.
std::string maintenanceDestinationDigest(
    const attachsupervisor::CommittedApplicationBinding& binding);

}  // namespace cspcompanionrecords
