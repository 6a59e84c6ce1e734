#include "companion/cspcustomeraccess/local_session.h"

#include <optional>
#include <utility>

namespace cspcustomeraccess {
namespace {

std::optional<int> mediaLevel(std::string_view media) {
  if (media == "none") return 0;
  if (media == "view") return 1;
  if (media == "interactive") return 2;
  return std::nullopt;
}

bool labelChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

bool labelValid(std::string_view label) {
  if (label.size() != 11 || label[5] != '-') return false;
  for (std::size_t i = 0; i < label.size(); ++i)
    if (i != 5 && !labelChar(label[i])) return false;
  return true;
}

}  // namespace

bool LocalPolicy::Valid() const {
  return Media == "view" || Media == "interactive" || (Media == "none" && Agent);
}

bool LocalSession::Valid() const { return Policy.Valid() && labelValid(ConnectionLabel); }

base::Result<LocalPolicy> AddHandoverMedia(const LocalPolicy& policy, std::string_view media) {
  auto have = mediaLevel(policy.Media);
  auto offered = mediaLevel(media);
  if (!policy.Valid() || !have || !offered) return base::Fail(ErrLocalPolicyUnavailable);
  LocalPolicy raised = policy;
  if (*offered > *have) raised.Media = std::string(media);
  return raised;
}

LocalAccessReader BoundReader(LocalSession session, LocalAccessReader reader) {
  return [bound = std::move(session), reader = std::move(reader)]() -> base::Result<LocalSession> {
    if (!bound.Valid()) return base::Fail(ErrLocalPolicyUnavailable);
    if (!reader) return bound;
    auto current = reader();
    if (!current || !current->Valid() || current->ConnectionLabel != bound.ConnectionLabel ||
        current->Policy.Agent != bound.Policy.Agent ||
        current->ConnectionReceipt != bound.ConnectionReceipt)
      return base::Fail(ErrLocalPolicyUnavailable);
    auto handed = AddHandoverMedia(bound.Policy, current->Policy.Media);
    if (!handed || !(*handed == current->Policy)) return base::Fail(ErrLocalPolicyUnavailable);
    return current;
  };
}

}  // namespace cspcustomeraccess
