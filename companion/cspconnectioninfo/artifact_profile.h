// The artifact trust profile every build carries: its product role, build
// identity and release channel, the manufacturer's artifact roots (one Ed25519
// key per registry audience) and, optionally, the account authority keys.
//
// A VerifiedArtifactProfile keeps only the accepted bytes; every question
// decodes them again into a fresh copy, so no caller can alter what another
// sees, and time enters only as the argument of each question.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspwire/cbor.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kArtifactProfileDomain = "QS portable artifact trust profile v1";
inline constexpr std::string_view kArtifactRootDomain = "QS artifact Registry update root v1";
// Ends with one zero byte, which belongs to the label.
inline constexpr std::string_view kArtifactRootKeyIDLabel{
    "QS Registry bundle update root key id v1\0", 41};
inline constexpr std::size_t kMaxArtifactProfileBytes = 65536;
inline constexpr std::size_t kMaxArtifactRoots = 16;

inline const base::FixedError ErrProfileEncoding{"artifact trust profile encoding rejected"};
inline const base::FixedError ErrProfileAccountAuthority{"artifact Account authority rejected"};
inline const base::FixedError ErrAccountKeysNotSeparate{
    "Account and manufacturer keys must be separate"};
inline const base::FixedError ErrProfileToken{"artifact trust profile token rejected"};
inline const base::FixedError ErrReleaseRootsUnavailable{"artifact release roots unavailable"};
inline const base::FixedError ErrReleaseRoot{"artifact release root rejected"};
inline const base::FixedError ErrUpdateRoot{"artifact update root rejected"};
inline const base::FixedError ErrUpdateRootKeyID{"artifact update root key id rejected"};
inline const base::FixedError ErrProfile{"artifact trust profile rejected"};
inline const base::FixedError ErrProfileRoot{"artifact trust profile root rejected"};
inline const base::FixedError ErrAudienceUnavailable{"artifact trust audience unavailable"};
inline const base::FixedError ErrDiscoveryRole{"artifact discovery role rejected"};
inline const base::FixedError ErrUpdateSignature{"signed trust update signature rejected"};

struct ArtifactRootEntry {
  std::string Domain;    // kArtifactRootDomain
  std::string Audience;  // a valid realm
  std::uint64_t RootEpoch = 0;
  base::NullableBytes RootKeyID;  // ArtifactRootKeyID(Audience, RootEpoch, PublicKey)
  base::NullableBytes PublicKey;
  std::uint64_t NotBeforeMS = 0;
  std::uint64_t NotAfterMS = 0;  // last valid millisecond (inclusive)

  // ErrUpdateRoot for a field rule or `nowMS` outside [NotBeforeMS,
  // NotAfterMS] (both ends inclusive); ErrUpdateRootKeyID when RootKeyID is not
  // the computed one (constant time).
  base::Error validateAt(std::uint64_t nowMS) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = ArtifactRootEntry;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Audience>(2),
                               Field<&R::RootEpoch>(3), Field<&R::RootKeyID>(4),
                               Field<&R::PublicKey>(5), Field<&R::NotBeforeMS>(6),
                               Field<&R::NotAfterMS>(7));
  }
  friend bool operator==(const ArtifactRootEntry&, const ArtifactRootEntry&) = default;
};

// A decoded profile overwrites its byte strings (the build identity, the
// roots' and account authorities' key ids and keys) with zeros when it goes
// away or is assigned over, so no decoded copy outlives its holder.
struct ArtifactTrustProfile {
  ArtifactTrustProfile() = default;
  ArtifactTrustProfile(const ArtifactTrustProfile&) = default;
  ArtifactTrustProfile(ArtifactTrustProfile&&) noexcept = default;
  ArtifactTrustProfile& operator=(const ArtifactTrustProfile& other);
  ArtifactTrustProfile& operator=(ArtifactTrustProfile&& other) noexcept;
  ~ArtifactTrustProfile();

  std::string Domain;         // kArtifactProfileDomain
  std::uint64_t Version = 0;  // 1
  std::string ProductRole;
  base::NullableBytes ArtifactBuildID;                                 // 32 bytes
  std::string Channel;                                                 // "production" or "test"
  std::vector<ArtifactRootEntry> Roots;                                // 1 to 16
  std::vector<cspidentity::AccountAuthorityEntry> AccountAuthorities;  // left out when empty

