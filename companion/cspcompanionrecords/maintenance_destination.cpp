#include "companion/cspcompanionrecords/maintenance_destination.h"

#include "base/hash.h"

namespace cspcompanionrecords {
namespace {

void appendBigEndian(base::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void append(base::Bytes& out, base::ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

}  // namespace

base::Bytes maintenanceDestinationInput(
    const attachsupervisor::CommittedApplicationBinding& binding) {
  const auto& s = binding.Snapshot;
  base::Bytes out;
  out.reserve(kMaintenanceDestinationInput);
  append(out, base::AsBytes(kMaintenanceDestinationLabel));
  out.push_back(0);
  append(out, binding.ChannelID.view());
  append(out, s.AttachmentID.view());
  append(out, s.BootGeneration.view());
  append(out, s.ChannelSlotID.view());
  append(out, s.ConsentRecordHash);
  append(out, s.EffectiveGrantHash);
  appendBigEndian(out, s.GrantVersion);
  appendBigEndian(out, s.ChannelGeneration);
  appendBigEndian(out, static_cast<std::uint64_t>(s.AuthorizationExpiry.UnixMillis().value_or(0)));
  return out;
}

std::string maintenanceDestinationDigest(
    const attachsupervisor::CommittedApplicationBinding& binding) {
  return base::ToHex(base::crypto::Sha256(maintenanceDestinationInput(binding)));
}

}  // namespace cspcompanionrecords
