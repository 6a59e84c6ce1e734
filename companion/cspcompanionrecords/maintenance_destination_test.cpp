#include "companion/cspcompanionrecords/maintenance_destination.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cspcompanionrecords {
namespace {

template <typename ID>
ID Filled(std::uint8_t b) {
  typename ID::Array a{};
  a.fill(b);
  return ID(a);
}

// The fixed snapshot of the independent script's known answer.
attachsupervisor::CommittedApplicationBinding Fixed() {
  attachsupervisor::CommittedApplicationBinding b;
  b.ChannelID = Filled<attachsupervisor::ChannelID>(0x01);
  b.AttachmentID = Filled<attachsupervisor::AttachmentID>(0x02);
  b.Snapshot.AttachmentID = b.AttachmentID;
  b.Snapshot.BootGeneration = Filled<attachsupervisor::BootGeneration>(0x03);
  b.Snapshot.ChannelSlotID = Filled<attachsupervisor::ChannelSlotID>(0x04);
  b.Snapshot.ConsentRecordHash.fill(0x05);
  b.Snapshot.EffectiveGrantHash.fill(0x06);
  b.Snapshot.GrantVersion = 4;
  b.Snapshot.ChannelGeneration = 0x0102030405060708;
  b.Snapshot.AuthorizationExpiry = base::WallTime::FromUnixMillis(1767229200123);
  return b;
}

TEST(MaintenanceDestinationDigest, IsTheKnownAnswer) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspsessionhosts/testdata/maintenance_continuation.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(std::to_string(maintenanceDestinationInput(Fixed()).size()), lines[1]);
  EXPECT_EQ(maintenanceDestinationDigest(Fixed()), lines[2]);
}

TEST(MaintenanceDestinationDigest, EveryFieldChangesIt) {
  const std::string base = maintenanceDestinationDigest(Fixed());
  std::vector<std::function<void(attachsupervisor::CommittedApplicationBinding&)>> changes = {
      [](auto& b) { b.ChannelID = Filled<attachsupervisor::ChannelID>(0x11); },
      [](auto& b) { b.Snapshot.AttachmentID = Filled<attachsupervisor::AttachmentID>(0x12); },
      [](auto& b) { b.Snapshot.BootGeneration = Filled<attachsupervisor::BootGeneration>(0x13); },
      [](auto& b) { b.Snapshot.ChannelSlotID = Filled<attachsupervisor::ChannelSlotID>(0x14); },
      [](auto& b) { b.Snapshot.ConsentRecordHash[0] ^= 1; },
      [](auto& b) { b.Snapshot.EffectiveGrantHash[31] ^= 1; },
      [](auto& b) { b.Snapshot.GrantVersion = 5; },
      [](auto& b) { b.Snapshot.ChannelGeneration += 1; },
      [](auto& b) {
        b.Snapshot.AuthorizationExpiry = base::WallTime::FromUnixMillis(1767229200124);
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto b = Fixed();
    changes[i](b);
    EXPECT_NE(maintenanceDestinationDigest(b), base) << i;
  }
}

}  // namespace
}  // namespace cspcompanionrecords
