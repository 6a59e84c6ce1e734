#include "companion/cspsessionhosts/product_curl_publication.h"

#include "companion/cspapplication/response.h"
#include "companion/cspapplication/writer.h"
#include "companion/cspsessionhosts/product_curl_config.h"

namespace cspsessionhosts {
namespace {

// Writes into a buffer reserved up front, so that no reallocation leaves a
// copy of the secret behind; the buffer is wiped when the writer ends.
class secretJSON {
 public:
  explicit secretJSON(std::size_t bound) { out_.reserve(bound); }
  ~secretJSON() {
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(out_.data()), out_.size()));
  }
  secretJSON(const secretJSON&) = delete;
  secretJSON& operator=(const secretJSON&) = delete;

  void Raw(std::string_view text) { out_.append(text); }
  void Name(std::string_view name) {
    out_ += first_ ? "" : ",";
    first_ = false;
    cspapplication::AppendJSONString(out_, name);
    out_ += ':';
  }
  void String(std::string_view name, std::string_view value) {
    Name(name);
    cspapplication::AppendJSONString(out_, value);
  }
  void Uint(std::string_view name, std::uint64_t value) {
    Name(name);
    out_ += std::to_string(value);
  }
  void Bool(std::string_view name, bool value) {
    Name(name);
    out_ += value ? "true" : "false";
  }
  void Strings(std::string_view name, const std::vector<std::string>& values) {
    Name(name);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ',';
      cspapplication::AppendJSONString(out_, values[i]);
    }
    out_ += ']';
  }
  void Open(std::string_view name, char bracket) {
    if (!name.empty()) Name(name);
    out_ += bracket;
    first_ = true;
  }
  void Close(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  void Comma() {
    out_ += ',';
    first_ = true;
  }

  // The text in wiping storage.
  base::SecretBytes Take() const { return base::SecretBytes(base::AsBytes(out_)); }

 private:
  std::string out_;
  bool first_ = true;
};

std::size_t textBound(const ProductCurlPublication& p) {
  // Every character escapes to at most six; 64 bytes per member, name and
  // punctuation included, and a little more for the rest.
  std::size_t chars =
      p.Profile.size() + p.RouteMode.size() + p.EndpointHost.size() + p.SPKIPin.size();
  for (const auto& c : p.Candidates)
    chars += c.Transport.size() + c.URL.size() + c.ConnectTo.size();
  const auto& d = p.Descriptor;
  for (const std::string* s : {&d.Profile, &d.Secret, &d.AttachmentID, &d.IdentityKind,
                               &d.EndpointID, &d.SPKIPin, &d.Audience, &d.Route, &d.BootGeneration})
    chars += s->size();
  std::size_t items = 32 + 3 * p.Candidates.size();
  for (const auto* list : {&d.RequestedCapabilities, &d.CapabilityCeiling}) {
    items += list->size();
    for (const auto& s : *list) chars += s.size();
  }
  return 6 * chars + 64 * items + 256;
}

}  // namespace

base::Result<base::SecretBytes> ProductCurlPublication::CopyText() const {
  if (Version != kPublicationVersion || Profile != cspcurl::kProfile || Candidates.empty() ||
      Descriptor.Secret.empty())
    return base::Fail(ErrPublicationUnavailable);
  if (ExpiresAt.IsZero()) return base::Fail(base::ErrZeroWallTime);

  const std::size_t bound = textBound(*this);
  secretJSON w(bound);
  w.Open("", '{');
  w.Uint("version", Version);
  w.String("profile", Profile);
  w.String("route_mode", RouteMode);
  w.String("endpoint_host", EndpointHost);
  w.String("spki_pin", SPKIPin);
  w.String("expires_at", cspapplication::FormatRFC3339UTC(ExpiresAt));
  w.Bool("fallback_before_request_only", FallbackBeforeRequestOnly);
  w.Open("candidates", '[');
  for (std::size_t i = 0; i < Candidates.size(); ++i) {
    if (i > 0) w.Comma();
    w.Open("", '{');
    w.String("transport", Candidates[i].Transport);
    w.String("url", Candidates[i].URL);
    w.String("connect_to", Candidates[i].ConnectTo);
    w.Close('}');
  }
  w.Close(']');
  const auto& d = Descriptor;
  w.Open("descriptor", '{');
  w.Uint("version", d.Version);
  w.String("profile", d.Profile);
  w.String("secret", d.Secret);
  w.String("attachment_id", d.AttachmentID);
  w.String("identity_kind", d.IdentityKind);
  w.String("endpoint_id", d.EndpointID);
  w.String("spki_pin", d.SPKIPin);
  w.String("audience", d.Audience);
  w.String("route", d.Route);
  w.Strings("requested_capabilities", d.RequestedCapabilities);
  w.Strings("capability_ceiling", d.CapabilityCeiling);
  w.Uint("issued_at_ms", d.IssuedAtMS);
  w.Uint("redeem_by_ms", d.RedeemByMS);
  w.Uint("absolute_expires_at_ms", d.AbsoluteExpiresAtMS);
  w.String("boot_generation", d.BootGeneration);
  w.Close('}');
  w.Close('}');
  return w.Take();
}

std::string productCurlLANAddress(std::string_view publicHost, std::string_view port) {
  const std::string host(publicHost);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::string(port);
  return host + ":" + std::string(port);
}

ProductCurlRouteCandidate productCurlCandidate(std::string_view transport, std::string_view host,
                                               std::string_view address) {
  auto split = splitHostPort(address);
  const std::string port = split ? split->Port : std::string();
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return {std::string(transport), "https://" + h + ":" + port,
          h + ":" + port + ":" + std::string(address)};
}

base::Result<base::WallTime> productCurlRedeemBy(base::WallTime now, base::WallTime expiresAt,
                                                 std::chrono::milliseconds lifetime) {
  auto full = now.Add(lifetime);
  auto last = expiresAt.Add(-std::chrono::milliseconds(1));
  if (!full || !last) return base::Fail(ErrPublicationExpired);
  const base::WallTime redeemBy = *full < expiresAt ? *full : *last;
  if (!(redeemBy > now)) return base::Fail(ErrPublicationExpired);
  return redeemBy;
}

std::chrono::milliseconds productCurlOwnerRemaining(base::WallTime deadline, base::WallTime now) {
  auto left = deadline.Since(now);
  if (!left || *left < std::chrono::milliseconds(0)) return std::chrono::milliseconds(0);
  return *left;
}

}  // namespace cspsessionhosts
