// File names of the vault's records, manifests and staging files.
//
//   record file    <record id, 64 hex>-<generation>-<committed digest, 64 hex>.vrec
//   manifest file  <transaction generation>-<committed digest, 64 hex>.vmanifest
//   staging file   .qs-stage-<32 hex>
//
// Hexadecimal digits are lower case; generations are decimal without leading
// zeros, 1 to 2^63−1. Formatting and parsing are exact inverses, so a file's name
// can be compared with its content. The patterns are compiled once and only read
// afterwards, so any thread may use these functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace cspvault {

using ID32 = std::array<std::uint8_t, 32>;

struct RecordFileName {
  ID32 RecordID{};
  std::uint64_t Generation = 0;
  ID32 CommittedDigest{};
};

struct ManifestFileName {
  std::uint64_t Generation = 0;
  ID32 CommittedDigest{};
};

// Error: ErrRecordFileNameInputs unless id and digest are 32 bytes and the
// generation is 1 to 2^63−1.
base::Result<std::string> recordFileName(base::ByteView recordID, std::uint64_t generation,
                                         base::ByteView committedDigest);

// Error: ErrManifestFileNameInputs unless the generation is 1 to 2^63−1 and the
// digest 32 bytes.
base::Result<std::string> manifestFileName(std::uint64_t generation,
                                           base::ByteView committedDigest);

// Error: ErrMalformedRecordFileName for anything but a name recordFileName gives.
base::Result<RecordFileName> parseRecordFileName(std::string_view name);

// Error: ErrMalformedManifestFileName for anything but a name manifestFileName gives.
base::Result<ManifestFileName> parseManifestFileName(std::string_view name);

// True for ".qs-stage-" followed by exactly 32 lower-case hexadecimal digits.
bool IsStageFileName(std::string_view name);

// A staging name for 16 random bytes.
std::string StageFileName(base::ByteView random16);

}  // namespace cspvault
