#include "companion/accountsignin/dpop.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/json_string.h"
#include "companion/cspconnectioninfo/ip_address.h"

namespace accountsignin {
namespace {

constexpr std::string_view kRuntimePaths[] = {
    "/api/native/v1/runtime/reserve",
    "/api/native/v1/runtime/commit",
    "/api/native/v1/runtime/renew",
    "/api/native/v1/runtime/release",
};

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using CtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using P8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using ECDSASigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free); }

bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::string B64(base::ByteView v) { return base::EncodeBase64url(v); }

std::string Sha256B64(base::ByteView v) {
  auto d = base::crypto::Sha256(v);
  return B64(base::ByteView(d.data(), d.size()));
}

std::string JSONString(std::string_view text) {
  std::string out;
  base::AppendJSONString(out, text);
  return out;
}

// A compact JSON object of (name, JSON value) members, written in ascending
// byte order of their names.
std::string SortedObject(std::vector<std::pair<std::string, std::string>> members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    base::AppendJSONString(out, members[i].first);
    out.push_back(':');
    out += members[i].second;
  }
  out.push_back('}');
  return out;
}

}  // namespace

base::Result<DPoPKey> checkedDPoPKey(std::shared_ptr<EVP_PKEY> key) {
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC)
    return base::Fail(ErrAuthenticationRejected);
  char group[64] = {};
  std::size_t groupLen = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &groupLen) != 1 ||
      std::string_view(group, groupLen) != SN_X9_62_prime256v1)
    return base::Fail(ErrAuthenticationRejected);
  GroupPtr g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  CtxPtr bnctx(BN_CTX_new());
  if (!g || !bnctx) return base::Fail(ErrAuthenticationRejected);
  BIGNUM* rawPriv = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawPriv) != 1)
    return base::Fail(ErrAuthenticationRejected);
  BNPtr priv(rawPriv);
  if (BN_is_zero(priv.get()) || BN_is_negative(priv.get()) ||
      BN_cmp(priv.get(), EC_GROUP_get0_order(g.get())) >= 0)
    return base::Fail(ErrAuthenticationRejected);
  std::array<unsigned char, 65> pubOct{};
  std::size_t pubLen = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pubOct.data(),
                                      pubOct.size(), &pubLen) != 1)
    return base::Fail(ErrAuthenticationRejected);
  PointPtr pub(EC_POINT_new(g.get()));
  PointPtr derived(EC_POINT_new(g.get()));
  if (!pub || !derived ||
      EC_POINT_oct2point(g.get(), pub.get(), pubOct.data(), pubLen, bnctx.get()) != 1 ||
      EC_POINT_is_on_curve(g.get(), pub.get(), bnctx.get()) != 1 ||
      EC_POINT_mul(g.get(), derived.get(), priv.get(), nullptr, nullptr, bnctx.get()) != 1 ||
      EC_POINT_cmp(g.get(), pub.get(), derived.get(), bnctx.get()) != 0)
    return base::Fail(ErrAuthenticationRejected);
  // The uncompressed coordinates, each 32 bytes.
  std::array<unsigned char, 65> uncompressed{};
  if (EC_POINT_point2oct(g.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, uncompressed.data(),
                         uncompressed.size(), bnctx.get()) != 65)
    return base::Fail(ErrAuthenticationRejected);
  const std::string x = B64(base::ByteView(uncompressed.data() + 1, 32));
  const std::string y = B64(base::ByteView(uncompressed.data() + 33, 32));

  DPoPKey out;
  out.key_ = std::move(key);
  // RFC 7638: the required members in lexical order, no white space.
  const std::string canonical =
      R"({"crv":"P-256","kty":"EC","x":")" + x + R"(","y":")" + y + R"("})";
  out.thumbprint_ = Sha256B64(base::AsBytes(canonical));
  out.jwk_ = R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"("})";
  const std::string header = R"({"alg":"ES256","jwk":)" + out.jwk_ + R"(,"typ":"dpop+jwt"})";
  out.header_ = B64(base::AsBytes(header));
  return out;
}

base::Result<DPoPKey> NewDPoPKey() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1);
  if (raw == nullptr) return base::Fail(ErrAuthenticationRejected);
  return checkedDPoPKey(Own(raw));
}

base::Result<DPoPKey> restoreDPoPKey(base::ByteView pkcs8) {
  if (pkcs8.empty() || pkcs8.size() > kMaxStoredDPoPKey)
    return base::Fail(ErrAuthenticationRejected);
  const unsigned char* p = pkcs8.data();
  P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(pkcs8.size())));
  if (!info || p != pkcs8.data() + pkcs8.size()) return base::Fail(ErrAuthenticationRejected);
  EVP_PKEY* raw = EVP_PKCS82PKEY(info.get());
  if (raw == nullptr) return base::Fail(ErrAuthenticationRejected);
  return checkedDPoPKey(Own(raw));
}

base::Result<base::SecretBytes> DPoPKey::privatePKCS8() const {
  if (!key_) return base::Fail(ErrAuthenticationRejected);
  P8Ptr info(EVP_PKEY2PKCS8(key_.get()));
  if (!info) return base::Fail(ErrAuthenticationRejected);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (n <= 0 || std::size_t(n) > kMaxStoredDPoPKey) {
    if (der != nullptr) OPENSSL_clear_free(der, std::size_t(std::max(n, 0)));
    return base::Fail(ErrAuthenticationRejected);
  }
  base::SecretBytes out(base::ByteView(der, std::size_t(n)));
  OPENSSL_clear_free(der, std::size_t(n));
  return out;
}

