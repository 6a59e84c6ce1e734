// Registry trust scopes: which registry authority a verified trust record
// rests on, named by a 32-byte identifier and the registry audience.
//
// A scope is a small value, copied and never edited. The all-zero scope stands
// for "no scope" and matches nothing, so an authority verified without a valid
// scope can never be taken for another. Scopes come into being only through
// their derivations (manufacturerRegistryScope here; the account-delegated one
// with the account delegation).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kRegistryTrustScopeLabel = "Telvora Registry trust scope v1";
inline constexpr std::string_view kCustomerRuntimeRegistryLabel =
    "Telvora customer runtime registry v1";
inline constexpr std::string_view kScopeModeManufacturer = "manufacturer";
inline constexpr std::string_view kScopeModeAccountDelegated = "account_delegated";

class RegistryTrustScope {
 public:
  // The all-zero scope.
  RegistryTrustScope() = default;

  // Made only by the derivations, which compute `id` from the scope
  // description; nothing checks it here.
  static RegistryTrustScope FromDerivation(const std::array<std::uint8_t, 32>& id,
                                           std::string audience) {
    return RegistryTrustScope(id, std::move(audience));
  }

  // The identifier, and true exactly when the scope is valid: id not all zero
  // and the audience a valid realm. The id is returned either way.
  std::pair<std::array<std::uint8_t, 32>, bool> ID() const { return {id_, Valid()}; }
  const std::string& Audience() const { return audience_; }

  // True when the scope is valid and its audience is `audience`, byte for byte.
  bool MatchesAudience(std::string_view audience) const;

  // True when both scopes are valid with equal audiences and equal ids (the ids
  // compared in constant time).
  bool Equal(const RegistryTrustScope& other) const;

 private:
  RegistryTrustScope(const std::array<std::uint8_t, 32>& id, std::string audience)
      : id_(id), audience_(std::move(audience)) {}
  bool Valid() const;

  std::array<std::uint8_t, 32> id_{};
  std::string audience_;
};

// The manufacturer scope of `audience`: id = SHA-256 of the deterministic CBOR
// map {1: kRegistryTrustScopeLabel, 2: "manufacturer", 3: audience}. An
// audience that is not a valid realm gives the all-zero scope.
RegistryTrustScope manufacturerRegistryScope(std::string_view audience);

// The record the customer runtime scope digest covers: the CBOR array
// [kCustomerRuntimeRegistryLabel, Mode, ScopeID, RegistrationID or null,
// RegistryRealm, PreferredKeyID].
struct CustomerRuntimeScopeRecord {
  std::string Mode;  // kScopeModeManufacturer or kScopeModeAccountDelegated
  std::array<std::uint8_t, 32> ScopeID{};
  std::optional<std::string> RegistrationID;      // absent (null) in the manufacturer mode
  std::string RegistryRealm;                      // the realm of the service routing manifest
  std::array<std::uint8_t, 32> PreferredKeyID{};  // of the registry trust bundle

  // The deterministic encoding. Fails only for a text that is not valid UTF-8.
  base::Result<base::Bytes> Encode() const;
};

// SHA-256 of the customer runtime scope record of `scope`: the account-delegated
// mode with `registrationID` when one is given, else the manufacturer mode.
// A scope not valid, a realm not valid or a preferred key id not 32 bytes:
// cspidentity::ErrAccountAuthority; an encoder error unchanged. Registry
// bootstraps and service trusts resting on one scope share this digest.
base::Result<std::array<std::uint8_t, 32>> customerRuntimeScopeDigest(
    const RegistryTrustScope& scope, std::optional<std::string> registrationID,
    std::string_view realm, base::ByteView preferredKeyID);

}  // namespace cspconnectioninfo
