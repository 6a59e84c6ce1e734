#include "companion/cspcarrier/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/ct.h"
#include "base/hash.h"
#include "base/io.h"
#include "companion/cspcarrier/tls_client_context.h"

namespace cspcarrier {
namespace {

constexpr std::size_t kNetChunk = 16 * 1024 + 512;  // one full record and its header
constexpr std::size_t kWriteChunk = 16 * 1024;      // one record's plaintext
constexpr auto kCloseNotifyWait = std::chrono::seconds(1);

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

std::optional<std::array<std::uint8_t, 32>> SPKIDigest(X509* cert) {
  if (cert == nullptr) return std::nullopt;
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  if (key == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(key, &der);
  if (len <= 0) return std::nullopt;
  auto digest = base::crypto::Sha256(base::ByteView(der, std::size_t(len)));
  OPENSSL_free(der);
  return digest;
}

bool PinMatches(X509* cert, const std::array<std::uint8_t, 32>& pin) {
  auto digest = SPKIDigest(cert);
  return digest && base::crypto::ConstantTimeEqual(*digest, pin);
}

class ClientTLSConn final : public TLSConn, private ChainVerifier {
 public:
  ClientTLSConn(std::shared_ptr<Conn> net, TLSClientConfig config)
      : net_(std::move(net)), config_(std::move(config)) {}
  struct ServerSide {};
  ClientTLSConn(std::shared_ptr<Conn> net, ServerSide) : net_(std::move(net)), server_(true) {}

  // The SSL object between its two memory buffers.
  base::Error NewMemorySSL(SSL_CTX* c) {
    ssl_.reset(SSL_new(c));
    if (!ssl_) return ErrTLSFailure;
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (rbio == nullptr || wbio == nullptr) {
      BIO_free(rbio);
      BIO_free(wbio);
      return ErrTLSFailure;
    }
    // An empty input buffer means "wait for more", not the end.
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl_.get(), rbio, wbio);
    rbio_ = rbio;
    wbio_ = wbio;
    return {};
  }

  // The server side shares everything but the set-up and the peer check.
  base::Error SetupServer(const TLSServerConfig& server) {
    ERR_clear_error();
    ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx_) return ErrTLSFailure;
    SSL_CTX* c = ctx_.get();
    SSL_CTX_set_min_proto_version(c, server.minVersion);
    if (server.maxVersion != 0) SSL_CTX_set_max_proto_version(c, server.maxVersion);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    const unsigned char* p = server.certificateDER.data();
    X509* cert = d2i_X509(nullptr, &p, long(server.certificateDER.size()));
    const unsigned char* k = server.privateKeyDER.view().data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, long(server.privateKeyDER.size()));
    bool loaded = cert && key && SSL_CTX_use_certificate(c, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(c, key) == 1 && SSL_CTX_check_private_key(c) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) return ErrTLSFailure;
    alpnWire_ = std::string(1, char(server.alpn.size())) + server.alpn;
    SSL_CTX_set_alpn_select_cb(c, &ClientTLSConn::SelectALPN, this);
    if (base::Error err = NewMemorySSL(c)) return err;
    SSL_set_accept_state(ssl_.get());
    ERR_clear_error();
    return {};
  }