  // The root of `audience` for a profile of `role`: the profile's fields
  // (ErrProfile), every root distinct in audience and valid at nowMS
  // (ErrProfileRoot), then the matching one (ErrAudienceUnavailable).
  base::Result<ArtifactRootEntry> rootForProduct(std::string_view audience, std::string_view role,
                                                 std::uint64_t nowMS) const;
  // As rootForProduct, for the controller roles "qs-link", "qs-mobile" and
  // "qs-desktop" only (ErrDiscoveryRole).
  base::Result<ArtifactRootEntry> rootForRegistryDiscovery(std::string_view audience,
                                                           std::string_view role,
                                                           std::uint64_t nowMS) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using P = ArtifactTrustProfile;
    return cspwire::CborRecord(Field<&P::Domain>(1), Field<&P::Version>(2),
                               Field<&P::ProductRole>(3), Field<&P::ArtifactBuildID>(4),
                               Field<&P::Channel>(5), Field<&P::Roots>(6),
                               Field<&P::AccountAuthorities>(7, cspwire::kOmitEmpty));
  }
  friend bool operator==(const ArtifactTrustProfile&, const ArtifactTrustProfile&) = default;

 private:
  void wipe();
};

// A deep copy (the value types own their bytes; absent and empty keys stay so).
ArtifactTrustProfile cloneArtifactProfile(const ArtifactTrustProfile& profile);

// SHA-256(kArtifactRootKeyIDLabel ‖ CBOR [audience, epoch, key]). Errors:
// ErrUpdateRoot unless the audience is a valid realm, the epoch 1 to 2^63 - 1
// and the key 32 bytes.
base::Result<std::array<std::uint8_t, 32>> ArtifactRootKeyID(std::string_view audience,
                                                             std::uint64_t epoch,
                                                             base::ByteView publicKey);

// A plain Ed25519 signature by a root over label ‖ body (every label ends with
// its zero byte). Errors: ErrUpdateSignature.
base::Error verifyUpdateSignature(std::string_view label, base::ByteView body,
                                  base::ByteView signature, base::ByteView publicKey);

class VerifiedArtifactProfile {
 public:
  VerifiedArtifactProfile() = default;
  // Each copy owns its bytes and overwrites them with zeros when it goes away.
  VerifiedArtifactProfile(const VerifiedArtifactProfile&) = default;
  VerifiedArtifactProfile(VerifiedArtifactProfile&&) noexcept = default;
  VerifiedArtifactProfile& operator=(const VerifiedArtifactProfile& other);
  VerifiedArtifactProfile& operator=(VerifiedArtifactProfile&& other) noexcept;
  ~VerifiedArtifactProfile();

  // The stored profile, decoded again (ErrProfileToken).
  base::Result<ArtifactTrustProfile> decode() const;
  // Every distinct root key once, in order, when every root is valid at nowMS.
  // Errors: ErrReleaseRootsUnavailable, ErrReleaseRoot.
  base::Result<std::vector<base::Bytes>> ReleasePublicKeysAt(std::uint64_t nowMS) const;
  // The account verification policy of the profile's role and authorities.
  base::Result<cspidentity::AccountVerificationPolicy> AccountPolicy() const;
  // The profile's role, or empty when the stored bytes do not decode.
  std::string ProductRole() const;
  const base::Bytes& Encoded() const { return encoded_; }

 private:
  friend base::Result<VerifiedArtifactProfile> ParseArtifactTrustProfile(base::ByteView);
  base::Bytes encoded_;
};

// Accepts a profile of 1 to 65536 bytes that decodes exactly with the profile's
// fields (ErrProfileEncoding; roots are tested at each use), whose account
// authorities, when present, form a policy for its role
// (ErrProfileAccountAuthority) and share no key with a root
// (ErrAccountKeysNotSeparate). Keeps its own copy of the bytes.
base::Result<VerifiedArtifactProfile> ParseArtifactTrustProfile(base::ByteView profile);

}  // namespace cspconnectioninfo
