#include "companion/csplocalaccess/policy.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspwire/json_writer.h"

namespace csplocalaccess {
namespace {

constexpr std::string_view kLabelDomain = "telvora/local-connection-label/v1";

std::optional<int> mediaLevel(std::string_view media) {
  if (media == kMediaNone) return 0;
  if (media == kMediaView) return 1;
  if (media == kMediaInteractive) return 2;
  return std::nullopt;
}

bool labelChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

}  // namespace

bool Policy::Valid() const {
  return Media == kMediaView || Media == kMediaInteractive || (Media == kMediaNone && Agent);
}

bool Policy::AgentAllowed() const { return Valid() && Agent; }

bool Policy::VideoAllowed(bool interactive) const {
  return Valid() && (Media == kMediaInteractive || (Media == kMediaView && !interactive));
}

bool Policy::InputAllowed() const { return Valid() && Media == kMediaInteractive; }
bool Policy::FilesAllowed() const { return InputAllowed(); }
bool Policy::ClipboardAllowed() const { return InputAllowed(); }

bool Session::Valid() const { return Policy.Valid() && ValidConnectionLabel(ConnectionLabel); }
bool Session::AgentAllowed() const { return Policy.AgentAllowed(); }
bool Session::VideoAllowed(bool interactive) const { return Policy.VideoAllowed(interactive); }
bool Session::InputAllowed() const { return Policy.InputAllowed(); }
bool Session::FilesAllowed() const { return Policy.FilesAllowed(); }
bool Session::ClipboardAllowed() const { return Policy.ClipboardAllowed(); }

std::string SessionJSON(const Session& session) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("agent");
  w.Bool(session.Policy.Agent);
  w.Key("media");
  w.String(session.Policy.Media);
  w.Key("connection_label");
  w.String(session.ConnectionLabel);
  w.EndObject();
  return out;
}

bool ValidConnectionLabel(std::string_view label) {
  if (label.size() != 11 || label[5] != '-') return false;
  for (std::size_t i = 0; i < label.size(); ++i)
    if (i != 5 && !labelChar(label[i])) return false;
  return true;
}

base::Result<Policy> AddHandoverMedia(const Policy& existing, std::string_view media) {
  const auto have = mediaLevel(existing.Media);
  const auto offered = mediaLevel(media);
  if (!existing.Valid() || !have || !offered) return base::Fail(ErrSessionPolicyUnavailable);
  Policy raised = existing;
  if (*offered > *have) raised.Media = std::string(media);
  return raised;
}

base::Result<std::string> ConnectionLabel(base::ByteView digest) {
  if (digest.size() != 32 ||
      std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; }))
    return base::Fail(ErrSessionPolicyUnavailable);
  const std::uint8_t zero = 0;
  const base::crypto::Digest32 hash =
      base::crypto::Sha256({base::AsBytes(kLabelDomain), base::ByteView(&zero, 1), digest});
  const std::string text = base::EncodeBase32(hash);
  return text.substr(0, 5) + "-" + text.substr(5, 5);
}

Reader BoundReader(Session session, Reader next) {
  return [bound = std::move(session), next = std::move(next)]() -> base::Result<Session> {
    if (!bound.Valid()) return base::Fail(ErrSessionPolicyUnavailable);
    if (!next) return bound;
    base::Result<Session> current = next();
    if (!current || !current->Valid() || current->ConnectionLabel != bound.ConnectionLabel ||
        current->Policy.Agent != bound.Policy.Agent ||
        current->ConnectionReceipt != bound.ConnectionReceipt)
      return base::Fail(ErrSessionPolicyUnavailable);
    base::Result<Policy> widened = AddHandoverMedia(bound.Policy, current->Policy.Media);
    if (!widened || *widened != current->Policy) return base::Fail(ErrSessionPolicyUnavailable);
    return current;
  };
}

void PrintTo(const Policy& policy, std::ostream* os) {
  *os << "{agent: " << (policy.Agent ? "true" : "false") << ", media: \"" << policy.Media << "\"}";
}

void PrintTo(const Session& session, std::ostream* os) {
  *os << "{";
  PrintTo(session.Policy, os);
  *os << ", label: \"" << session.ConnectionLabel
      << "\", receipt: " << (session.ConnectionReceipt ? "true" : "false") << "}";
}

}  // namespace csplocalaccess
