// The media owner's own operations: admission and remembering controllers
// (product_media_permit.cpp signs a controller's permit).
#include "companion/csplocalpackage/product_media_owner.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/ct.h"
#include "companion/cspcompanionrecords/product_join_resolver.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/cspwire/join.h"
#include "companion/turnaccess/permit.h"

namespace csplocalpackage {
namespace {

// The order in which a controller's release is tried; exactly one may admit it.
constexpr std::string_view kControllerProducts[] = {
    turnaccess::kProductLink, turnaccess::kProductMobile, turnaccess::kProductDesktop};

std::optional<std::array<std::uint8_t, 32>> key32(base::ByteView bytes) {
  if (bytes.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

void PrintTo(const PreparedTargetMediaRequest& request, std::ostream* os) {
  *os << request.String();
}
std::ostream& operator<<(std::ostream& os, const PreparedTargetMediaRequest& request) {
  return os << request.String();
}

bool validMediaNodeName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool inner = i > 0 && (c == '-' || c == '.' || c == '_');
    if (!plain && !inner) return false;
  }
  return true;
}

bool validMediaLifetime(base::Duration lifetime) {
  return lifetime >= std::chrono::seconds(1) && lifetime <= std::chrono::seconds(600);
}

base::Result<cspproductadmission::Admission> productMediaOwner::manufacturerAdmission(
    base::WallTime now) const {
  if (!product_) return std::unexpected(turnaccess::ErrAdmission);
  auto release = product_->mediaConnectionRelease(*this);
  if (!release) return std::unexpected(turnaccess::ErrAdmission);
  auto admission = productRelayAdmission(now, *release);
  if (!admission) return std::unexpected(turnaccess::ErrAdmission);
  return admission;
}

std::optional<mediaControllerClaim> productMediaOwner::claim(base::ByteView fingerprint) const {
  auto key = key32(fingerprint);
  if (!key) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = controllers_.find(*key);
  if (it == controllers_.end()) return std::nullopt;
  return it->second;
}

base::Error productMediaOwner::remember(base::ByteView intent, base::WallTime now,
                                        const cspidentity::Binding& controller) {
  const base::Error refused = turnaccess::ErrAdmission;
  if (now.IsZero()) return refused;
  auto decoded = cspwire::DecodeJoinIntent(intent);
  if (!decoded) return refused;
  if (!cspcompanionrecords::productJoinResolutionFromIntent(intent, controller)) return refused;
  if (controller.Validate()) return refused;
  auto key = key32(controller.Fingerprint);
  if (!key) return refused;
  const cspwire::JoinIntentBody& body = decoded->body;
  if (body.CompanionPublicID != target_.PublicID.Wire()) return refused;
  if (!(controller.Realm == target_.Realm)) return refused;
  auto nowMS = now.UnixMillis();
  if (!nowMS || *nowMS < 0 || std::uint64_t(*nowMS) >= body.ExpiresAtMS) return refused;

  auto admission = manufacturerAdmission(now);
  if (!admission) return refused;
  std::string product;
  for (std::string_view candidate : kControllerProducts) {
    if (admission->VerifyRemoteEnvelope(body.AgentProductRelease.view(), candidate)) continue;
    // A release that verifies for two products names none of them.
    if (!product.empty()) return refused;
    product = std::string(candidate);
  }
  if (product.empty()) return refused;

  std::lock_guard lock(mu_);
  auto it = controllers_.find(*key);
  if (it != controllers_.end()) {
    if (!it->second.binding.Equal(controller)) return refused;
    if (!base::crypto::ConstantTimeEqual(it->second.release, body.AgentProductRelease.view()))
      return refused;
    return base::Error();
  }
  if (controllers_.size() >= kMaxMediaControllers) return refused;
  mediaControllerClaim claim;
  claim.binding = controller;  // Bytes members are deep copies
  const base::ByteView release = body.AgentProductRelease.view();
  claim.release.assign(release.begin(), release.end());
  claim.product = std::move(product);
  controllers_.emplace(*key, std::move(claim));
  return base::Error();
}

}  // namespace csplocalpackage
