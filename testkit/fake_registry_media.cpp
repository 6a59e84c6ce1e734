// The fake registry's media mode: the "media_transport" answer and the media
// credential service behind "GET /media/".
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/random.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspregistryv2/client_authority.h"
#include "companion/cspregistryv2/media_transport.h"
#include "companion/cspregistryv2/media_transport_description.h"
#include "companion/cspregistryv2/request_records.h"
#include "companion/cspwire/cbor.h"
#include "companion/turnaccess/credentials.h"
#include "companion/turnaccess/permit.h"
#include "companion/turnaccess/transport_binding.h"
#include "testkit/fake_registry.h"
#include "testkit/fake_relay_carrier.h"
#include "testkit/server_carrier.h"

namespace testkit {
namespace {

namespace rv2 = cspregistryv2;

constexpr std::size_t kMaxSessionRequest = turnaccess::kMaxSessionRequestBytes;

// A carrier that first hands out bytes already read from `inner`.
class ReplayCarrier final : public Carrier {
 public:
  ReplayCarrier(std::unique_ptr<Carrier> inner, base::Bytes prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  long Read(std::uint8_t* out, std::size_t n) override {
    if (at_ < prefix_.size()) {
      std::size_t k = std::min(n, prefix_.size() - at_);
      std::copy_n(prefix_.begin() + std::ptrdiff_t(at_), k, out);
      at_ += k;
      return long(k);
    }
    return inner_->Read(out, n);
  }
  bool Write(base::ByteView data) override { return inner_->Write(data); }
  bool HasBuffered() const override { return at_ < prefix_.size() || inner_->HasBuffered(); }
  int Fd() const override { return inner_->Fd(); }

 private:
  std::unique_ptr<Carrier> inner_;
  base::Bytes prefix_;
  std::size_t at_ = 0;
};

// A connection over a server carrier, for the TLS server of the carrier
// package. Deadlines are not kept; Close shuts the socket down.
class CarrierConn final : public cspcarrier::Conn {
 public:
  explicit CarrierConn(std::unique_ptr<Carrier> carrier) : carrier_(std::move(carrier)) {}
  base::IOResult Read(base::MutableByteView buf) override {
    long r = carrier_->Read(buf.data(), buf.size());
    if (r > 0) return {r, {}};
    if (r == 0) return {0, base::ErrEOF};
    return {0, cspcarrier::ErrConnClosed};
  }
  base::IOResult Write(base::ByteView data) override {
    if (!carrier_->Write(data)) return {0, cspcarrier::ErrConnClosed};
    return {std::int64_t(data.size()), {}};
  }
  base::Error Close() override {
    ::shutdown(carrier_->Fd(), SHUT_RDWR);
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  cspcarrier::NetAddress LocalAddr() const override { return {}; }
  cspcarrier::NetAddress RemoteAddr() const override { return {}; }
  base::Error SetDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetReadDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetWriteDeadline(cspcarrier::Deadline) override { return {}; }

 private:
  std::unique_ptr<Carrier> carrier_;
};

// A self-signed P-256 certificate for `name` with server authentication,
// valid from 2020 to 2100, and its key.
std::pair<base::Bytes, base::Bytes> SelfSigned(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  base::Bytes serial = base::SystemRandom().Draw(8);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), int(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  ASN1_TIME_set(X509_getm_notBefore(cert), 1577836800);  // 2020-01-01
  ASN1_TIME_set(X509_getm_notAfter(cert), 4102444800);   // 2100-01-01
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  const std::string san = "DNS:" + name;
  for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, san.c_str()},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_basic_constraints, "critical,CA:FALSE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  base::Bytes certificate(der, der + n);
  OPENSSL_free(der);
  unsigned char* keyDer = nullptr;
  int k = i2d_PrivateKey(key, &keyDer);
  base::Bytes keyBytes(keyDer, keyDer + k);
  OPENSSL_clear_free(keyDer, std::size_t(k));
  X509_free(cert);
  EVP_PKEY_free(key);
  return {certificate, keyBytes};
}

base::Bytes Framed(base::ByteView payload, std::uint32_t length) {
  base::Bytes out(4 + payload.size());
  for (int i = 0; i < 4; ++i) out[std::size_t(i)] = std::uint8_t(length >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

base::Bytes Encode(const rv2::mediaSessionReply& reply) {
  auto bytes = cspwire::Marshal(reply);
  return bytes ? std::move(*bytes) : base::Bytes{};
}

// A "session_rejected" reply whose encoding has exactly `size` bytes.
base::Bytes PaddedReply(base::ByteView digest, std::size_t size) {
  rv2::mediaSessionReply reply;
  reply.RequestDigest = base::NullableBytes(digest);
  reply.Code = std::string(rv2::kMediaCodeSessionRejected);
  reply.Credential.URLs = {std::string(1000, 'p')};
  const std::size_t at1000 = Encode(reply).size();
  reply.Credential.URLs = {std::string(1000 + size - at1000, 'p')};
  return Encode(reply);
}

}  // namespace

void FakeRegistry::MakeMediaCertificates() {
  auto [cert, key] = SelfSigned(options_.media->tlsName);
  media_ = {std::move(cert), std::move(key)};
  auto [other, otherKey] = SelfSigned(options_.media->tlsName);
  otherMedia_ = {std::move(other), std::move(otherKey)};
}

void FakeRegistry::SetMediaFault(MediaFault fault) {
  std::lock_guard lock(mu_);
  mediaFault_ = fault;
}

base::Bytes FakeRegistry::MediaCertificateDER() const { return media_.certificateDER; }

std::vector<MediaSession> FakeRegistry::MediaSessions() const {
  std::lock_guard lock(mu_);
  return mediaSessions_;
}

RegistryAnswer FakeRegistry::MediaTransport(const RegistryCall& call) {
  rv2::mediaTransportRequest wanted;
  if (cspwire::UnmarshalExact(call.request.Payload.view(), wanted) ||
      wanted.Domain != rv2::kMediaTransportRequestDomain)
    return RegistryAnswer::Unavailable();
  rv2::MediaTransportDescription description;
  description.Domain = std::string(rv2::kMediaTransportDomain);
  description.TLSName = options_.media->tlsName;
  description.ALPN = std::string(turnaccess::kMediaAccessALPN);
  description.Certificate = base::NullableBytes(base::ByteView(media_.certificateDER));
  auto encoded = cspwire::Marshal(description);
  return {encoded ? std::move(*encoded) : base::Bytes{}};
}

RegistryConnection FakeRegistry::ExchangeMedia(std::unique_ptr<Carrier> carrier, base::Bytes head,
                                               RegistryConnection record) {
  record.operation = "media";
  record.clientClosed = true;
  MediaFault fault;
  {
    std::lock_guard lock(mu_);
    fault = mediaFault_;
  }
  fake_relay::WebSocketSettings settings;
  settings.path = std::string(rv2::kMediaPath);
  settings.subprotocol = std::string(rv2::kMediaSubprotocol);
  settings.offered = std::string(rv2::kMediaSubprotocol);
  auto ws = fake_relay::WebSocketCarrier(
      std::make_unique<ReplayCarrier>(std::move(carrier), std::move(head)), settings);
  if (!ws) {
    record.refusal = "websocket";
    return record;
  }

  const MediaKey& key = fault == MediaFault::kOtherCertificate ? otherMedia_ : media_;
  cspcarrier::TLSServerConfig config;
  config.certificateDER = key.certificateDER;
  config.privateKeyDER = base::SecretBytes(base::ByteView(key.keyDER));
  config.alpn = fault == MediaFault::kOtherALPN ? "qs-media-access/2"
                                                : std::string(turnaccess::kMediaAccessALPN);
  config.minVersion = fault == MediaFault::kTLS12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  config.maxVersion = fault == MediaFault::kTLS12 ? TLS1_2_VERSION : 0;
  auto tls = cspcarrier::ServerTLS(std::make_unique<CarrierConn>(std::move(ws)), config);
  MediaSession session;
  auto finish = [&](std::string refusal) {
    record.refusal = std::move(refusal);
    std::lock_guard lock(mu_);
    mediaSessions_.push_back(session);
    changed_.notify_all();
    return record;
  };
  if (!tls || (*tls)->Handshake(base::Context::Background())) return finish("tls");
  cspcarrier::TLSConn& inner = **tls;
  auto drain = [&] {
    std::uint8_t buf[4096];
    while (!inner.Read(base::MutableByteView(buf, sizeof buf)).err) {
    }
  };

  (void)inner.WithSSL([&](ssl_st* ssl) {
    auto binding = turnaccess::SessionTransportBinding(ssl);
    if (binding) session.binding = *binding;
    return base::Error();
  });
  std::array<std::uint8_t, 4> length{};
  if (base::ReadFull(inner, length).err) return finish("frame");
  const std::uint32_t n = (std::uint32_t(length[0]) << 24) | (std::uint32_t(length[1]) << 16) |
                          (std::uint32_t(length[2]) << 8) | std::uint32_t(length[3]);
  if (n == 0 || n > kMaxSessionRequest) return finish("frame");
  base::Bytes request(n);
  if (base::ReadFull(inner, request).err) return finish("frame");
  record.encodedRequest = request;
  {
    std::lock_guard lock(mu_);
    ++requestsRead_;
    changed_.notify_all();
  }

  if (fault == MediaFault::kStall) {
    drain();
    (void)inner.Close();
    return finish("");
  }

  const auto now = base::WallTime::FromUnixMillis(std::int64_t(NowMS()));
  base::Result<turnaccess::SessionPermitBody> verified = base::Fail(turnaccess::ErrAdmission);
  if (session.binding)
    verified = turnaccess::VerifySessionRequest(request, options_.audience, now,
                                                base::ByteView(*session.binding));
  session.requestVerified = verified.has_value();

  auto digest = base::crypto::Sha256(request);
  if (fault == MediaFault::kWrongDigest) digest[0] ^= 1;
  rv2::mediaSessionReply reply;
  reply.RequestDigest = base::NullableBytes(base::ByteView(digest));
  if (!verified || fault == MediaFault::kSessionRejected) {
    reply.Code = std::string(rv2::kMediaCodeSessionRejected);
  } else if (fault == MediaFault::kOtherCode) {
    reply.Code = "quota_exceeded";
  } else {
    const turnaccess::Grant& grant = verified->Grant;
    turnaccess::Credentials& c = reply.Credential;
    c.NodeID = grant.NodeID;
    c.URLs = {"turn:" + grant.NodeID + ":3478?transport=udp"};
    c.Username = turnaccess::grantUsername(grant).value_or("");
    base::Bytes secret = base::SystemRandom().Draw(turnaccess::kPasswordBytes);
    std::string password = base::EncodeBase64(secret);
    base::Wipe(secret);
    if (fault == MediaFault::kShortPassword) password.pop_back();
    c.Password = turnaccess::SecretText(password);
    c.ExpiresAtSeconds = grant.ExpiresAtSeconds;
    c.RenewAfterSeconds = turnaccess::RenewAfterSeconds(grant);
  }
  base::Bytes body = Encode(reply);
  if (fault == MediaFault::kReplyAtLimit) body = PaddedReply(digest, rv2::kMaxMediaReplyBytes);
  if (fault == MediaFault::kReplyOverLimit)
    body = PaddedReply(digest, rv2::kMaxMediaReplyBytes + 1);
  base::Bytes stream = fault == MediaFault::kReplyLengthZero
                           ? Framed({}, 0)
                           : Framed(body, std::uint32_t(body.size()));
  if (fault == MediaFault::kExtraByte) stream.push_back(0);
  record.sent = stream;
  record.answered = !base::WriteAll(inner, stream);
  if (fault != MediaFault::kNoEOF) (void)inner.CloseWrite();
  drain();
  (void)inner.Close();
  return finish("");
}

}  // namespace testkit
