#include "companion/cspstartbridge/messages.h"

#include <algorithm>
#include <map>

#include "base/bytes.h"
#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspapplication/writer.h"
#include "companion/cspwire/json_reader.h"

namespace cspstartbridge {
namespace {

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool sizeIn(std::string_view v, std::size_t lo, std::size_t hi) {
  return v.size() >= lo && v.size() <= hi;
}

bool validRef(std::string_view ref) {
  return !ref.empty() && cspstartrequest::ParseOperationRef(ref).has_value();
}

// Members appended in the caller's order.
class OrderedObject {
 public:
  OrderedObject() : out_("{") {}
  void String(std::string_view name, std::string_view v) {
    key(name);
    cspapplication::AppendJSONString(out_, v);
  }
  void Uint(std::string_view name, std::uint64_t v) {
    key(name);
    out_ += std::to_string(v);
  }
  void Int(std::string_view name, std::int64_t v) {
    key(name);
    out_ += std::to_string(v);
  }
  void Bool(std::string_view name, bool v) {
    key(name);
    out_ += v ? "true" : "false";
  }
  void Raw(std::string_view name, std::string_view json) {
    key(name);
    out_ += json;
  }
  void Strings(std::string_view name, const std::vector<std::string>& v) {
    key(name);
    out_ += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      cspapplication::AppendJSONString(out_, v[i]);
    }
    out_ += ']';
  }
  std::string Finish() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    cspapplication::AppendJSONString(out_, name);
    out_ += ':';
  }
  std::string out_;
  bool first_ = true;
};

// The members every bridge message begins with, in their order.
template <class Message>
OrderedObject headed(const Message& m) {
  OrderedObject w;
  w.Int("version", m.Version);
  w.String("type", m.Type);
  w.String("operation_ref", m.OperationRef);
  w.String("attempt_nonce", m.AttemptNonce);
  return w;
}

base::Result<std::string> bounded(std::string text) {
  if (text.empty() || text.size() > kMaxControlBytes) return base::Fail(ErrBoundedControl);
  return text;
}

void appendU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void appendField(std::string& out, std::string_view s) {
  appendU32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

void appendFlag(std::string& out, bool b) { out += static_cast<char>(b ? 1 : 0); }

}  // namespace

std::string encodeOptions(const Options& o) {
  OrderedObject w;
  w.String("target_os", o.TargetOS);
  w.Bool("console_start", o.ConsoleStart);
  w.Bool("ocr_layout_detection", o.OCRLayoutDetection);
  w.String("artifact_source", o.ArtifactSource);
  w.String("return_profile", o.ReturnProfile);
  w.String("target_network", o.TargetNetwork);
  w.Bool("internet_sharing", o.InternetSharing);
  w.String("authorization_mode", o.AuthorizationMode);
  w.Strings("capabilities", o.Capabilities);
  w.Uint("lifetime_seconds", o.LifetimeSeconds);
  w.Bool("keep_mobile_connected", o.KeepMobileConnected);
  return w.Finish();
}

base::Result<std::string> encode(const Prompt& m) {
  OrderedObject w = headed(m);
  OrderedObject r;
  r.String("public_id", m.Requester.PublicID);
  r.String("display_name", m.Requester.DisplayName);
  r.String("fingerprint", m.Requester.Fingerprint);
  r.String("profile", m.Requester.Profile);
  w.Raw("requester", r.Finish());
  w.Raw("requested", encodeOptions(m.Requested));
  w.Uint("grant_version", m.GrantVersion);
  w.Uint("expires_at_unix_ms", m.ExpiresAtUnixMS);
  return bounded(w.Finish());
}

base::Result<std::string> encode(const Commit& m) {
  OrderedObject w = headed(m);
  w.String("effective_digest", m.EffectiveDigest);
  if (!m.Code.empty()) w.String("code", m.Code);
  return bounded(w.Finish());
}

base::Result<std::string> encode(const Decision& m) {
  OrderedObject w = headed(m);
  w.String("outcome", m.Outcome);
  if (!m.Code.empty()) w.String("code", m.Code);
  if (m.Effective) w.Raw("effective", m.Effective->Text);
  if (!m.EffectiveDigest.empty()) w.String("effective_digest", m.EffectiveDigest);
  return bounded(w.Finish());
}