base::Result<std::string> DPoPKey::APIProof(std::string_view method, std::string_view url,
                                            std::string_view accessToken, std::string_view nonce,
                                            base::ByteView body, base::WallTime accountTime,
                                            base::Random& random) const {
  std::size_t limit = kAPIBodyLimit;
  if (method == "POST" && exactHTTPSURL(url)) {
    std::string_view path = httpsURLPath(url);
    if (path.find('%') == std::string_view::npos &&
        std::find(std::begin(kRuntimePaths), std::end(kRuntimePaths), path) !=
            std::end(kRuntimePaths))
      limit = kRuntimeAPIBodyLimit;
  }
  if (accessToken.empty() || accessToken.size() > kMaxAccessToken ||
      (method != "GET" && method != "POST") || (method == "GET" && !body.empty()) ||
      body.size() > limit)
    return base::Fail(ErrAuthenticationRejected);
  Claims claims;
  claims.emplace_back("ath", Sha256B64(base::AsBytes(accessToken)));
  if (method == "POST") claims.emplace_back("urn:telvora:request-sha256", Sha256B64(body));
  return makeProof(method, url, nonce, std::move(claims), accountTime, random);
}

base::Result<std::string> DPoPKey::TokenProof(std::string_view url, std::string_view nonce,
                                              base::WallTime accountTime,
                                              base::Random& random) const {
  return makeProof("POST", url, nonce, {}, accountTime, random);
}

base::Result<std::string> DPoPKey::makeProof(std::string_view method, std::string_view url,
                                             std::string_view nonce, Claims claims,
                                             base::WallTime accountTime,
                                             base::Random& random) const {
  if (!key_ || thumbprint_.empty() || !exactHTTPSURL(url) || accountTime.IsZero())
    return base::Fail(ErrAuthenticationRejected);
  base::Result<std::int64_t> ms = accountTime.UnixMillis();
  if (!ms) return base::Fail(ErrAuthenticationRejected);
  const std::int64_t seconds = *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
  if (seconds <= 0) return base::Fail(ErrAuthenticationRejected);
  if (nonce.size() > kMaxDPoPNonce || !Printable(nonce))
    return base::Fail(ErrAuthenticationRejected);

  base::SecretBytes jti(32);
  random.Fill(jti.mutable_view());
  std::vector<std::pair<std::string, std::string>> members;
  for (auto& [name, value] : claims) members.emplace_back(std::move(name), JSONString(value));
  members.emplace_back("htm", JSONString(method));
  members.emplace_back("htu", JSONString(url));
  members.emplace_back("iat", std::to_string(seconds));
  members.emplace_back("jti", JSONString(B64(jti.view())));
  if (!nonce.empty()) members.emplace_back("nonce", JSONString(nonce));
  std::string payload = SortedObject(std::move(members));
  std::string signingInput = header_ + "." + B64(base::AsBytes(payload));
  base::Wipe(
      base::MutableByteView(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()));

  MDCtxPtr md(EVP_MD_CTX_new());
  std::array<unsigned char, 80> der{};
  std::size_t derLen = der.size();
  bool signedOK = md &&
                  EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
                  EVP_DigestSign(md.get(), der.data(), &derLen,
                                 reinterpret_cast<const unsigned char*>(signingInput.data()),
                                 signingInput.size()) == 1;
  std::array<unsigned char, 64> rs{};
  if (signedOK) {
    const unsigned char* p = der.data();
    ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, long(derLen)));
    signedOK = sig && BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) == 32 &&
               BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32) == 32;
  }
  if (!signedOK) return base::Fail(ErrAuthenticationRejected);
  std::string proof = std::move(signingInput) + "." + B64(base::ByteView(rs.data(), rs.size()));
  if (proof.size() > kMaxDPoPProof) return base::Fail(ErrAuthenticationRejected);
  return proof;
}

namespace {

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
// Characters a path keeps unescaped (RFC 3986 pchar without "%", and "/").
bool PathChar(char c) {
  return Unreserved(c) || std::string_view("!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}
int HexUpper(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool CanonicalHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.find(':') == std::string_view::npos) return false;
    auto ip = cspconnectioninfo::ParseIPAddress(inner);
    return ip && cspconnectioninfo::FormatIPAddress(*ip) == inner;
  }
  // A registered name or an IPv4 address: lower-case letters, digits, "-"
  // and "." (what a canonical form would not change).
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  if (host.front() == '.' || host.find("..") != std::string_view::npos) return false;
  // A name whose last label is a number is an IPv4 address to a URL parser
  // (which would also read octal and short forms): only the canonical one.
  std::string_view last =
      host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto ip = cspconnectioninfo::ParseIPAddress(host);
    return ip && cspconnectioninfo::FormatIPAddress(*ip) == host;
  }
  return !host.ends_with('.');
}

bool CanonicalPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value >= 1 && value <= 65535 && value != 443;
}

bool CanonicalPath(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return false;
      int hi = HexUpper(path[i + 1]), lo = HexUpper(path[i + 2]);
      if (hi < 0 || lo < 0) return false;
      char decoded = char(hi * 16 + lo);
      // An escape of a character that may stand as it is would be removed.
      if (decoded != '/' && PathChar(decoded)) return false;
      i += 2;
    } else if (!PathChar(c)) {
      return false;
    }
  }
  // Dot segments would be resolved away.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool exactHTTPSURL(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '?' || c == '#') return false;
  std::string_view rest = text.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!CanonicalPort(authority.substr(colon + 1))) return false;
  }
  return CanonicalHost(host) && CanonicalPath(path);
}

std::string_view httpsURLPath(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return {};
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
}

void PrintTo(const DPoPKey&, std::ostream* os) { *os << "Telvora account key [redacted]"; }
std::ostream& operator<<(std::ostream& os, const DPoPKey&) {
  return os << "Telvora account key [redacted]";
}

}  // namespace accountsignin
