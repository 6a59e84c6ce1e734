#include "companion/cspidentity/account_authority.h"

#include <array>

#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspwire/fields.h"

namespace cspidentity {
namespace {

constexpr std::array<std::string_view, 6> kPurposes = {
    "account_assignment",    "account_presentation", "account_runtime_lease",
    "account_service_grant", "registry_bootstrap",   "registry_operator_challenge"};

bool KnownPurpose(std::string_view p) {
  for (auto known : kPurposes)
    if (p == known) return true;
  return false;
}

template <typename Known>
bool AscendingKnownList(const std::vector<std::string>& list, std::size_t maximum, Known known) {
  if (list.empty() || list.size() > maximum) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!known(list[i])) return false;
    if (i > 0 && !(list[i - 1] < list[i])) return false;
  }
  return true;
}

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& e : list)
    if (e == value) return true;
  return false;
}

}  // namespace

bool AccountProductRole(std::string_view role) {
  return role == "qs-companion" || role == "qs-desktop" || role == "qs-link" ||
         role == "qs-mobile" || role == "qs-relay";
}

base::Result<std::array<std::uint8_t, 32>> AccountAuthorityKeyID(std::string_view issuer,
                                                                 std::uint64_t keyEpoch,
                                                                 base::ByteView publicKey) {
  if (!accountIssuer(issuer) || keyEpoch == 0 || keyEpoch > cspwire::kMaxProtocolTime ||
      publicKey.size() != 32 || base::crypto::IsAllZero(publicKey))
    return base::Fail(ErrAccountAuthority);
  cspwire::CborWriter w;
  w.Head(4, 3);
  w.Text(issuer);
  w.Uint(keyEpoch);
  w.ByteString(publicKey);
  return base::crypto::Sha256({base::AsBytes(kAccountAuthorityKeyIDLabel), w.bytes()});
}

base::Error AccountAuthorityEntry::Validate() const {
  auto id = AccountAuthorityKeyID(Issuer, KeyEpoch, PublicKey);
  if (!id || Domain != kAccountAuthorityDomain || KeyID.size() != 32 ||
      !base::crypto::ConstantTimeEqual(*id, KeyID) || NotBeforeMS >= NotAfterMS ||
      NotAfterMS > cspwire::kMaxProtocolTime ||
      !AscendingKnownList(ProductRoles, 5, AccountProductRole) ||
      !AscendingKnownList(Purposes, 6, KnownPurpose))
    return ErrAccountAuthority;
  return {};
}

std::string_view accountPurposeForType(std::string_view typ) {
  if (typ == "telvora-presentation+jwt") return "account_presentation";
  if (typ == "telvora-runtime-lease+jwt" || typ == "telvora-runtime-reservation+jwt" ||
      typ == "telvora-installation-runtime-lease+jwt" ||
      typ == "telvora-installation-runtime-reservation+jwt")
    return "account_runtime_lease";
  if (typ == "telvora-service-grant+jwt" || typ == "telvora-installation-service-grant+jwt")
    return "account_service_grant";
  if (typ == "telvora-registry-assignment+jwt") return "account_assignment";
  if (typ == "telvora-registry-bootstrap+jwt") return "registry_bootstrap";
  if (typ == "telvora-operator-challenge+jwt") return "registry_operator_challenge";
  return {};
}

base::Result<AccountVerificationPolicy> NewPackagedAccountVerificationPolicy(
    std::string_view role, std::span<const AccountAuthorityEntry> entries) {
  if (!AccountProductRole(role) || entries.empty() || entries.size() > kMaxAccountAuthorities)
    return base::Fail(ErrAccountAuthority);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Validate()) return base::Fail(ErrAccountAuthority);
    for (std::size_t j = 0; j < i; ++j)
      if (base::crypto::ConstantTimeEqual(entries[i].KeyID, entries[j].KeyID))
        return base::Fail(ErrAccountAuthority);
  }
  auto encoded =
      cspwire::Marshal(std::vector<AccountAuthorityEntry>(entries.begin(), entries.end()));
  if (!encoded || encoded->size() > kMaxAccountPolicyBytes) return base::Fail(ErrAccountAuthority);
  AccountVerificationPolicy policy;
  policy.encoded_ = std::move(*encoded);
  policy.role_ = std::string(role);
  return policy;
}

base::Result<std::vector<AccountAuthorityEntry>> AccountVerificationPolicy::entries() const {
  std::vector<AccountAuthorityEntry> list;
  if (encoded_.empty() || encoded_.size() > kMaxAccountPolicyBytes ||
      cspwire::UnmarshalExact(encoded_, list) || list.empty() ||
      list.size() > kMaxAccountAuthorities)
    return base::Fail(ErrAccountAuthority);
  return list;
}

base::Result<AccountAuthorityEntry> AccountVerificationPolicy::key(std::string_view kid,
                                                                   std::string_view typ,
                                                                   std::uint64_t nowMS) const {
  std::string_view purpose = accountPurposeForType(typ);
  if (purpose.empty() || !AccountProductRole(role_) || nowMS > cspwire::kMaxProtocolTime)
    return base::Fail(ErrAccountAuthority);
  auto list = entries();
  if (!list) return base::Fail(ErrAccountAuthority);
  for (AccountAuthorityEntry& entry : *list) {
    if (entry.Validate()) return base::Fail(ErrAccountAuthority);
    if (base::EncodeBase64url(entry.KeyID) == kid && Contains(entry.ProductRoles, role_) &&
        Contains(entry.Purposes, purpose) && entry.NotBeforeMS <= nowMS && nowMS < entry.NotAfterMS)
      return std::move(entry);
  }
  return base::Fail(ErrAccountAuthority);
}

bool AccountVerificationPolicy::supportsPurpose(std::string_view purpose) const {
  if (!AccountProductRole(role_)) return false;
  auto list = entries();
  if (!list) return false;
  for (const AccountAuthorityEntry& entry : *list)
    if (!entry.Validate() && Contains(entry.ProductRoles, role_) &&
        Contains(entry.Purposes, purpose))
      return true;
  return false;
}

}  // namespace cspidentity