base::Result<std::string> encode(const CommitResult& m) {
  OrderedObject w = headed(m);
  w.String("effective_digest", m.EffectiveDigest);
  w.Bool("accepted", m.Accepted);
  if (!m.Code.empty()) w.String("code", m.Code);
  return bounded(w.Finish());
}

namespace detail {

base::Error strictFraming(std::string_view data, std::vector<std::string>& names) {
  if (data.empty() || data.size() > kMaxControlBytes) return ErrBoundedJSON;
  cspwire::jsondetail::JSONReader reader(data);
  if (!reader.BeginValue(0) || !reader.SkipValue(0)) return ErrBoundedJSON;
  if (!reader.AtEnd()) return ErrTrailingJSON;
  // Exact top-level names, duplicates refused by the reader itself.
  std::map<std::string, cspwire::JSONRaw> members;
  if (base::Error err = cspwire::DecodeJSONObject(data, kMaxControlBytes, members)) return err;
  names.clear();
  for (auto& [name, _] : members) names.push_back(name);
  return {};
}

}  // namespace detail

base::Error validateOptions(const Options& o) {
  if (!oneOf(o.TargetOS, {"windows", "macos", "linux", "bios", "auto"}) ||
      !oneOf(o.ArtifactSource, {"automatic", "private_usb", "lan", "internet"}) ||
      !oneOf(o.ReturnProfile, {"automatic", "private_usb", "direct_lan", "qs_link"}) ||
      o.TargetNetwork.size() > 128) {
    return ErrOptions;
  }
  if (o.AuthorizationMode == "bounded") {
    if (o.LifetimeSeconds < 1 || o.LifetimeSeconds > 28800) return ErrOptions;
  } else if (o.AuthorizationMode == "until_revoked") {
    if (o.LifetimeSeconds != 0) return ErrOptions;
  } else {
    return ErrOptions;
  }
  const auto& caps = o.Capabilities;
  if (caps.empty() || caps.size() > 64 || !std::is_sorted(caps.begin(), caps.end())) {
    return ErrOptions;
  }
  for (std::size_t i = 0; i < caps.size(); ++i) {
    if (!sizeIn(caps[i], 1, 64) || (i > 0 && caps[i] == caps[i - 1])) return ErrCapabilities;
  }
  return {};
}

std::string effectiveOptionsDigestInput(const Options& o) {
  std::string in(kDigestLabel);
  in += '\0';
  appendField(in, o.TargetOS);
  appendFlag(in, o.ConsoleStart);
  appendFlag(in, o.OCRLayoutDetection);
  appendField(in, o.ArtifactSource);
  appendField(in, o.ReturnProfile);
  appendField(in, o.TargetNetwork);
  appendFlag(in, o.InternetSharing);
  appendField(in, o.AuthorizationMode);
  appendU32(in, static_cast<std::uint32_t>(o.Capabilities.size()));
  for (const auto& c : o.Capabilities) appendField(in, c);
  for (int shift = 56; shift >= 0; shift -= 8) {
    in += static_cast<char>((o.LifetimeSeconds >> shift) & 0xFF);
  }
  appendFlag(in, o.KeepMobileConnected);
  return in;
}

std::string effectiveOptionsDigest(const Options& o) {
  const std::string in = effectiveOptionsDigestInput(o);
  const auto d = base::crypto::Sha256(base::AsBytes(in));
  return base::EncodeBase64url(d);
}

bool validDigest(std::string_view text) {
  if (text.size() != 43) return false;
  auto b = base::DecodeBase64urlStrict(text, 32);
  return b && b->size() == 32 && base::EncodeBase64url(*b) == text;
}

Options wireOptions(const cspstartrequest::Options& o) {
  Options w;
  w.TargetOS = o.TargetOS;
  w.ConsoleStart = o.ConsoleStart;
  w.OCRLayoutDetection = o.OCRLayoutDetection;
  w.ArtifactSource = o.ArtifactSource;
  w.ReturnProfile = o.ReturnProfile;
  w.TargetNetwork = o.TargetNetwork;
  w.InternetSharing = o.InternetSharing;
  w.AuthorizationMode = o.AuthorizationMode;
  w.Capabilities = o.Capabilities.value_or(std::vector<std::string>{});
  w.LifetimeSeconds = o.LifetimeSeconds;
  w.KeepMobileConnected = o.KeepMobileConnected;
  return w;
}

