#include <algorithm>
#include <array>
#include <chrono>

#include "base/bytes.h"
#include "companion/cspconnectionreceipt/receipt.h"
#include "companion/cspconnectionreceipt/statement_internal.h"
#include "companion/cspwire/json_writer.h"

namespace cspconnectionreceipt {
namespace {

constexpr std::size_t kMaxCapabilities = 256;
constexpr std::size_t kMaxEndpointText = 128;
constexpr std::size_t kMaxPersonName = 321;
constexpr std::size_t kMaxCompanyName = 140;
constexpr std::chrono::milliseconds kMaxPresentationLifetime{2678400LL * 1000};

bool has(std::span<const std::string> sorted, std::string_view capability) {
  return std::binary_search(sorted.begin(), sorted.end(), capability,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

bool hasAll(std::span<const std::string> sorted, std::initializer_list<std::string_view> wanted) {
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](std::string_view c) { return has(sorted, c); });
}

bool rightsConsistent(const GrantedRights& r) {
  const bool any = r.ScreenView || r.RemoteControl || r.FileTransfer || r.AgentAPI ||
                   r.ShellExecution || r.PrivilegedOperations;
  if (!any) return false;
  if (r.RemoteControl && !r.ScreenView) return false;
  if ((r.ShellExecution || r.PrivilegedOperations) && !r.AgentAPI) return false;
  return true;
}

bool presentationValidFor(const Presentation& p, base::WallTime start) {
  if (p.Status == kStatusNotAvailable) {
    return p.PersonName.empty() && p.CompanyName.empty() && !p.EmailConfirmed &&
           p.IssuedAt.IsZero() && p.ValidUntil.IsZero();
  }
  if (p.Status != kStatusVerified) return false;
  if (!ValidReceiptText(p.PersonName, 1, kMaxPersonName)) return false;
  if (!p.CompanyName.empty() && !ValidReceiptText(p.CompanyName, 1, kMaxCompanyName)) return false;
  if (p.IssuedAt.IsZero() || p.ValidUntil.IsZero()) return false;
  if (!ReceiptTimeText(p.IssuedAt) || !ReceiptTimeText(p.ValidUntil)) return false;
  if (!(p.IssuedAt <= start) || !(p.ValidUntil > start) || !(p.ValidUntil > p.IssuedAt))
    return false;
  auto lifetime = p.ValidUntil.Since(p.IssuedAt);
  return lifetime && *lifetime <= kMaxPresentationLifetime;
}

void writeEndpoint(cspwire::JSONWriter& w, const Endpoint& e) {
  w.BeginObject();
  w.Key("public_id");
  w.String(e.PublicID);
  w.Key("name");
  w.String(e.Name);
  w.Key("realm");
  w.String(e.Realm);
  if (e.BindingGeneration != 0) {
    w.Key("binding_generation");
    w.Uint(e.BindingGeneration);
  }
  w.Key("identity_fingerprint");
  w.String(e.IdentityFingerprint);
  w.EndObject();
}

}  // namespace

base::Result<GrantedRights> GrantedRightsFrom(std::span<const std::string> capabilities,
                                              const csplocalaccess::Session& session) {
  if (!session.Valid()) return base::Fail(ErrRejected);
  if (capabilities.empty() || capabilities.size() > kMaxCapabilities)
    return base::Fail(ErrRejected);
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (capabilities[i].empty()) return base::Fail(ErrRejected);
    // Strictly ascending: sorted and without repeats.
    if (i > 0 && !(capabilities[i - 1] < capabilities[i])) return base::Fail(ErrRejected);
  }
  const std::string& media = session.Policy.Media;
  const bool interactive = media == csplocalaccess::kMediaInteractive;
  const bool sees = interactive || media == csplocalaccess::kMediaView;
  GrantedRights r;
  r.ScreenView = sees && has(capabilities, "companion.desktop.capture");
  r.RemoteControl = r.ScreenView && interactive &&
                    hasAll(capabilities, {"companion.input.keyboard", "companion.input.pointer",
                                          "companion.transfer"});
  r.FileTransfer =
      interactive &&
      hasAll(capabilities, {"companion.files.read", "companion.files.write", "companion.transfer"});
  r.AgentAPI = session.Policy.Agent;
  r.ShellExecution = r.AgentAPI && has(capabilities, "companion.exec");
  r.PrivilegedOperations = false;
  if (!rightsConsistent(r)) return base::Fail(ErrRejected);
  return r;
}

base::Result<Endpoint> CompanionFromBinding(const cspidentity::Binding& binding) {
  if (binding.Validate() || binding.Kind != cspidentity::kKindCompanion)
    return base::Fail(ErrRejected);
  Endpoint e;
  e.PublicID = binding.PublicID.Wire();
  e.Name = binding.DisplayName;
  e.Realm = binding.Realm.text();
  e.BindingGeneration = binding.Generation;
  e.IdentityFingerprint = base::ToHex(binding.Fingerprint.view());
  if (!internal::ValidEndpoint(e)) return base::Fail(ErrRejected);
  return e;
}

