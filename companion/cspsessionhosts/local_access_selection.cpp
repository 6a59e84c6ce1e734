#include "companion/cspsessionhosts/local_access_selection.h"

#include <array>

#include "base/hash.h"

namespace cspsessionhosts {

using csplocalaccess::ErrSessionPolicyUnavailable;

base::Result<bool> LocalAccessSelection::AgentUnavailable() const {
  std::lock_guard lock(mu_);
  if (closed_ || selected_) return base::Fail(ErrSessionPolicyUnavailable);
  if (!customer_) return false;
  auto constrained = customer_->Constrain(true, csplocalaccess::kMediaInteractive);
  if (!constrained) return base::Fail(constrained.error());
  return !std::get<0>(*constrained);
}

base::Error LocalAccessSelection::SelectWithReceipt(bool agent, std::string_view media,
                                                    bool receipt) {
  std::lock_guard lock(mu_);
  if (closed_ || selected_) return ErrSessionPolicyUnavailable;
  csplocalaccess::Session s{{agent, std::string(media)}, label_, false};
  if (!s.Valid()) return ErrSessionPolicyUnavailable;
  policy_ = s.Policy;
  receipt_ = receipt;
  selected_ = true;
  return {};
}

base::Result<csplocalaccess::Session> LocalAccessSelection::finish(bool accepted) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrSessionPolicyUnavailable);
  closed_ = true;
  if (!accepted) return csplocalaccess::Session{};
  if (!selected_) return base::Fail(ErrSessionPolicyUnavailable);
  csplocalaccess::Policy policy = policy_;
  if (customer_) {
    auto constrained = customer_->Constrain(policy.Agent, policy.Media);
    if (!constrained) return base::Fail(constrained.error());
    policy = {std::get<0>(*constrained), std::get<1>(*constrained)};
  }
  return csplocalaccess::Session{policy, label_, receipt_};
}

std::shared_ptr<LocalAccessSelection> NewLocalAccessSelection(std::string label) {
  return std::make_shared<LocalAccessSelection>(std::move(label));
}

base::Result<std::shared_ptr<LocalAccessSelection>> newRuntimeLocalAccessSelection(
    std::string label,
    const std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>& customer) {
  if (!customer) return base::Fail(ErrSessionPolicyUnavailable);
  auto pending = customer->pendingPolicy();
  if (!pending) return base::Fail(pending.error());
  return std::make_shared<LocalAccessSelection>(std::move(label), std::move(*pending));
}

std::string ConnectionLabel(const std::shared_ptr<LocalAccessSelection>& selection) {
  return selection ? selection->ConnectionLabel() : std::string();
}

base::Result<std::string> localLoginLabel(const csploginflow::OfferSummary& summary,
                                          const CooperativeCandidateOverview& candidate) {
  static constexpr std::string_view kLabel = "telvora/local-login-label";
  std::array<std::uint8_t, 114> input{};
  std::size_t at = 0;
  for (char c : kLabel) input[at++] = static_cast<std::uint8_t>(c);
  input[at++] = 0;
  for (auto b : candidate.BootGeneration) input[at++] = b;
  for (auto b : summary.AttachmentID) input[at++] = b;
  for (auto b : summary.ChannelSlotID) input[at++] = b;
  for (int i = 7; i >= 0; --i)
    input[at++] = static_cast<std::uint8_t>(summary.Generation >> (8 * i));
  auto digest = base::crypto::Sha256(base::ByteView(input.data(), input.size()));
  return csplocalaccess::ConnectionLabel(base::ByteView(digest.data(), digest.size()));
}

}  // namespace cspsessionhosts