cspstartrequest::Options nativeOptions(const Options& w) {
  cspstartrequest::Options o;
  o.TargetOS = w.TargetOS;
  o.ConsoleStart = w.ConsoleStart;
  o.OCRLayoutDetection = w.OCRLayoutDetection;
  o.ArtifactSource = w.ArtifactSource;
  o.ReturnProfile = w.ReturnProfile;
  o.TargetNetwork = w.TargetNetwork;
  o.InternetSharing = w.InternetSharing;
  o.AuthorizationMode = w.AuthorizationMode;
  std::vector<std::string> caps = w.Capabilities;
  std::sort(caps.begin(), caps.end());
  o.Capabilities = std::move(caps);
  o.LifetimeSeconds = w.LifetimeSeconds;
  o.KeepMobileConnected = w.KeepMobileConnected;
  return o;
}

base::Result<Prompt> promptFor(std::string_view nonce, const cspstartapi::LocalPrompt& p) {
  if (!validRef(p.OperationRef) || !validDigest(nonce)) return base::Fail(ErrPrompt);
  if (!sizeIn(p.AgentPublicID, 1, 32) || !sizeIn(p.AgentDisplayName, 1, 128) ||
      !sizeIn(p.Fingerprint, 1, 128) || !sizeIn(p.Profile, 1, 64) || p.GrantVersion == 0 ||
      p.ExpiresAt.IsZero()) {
    return base::Fail(ErrPrompt);
  }
  auto ms = p.ExpiresAt.UnixMillis();
  if (!ms || *ms <= 0) return base::Fail(ErrPrompt);
  Options requested = wireOptions(p.Requested);
  if (requested.InternetSharing || validateOptions(requested)) return base::Fail(ErrPromptOptions);
  Prompt m;
  m.OperationRef = p.OperationRef;
  m.AttemptNonce = std::string(nonce);
  m.Requester = {p.AgentPublicID, p.AgentDisplayName, p.Fingerprint, p.Profile};
  m.Requested = std::move(requested);
  m.GrantVersion = p.GrantVersion;
  m.ExpiresAtUnixMS = static_cast<std::uint64_t>(*ms);
  return m;
}

base::Result<Decision> decodeDecision(std::string_view reply) {
  Decision d;
  if (base::Error err = decodeStrict(reply, d)) return base::Fail(err);
  if (d.Version != 1 || d.Type != kTypeDecision || !validRef(d.OperationRef) ||
      !validDigest(d.AttemptNonce) || d.Code.size() > 128) {
    return base::Fail(ErrDecision);
  }
  // A JSON null stands for an absent member, as the reader gives it.
  const bool hasEffective = d.Effective && d.Effective->Text != "null";
  if (oneOf(d.Outcome, {kOutcomeDenied, kOutcomeExpired, kOutcomeCancelled})) {
    if (hasEffective || !d.EffectiveDigest.empty()) return base::Fail(ErrTerminalDecision);
    return d;
  }
  if (d.Outcome != kOutcomeApproved) return base::Fail(ErrDecisionOutcome);
  if (!hasEffective || !d.Code.empty() || !validDigest(d.EffectiveDigest) ||
      decodeStrict(d.Effective->Text, d.EffectiveOptions) || validateOptions(d.EffectiveOptions)) {
    return base::Fail(ErrApprovedDecision);
  }
  const std::string want = effectiveOptionsDigest(d.EffectiveOptions);
  if (!base::crypto::ConstantTimeEqual(base::AsBytes(want), base::AsBytes(d.EffectiveDigest))) {
    return base::Fail(ErrEffectiveDigest);
  }
  return d;
}

base::Result<CommitResult> decodeCommitResult(std::string_view reply) {
  CommitResult c;
  if (base::Error err = decodeStrict(reply, c)) return base::Fail(err);
  if (c.Version != 1 || c.Type != kTypeCommitResult || !validRef(c.OperationRef) ||
      !validDigest(c.AttemptNonce) || !validDigest(c.EffectiveDigest) || c.Code.size() > 128 ||
      c.Accepted != c.Code.empty()) {
    return base::Fail(ErrCommitResult);
  }
  return c;
}

}  // namespace cspstartbridge