base::Result<Endpoint> ControllerFromAuthenticatedLogin(std::uint32_t publicID,
                                                        std::string_view name,
                                                        std::string_view realm,
                                                        base::ByteView identity) {
  const cspidentity::PublicID id(publicID);
  if (id.Validate() || cspidentity::Realm(std::string(realm)).Validate())
    return base::Fail(ErrRejected);
  if (identity.size() != 32 ||
      std::all_of(identity.begin(), identity.end(), [](std::uint8_t b) { return b == 0; }))
    return base::Fail(ErrRejected);
  Endpoint e;
  e.PublicID = id.Wire();
  e.Name = std::string(name);
  e.Realm = std::string(realm);
  e.IdentityFingerprint = base::ToHex(identity);
  if (!internal::ValidEndpoint(e)) return base::Fail(ErrRejected);
  return e;
}

Presentation PresentationAt(const std::optional<csplocalaccess::PresentationCard>& card,
                            base::WallTime at) {
  Presentation p;
  p.Status = std::string(kStatusNotAvailable);
  if (!card || card->Validate() || at.IsZero() || !(at >= card->IssuedAt) ||
      !(at < card->ValidUntil))
    return p;
  p.Status = std::string(kStatusVerified);
  p.PersonName = card->Name;
  p.CompanyName = card->Company;
  p.EmailConfirmed = card->EmailConfirmed;
  p.IssuedAt = card->IssuedAt;
  p.ValidUntil = card->ValidUntil;
  return p;
}

namespace internal {

bool ValidEndpoint(const Endpoint& e) {
  if (e.PublicID.size() != 9 || !std::all_of(e.PublicID.begin(), e.PublicID.end(),
                                             [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return ValidReceiptText(e.Name, 1, kMaxEndpointText) &&
         ValidReceiptText(e.Realm, 1, kMaxEndpointText) && LowerHex(e.IdentityFingerprint, 32);
}

bool ValidStart(const StartStatement& s) {
  if (!LowerHex(s.ReceiptID, 16)) return false;
  if (s.StartedAt.IsZero() || !ReceiptTimeText(s.StartedAt)) return false;
  if (!ValidEndpoint(s.Companion) || s.Companion.BindingGeneration == 0) return false;
  // The controller is known by its login, not by a registry binding.
  if (!ValidEndpoint(s.Controller) || s.Controller.BindingGeneration != 0) return false;
  if (!presentationValidFor(s.Presentation, s.StartedAt)) return false;
  return rightsConsistent(s.GrantedRights);
}

bool KnownEndReason(std::string_view reason) {
  return std::find(std::begin(kEndReasons), std::end(kEndReasons), reason) != std::end(kEndReasons);
}

std::optional<std::string> StartJSON(const StartStatement& s) {
  auto started = ReceiptTimeText(s.StartedAt);
  auto issued = ReceiptTimeText(s.Presentation.IssuedAt);
  auto until = ReceiptTimeText(s.Presentation.ValidUntil);
  if (!started || !issued || !until) return std::nullopt;
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.Uint(1);
  w.Key("receipt_id");
  w.String(s.ReceiptID);
  w.Key("started_at");
  w.String(*started);
  w.Key("companion");
  writeEndpoint(w, s.Companion);
  w.Key("controller");
  writeEndpoint(w, s.Controller);
  const Presentation& p = s.Presentation;
  w.Key("presentation");
  w.BeginObject();
  w.Key("status");
  w.String(p.Status);
  if (!p.PersonName.empty()) {
    w.Key("person_name");
    w.String(p.PersonName);
  }
  if (!p.CompanyName.empty()) {
    w.Key("company_name");
    w.String(p.CompanyName);
  }
  if (p.EmailConfirmed) {
    w.Key("email_confirmed");
    w.Bool(true);
  }
  w.Key("issued_at");
  w.String(*issued);
  w.Key("valid_until");
  w.String(*until);
  w.EndObject();
  const GrantedRights& r = s.GrantedRights;
  w.Key("granted_rights");
  w.BeginObject();
  w.Key("screen_view");
  w.Bool(r.ScreenView);
  w.Key("remote_control");
  w.Bool(r.RemoteControl);
  w.Key("file_transfer");
  w.Bool(r.FileTransfer);
  w.Key("agent_api");
  w.Bool(r.AgentAPI);
  w.Key("shell_execution");
  w.Bool(r.ShellExecution);
  w.Key("privileged_operations");
  w.Bool(r.PrivilegedOperations);
  w.EndObject();
  w.EndObject();
  return out;
}

std::optional<std::string> EndJSON(const EndStatement& s) {
  auto ended = ReceiptTimeText(s.EndedAt);
  if (!ended) return std::nullopt;
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.Uint(1);
  w.Key("receipt_id");
  w.String(s.ReceiptID);
  w.Key("ended_at");
  w.String(*ended);
  w.Key("reason");
  w.String(s.Reason);
  w.Key("signed_start_sha256");
  w.String(s.SignedStartSHA256);
  w.EndObject();
  return out;
}

std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int level = 0;
  bool inString = false;
  bool escaped = false;
  const auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(lvl) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          newline(++level);
        }
        break;
      case '}':
      case ']':
        newline(--level);
        out += c;
        break;
      case ',':
        out += c;
        newline(level);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace internal
}  // namespace cspconnectionreceipt