  static int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned inlen, void* arg) {
    auto* self = static_cast<ClientTLSConn*>(arg);
    unsigned char* selected = nullptr;
    const auto* ours = reinterpret_cast<const unsigned char*>(self->alpnWire_.data());
    if (SSL_select_next_proto(&selected, outlen, ours, unsigned(self->alpnWire_.size()), in,
                              inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  base::Error Setup() {
    auto shared = clientContextFor(config_.systemRoots, config_.rootsDER);
    if (!shared) return shared.error();
    ctx_ = std::move(*shared);
    ERR_clear_error();
    SSL_CTX* c = ctx_.get();
    if (base::Error err = NewMemorySSL(c)) return err;
    SSL* s = ssl_.get();
    SSL_set_connect_state(s);
    // The shared context's verification callback finds this connection here.
    SSL_set_app_data(s, static_cast<ChainVerifier*>(this));
    SSL_set_min_proto_version(s, config_.minVersion);
    if (config_.maxVersion != 0) SSL_set_max_proto_version(s, config_.maxVersion);

    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (config_.serverName.empty()) return ErrTLSFailure;
    if (config_.serverNameIsIP) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, config_.serverName.c_str()) != 1)
        return ErrTLSFailure;
    } else {
      if (X509_VERIFY_PARAM_set1_host(param, config_.serverName.c_str(), 0) != 1 ||
          SSL_set_tlsext_host_name(s, config_.serverName.c_str()) != 1)
        return ErrTLSFailure;
    }
    if (!config_.alpn.empty()) {
      std::string list = std::string(1, char(config_.alpn.size())) + config_.alpn;
      if (SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(list.data()),
                              unsigned(list.size())) != 0)
        return ErrTLSFailure;
    }
    ERR_clear_error();
    return {};
  }

  base::Error Handshake(const base::Context& ctx) override {
    if (handshakeDone_.load()) return handshakeErr_;
    std::lock_guard hs(handshakeMu_);
    if (handshakeDone_.load()) return handshakeErr_;
    // The connection beneath is closed when ctx ends; that ends a blocked
    // read or write of the handshake. On a worker: any connection may be
    // beneath, and closing some waits on their peer.
    base::ContextCallback watch;
    if (ctx.CanEnd()) {
      std::weak_ptr<Conn> weak = net_;
      watch = ctx.OnEndOnWorkers([weak] {
        if (auto net = weak.lock()) net->Close();
      });
    }
    base::Error err = RunHandshake();
    bool withdrawn = !ctx.CanEnd() || watch.Detach();
    if (!err && (!withdrawn || ctx.Done())) err = base::Wrap(ctx.Err(), "tls handshake");
    handshakeErr_ = err;
    handshakeDone_.store(true);
    return err;
  }

  Conn& NetConn() override { return *net_; }

  std::string NegotiatedProtocol() const override {
    std::lock_guard g(sslMu_);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  int Version() const override {
    std::lock_guard g(sslMu_);
    return SSL_version(ssl_.get());
  }
  bool SessionReused() const override {
    std::lock_guard g(sslMu_);
    return SSL_session_reused(ssl_.get()) == 1;
  }

  base::Error WithSSL(const std::function<base::Error(ssl_st*)>& use) override {
    if (!use || !handshakeDone_.load() || handshakeErr_ || closed_.load()) return ErrTLSFailure;
    std::lock_guard g(sslMu_);
    return use(ssl_.get());
  }

  base::IOResult Read(base::MutableByteView buf) override {
    if (closed_.load()) return {0, ErrConnClosed};
    if (base::Error err = Handshake(base::Context::Background())) return {0, err};
    std::lock_guard reader(readMu_);
    if (buf.empty()) return {0, {}};
    for (;;) {
      if (closed_.load()) return {0, ErrConnClosed};
      std::size_t n = 0;
      int rc = 0, code = 0;
      bool pending = false;
      base::Error tlsErr;
      {
        std::lock_guard g(sslMu_);
        ERR_clear_error();
        rc = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
        if (rc != 1) {
          code = SSL_get_error(ssl_.get(), rc);
          if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_ZERO_RETURN) tlsErr = TakeError();
        }
        pending = BIO_ctrl_pending(wbio_) > 0;
      }
      // Reading may have produced records to send (an alert, a key update).
      if (pending) {
        std::lock_guard writer(writeMu_);
        if (base::Error err = FlushLocked(); err && rc == 1) return {std::int64_t(n), {}};
      }
      if (rc == 1) return {std::int64_t(n), {}};
      if (code == SSL_ERROR_ZERO_RETURN) return {0, base::ErrEOF};
      if (code != SSL_ERROR_WANT_READ) return {0, tlsErr};
      if (base::Error err = FillFromNet()) return {0, err};
    }
  }

  base::IOResult Write(base::ByteView data) override {
    if (closed_.load()) return {0, ErrConnClosed};
    if (base::Error err = Handshake(base::Context::Background())) return {0, err};
    std::lock_guard writer(writeMu_);
    if (writeClosed_) return {0, ErrConnClosed};
    if (writeErr_) return {0, writeErr_};
    std::int64_t done = 0;
    while (std::size_t(done) < data.size()) {
      if (closed_.load()) return {done, ErrConnClosed};
      base::ByteView chunk = data.subspan(std::size_t(done))
                                 .first(std::min(kWriteChunk, data.size() - std::size_t(done)));
      base::Bytes out;
      {
        std::lock_guard g(sslMu_);
        ERR_clear_error();
        std::size_t n = 0;
        if (SSL_write_ex(ssl_.get(), chunk.data(), chunk.size(), &n) != 1 || n != chunk.size())
          return {done, TakeError()};
        out = DrainLocked();
      }
      if (base::Error err = SendLocked(out)) return {done, err};
      done += std::int64_t(chunk.size());
    }
    return {done, {}};
  }

  base::Error CloseWrite() override {
    if (closed_.load()) return ErrConnClosed;
    if (base::Error err = Handshake(base::Context::Background())) return err;
    std::lock_guard writer(writeMu_);
    if (writeClosed_) return {};
    writeClosed_ = true;
    return SendCloseNotifyLocked();
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return ErrConnClosed;
    // A writer blocked on the network keeps the write lock; then there is no
    // room for close_notify and closing the connection beneath ends it.
    std::unique_lock writer(writeMu_, std::try_to_lock);
    if (writer.owns_lock() && handshakeDone_.load() && !handshakeErr_ && !writeClosed_) {
      writeClosed_ = true;
      net_->SetWriteDeadline(base::SystemContinuousClock().Now() + kCloseNotifyWait);
      (void)SendCloseNotifyLocked();
    }
    if (writer.owns_lock()) writer.unlock();
    return net_->Close();
  }

  NetAddress LocalAddr() const override { return net_->LocalAddr(); }
  NetAddress RemoteAddr() const override { return net_->RemoteAddr(); }
  base::Error SetDeadline(Deadline t) override { return net_->SetDeadline(t); }
  base::Error SetReadDeadline(Deadline t) override { return net_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(Deadline t) override { return net_->SetWriteDeadline(t); }
  platform::Fd DuplicateSocket() const override { return net_->DuplicateSocket(); }

 private:
  // Runs inside SSL_do_handshake, so under sslMu_.
  int VerifyPeerChain(X509_STORE_CTX* store) override {
    base::WallTime now = config_.verifyTime ? config_.verifyTime() : base::WallTime();
    auto ms = now.UnixMillis();
    if (!ms) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
    std::int64_t seconds = *ms / 1000 - (*ms % 1000 < 0 ? 1 : 0);
    X509_STORE_CTX_set_time(store, 0, time_t(seconds));
    if (X509_verify_cert(store) != 1) return 0;
    if (config_.spkiPin) {
      STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
      X509* leaf = X509_STORE_CTX_get0_cert(store);
      if (chain == nullptr || sk_X509_num(chain) < 1 || leaf == nullptr ||
          !PinMatches(leaf, *config_.spkiPin)) {
        pinRefused_ = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
      }
    }
    return 1;
  }

  // The handshake with both locks held, so no record of the application
  // moves before it ends.
  base::Error RunHandshake() {
    std::lock_guard reader(readMu_);
    std::lock_guard writer(writeMu_);
    for (;;) {
      int rc = 0, code = 0;
      base::Error tlsErr;
      {
        std::lock_guard g(sslMu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_.get());
        if (rc != 1) {
          code = SSL_get_error(ssl_.get(), rc);
          if (code != SSL_ERROR_WANT_READ) tlsErr = TakeError();
        }
      }
      base::Error flushErr = FlushLocked();
      if (rc == 1) {
        if (flushErr) return flushErr;
        return server_ ? base::Error() : CheckPeer();
      }
      if (code != SSL_ERROR_WANT_READ) return tlsErr;
      if (flushErr) return flushErr;
      if (base::Error err = FillFromNet()) return err;
    }
  }

  // After every handshake, whatever the callbacks said: a verified chain and
  // a leaf carrying the pinned key.
  base::Error CheckPeer() {
    std::lock_guard g(sslMu_);
    if (SSL_session_reused(ssl_.get()) == 1) return ErrTLSCertificate;
    if (SSL_get_verify_result(ssl_.get()) != X509_V_OK) return ErrTLSCertificate;
    STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl_.get());
    X509* leaf = SSL_get0_peer_certificate(ssl_.get());
    if (chain == nullptr || sk_X509_num(chain) < 1 || leaf == nullptr) return ErrTLSCertificate;
    if (config_.spkiPin && !PinMatches(leaf, *config_.spkiPin)) return ErrTLSCertificate;
    if (config_.connectionCheck) return config_.connectionCheck(ssl_.get());
    return {};
  }

  // Reads one chunk from the network into the SSL object. The read lock is
  // held by the caller.
  base::Error FillFromNet() {
    std::uint8_t chunk[kNetChunk];
    base::IOResult r = net_->Read(chunk);
    if (r.n > 0) {
      std::lock_guard g(sslMu_);
      if (BIO_write(rbio_, chunk, int(r.n)) != int(r.n)) return ErrTLSFailure;
      return {};
    }
    if (closed_.load()) return ErrConnClosed;
    // An end of stream before close_notify is a truncation.
    if (base::Is(r.err, base::ErrEOF)) return base::ErrUnexpectedEOF;
    return r.err ? r.err : base::ErrNoProgress;
  }

  base::Bytes DrainLocked() {
    base::Bytes out(BIO_ctrl_pending(wbio_));
    if (!out.empty()) {
      int n = BIO_read(wbio_, out.data(), int(out.size()));
      out.resize(n > 0 ? std::size_t(n) : 0);
    }
    return out;
  }

  // Sends what the SSL object has produced; the write lock is held.
  base::Error FlushLocked() {
    base::Bytes out;
    {
      std::lock_guard g(sslMu_);
      out = DrainLocked();
    }
    if (out.empty()) return {};
    return SendLocked(out);
  }

  // Writes records the SSL object has made; the write lock is held. Records
  // that did not get out whole are lost, and the peer would take every later
  // one for a forgery (sequence numbers), so a failure here is final.
  base::Error SendLocked(base::ByteView records) {
    if (writeErr_) return writeErr_;
    if (base::Error err = base::WriteAll(*net_, records)) writeErr_ = err;
    return writeErr_;
  }

  base::Error SendCloseNotifyLocked() {
    {
      std::lock_guard g(sslMu_);
      ERR_clear_error();
      (void)SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    return FlushLocked();
  }

  // The error of the last SSL call, under sslMu_.
  base::Error TakeError() {
    bool certificate = pinRefused_ || SSL_get_verify_result(ssl_.get()) != X509_V_OK;
    unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED)
      certificate = true;
    ERR_clear_error();
    return certificate ? ErrTLSCertificate : ErrTLSFailure;
  }

  std::shared_ptr<Conn> net_;
  TLSClientConfig config_;
  bool server_ = false;
  std::string alpnWire_;
  std::shared_ptr<SSL_CTX> ctx_;  // a client's is shared with others of the same roots
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* rbio_ = nullptr;     // owned by ssl_
  BIO* wbio_ = nullptr;     // owned by ssl_
  std::mutex handshakeMu_;  // outermost
  std::mutex readMu_;
  std::mutex writeMu_;
  mutable std::mutex sslMu_;  // innermost: every call into the SSL object
  std::atomic<bool> handshakeDone_{false};
  base::Error handshakeErr_;  // written once under handshakeMu_, before handshakeDone_
  bool pinRefused_ = false;   // under sslMu_
  bool writeClosed_ = false;  // under writeMu_
  base::Error writeErr_;      // under writeMu_; sticky
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<TLSConn>> ServerTLS(std::unique_ptr<Conn> net,
                                                 const TLSServerConfig& config) {
  if (!net) return base::Fail(ErrTLSFailure);
  auto conn = std::make_unique<ClientTLSConn>(std::shared_ptr<Conn>(std::move(net)),
                                              ClientTLSConn::ServerSide{});
  if (base::Error err = conn->SetupServer(config)) return base::Fail(err);
  return std::unique_ptr<TLSConn>(std::move(conn));
}

base::Result<std::unique_ptr<TLSConn>> ClientTLS(std::unique_ptr<Conn> net,
                                                 const TLSClientConfig& config) {
  if (!net) return base::Fail(ErrTLSFailure);
  auto conn = std::make_unique<ClientTLSConn>(std::shared_ptr<Conn>(std::move(net)), config);
  if (base::Error err = conn->Setup()) return base::Fail(err);
  return std::unique_ptr<TLSConn>(std::move(conn));
}

}  // namespace cspcarrier
