// Domain-separation labels of the vault's hashes, MACs and key derivations.
// Each is an ASCII label followed by one zero byte, which is part of the input.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace cspvault::labels {

using namespace std::string_view_literals;

inline constexpr std::string_view kHeadKey = "QS portable vault head key v1\0"sv;
inline constexpr std::string_view kRecordKey = "QS portable vault record key v1\0"sv;
inline constexpr std::string_view kCommittedRecord = "QS portable vault committed record v1\0"sv;
inline constexpr std::string_view kHeaderCheckRecordID =
    "QS portable vault header check record id v1\0"sv;
inline constexpr std::string_view kManifestRecordID = "QS portable vault manifest record id v1\0"sv;
inline constexpr std::string_view kHeadMAC = "QS portable vault head mac v1\0"sv;
inline constexpr std::string_view kHeadDigest = "QS portable vault head digest v1\0"sv;

static_assert(kHeadKey.size() == 30 && kRecordKey.size() == 32 && kCommittedRecord.size() == 38 &&
              kHeaderCheckRecordID.size() == 44 && kManifestRecordID.size() == 40 &&
              kHeadMAC.size() == 30 && kHeadDigest.size() == 33);

inline base::ByteView Bytes(std::string_view label) { return base::AsBytes(label); }

}  // namespace cspvault::labels
