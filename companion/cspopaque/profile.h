// The link's OPAQUE profile: the fixed literals of its documents and the realm
// rule shared by the identities, the context and the server setup.
#pragma once

#include <cstdint>
#include <string_view>

namespace cspopaque {

inline constexpr std::string_view kProfile = "link_opaque_pop_v1";
inline constexpr std::string_view kSuite =
    "QS-LINK-OPAQUE-POP-V1/OPAQUE-3DH-RISTRETTO255-SHA512/HKDF-SHA512/HMAC-SHA512/SHA512/"
    "KSF-IDENTITY";
static_assert(kSuite.size() == 96);

inline constexpr std::string_view kClientIdentityDomain = "QS Link OPAQUE client v1";
inline constexpr std::string_view kServerIdentityDomain = "QS Link OPAQUE server v1";
inline constexpr std::string_view kContextDomain = "QS Link OPAQUE context v1";
inline constexpr std::string_view kServerSetupPublicDomain =
    "QS Link OPAQUE server setup public v1";
inline constexpr std::string_view kClientRole = "controller";
inline constexpr std::string_view kServerRole = "target";

// Hashed with a trailing zero byte in front of the hashed material.
inline constexpr std::string_view kCredentialIdLabel = "QS Link OPAQUE credential id v1";
inline constexpr std::string_view kServerSetupIdLabel = "QS Link OPAQUE server setup id v1";

inline constexpr std::size_t kFingerprintSize = 32;
inline constexpr std::size_t kMaxIdentitySize = 512;
inline constexpr std::uint64_t kMaxGeneration = (std::uint64_t(1) << 63) - 1;

// Generations are 1..2^63-1.
inline bool validGeneration(std::uint64_t g) { return g >= 1 && g <= kMaxGeneration; }

// Valid UTF-8 already in NFC, 1..128 bytes, without U+0000..U+001F or
// U+007F..U+009F.
bool validRealm(std::string_view realm);

}  // namespace cspopaque
