#include "companion/cspcarrier/tls_client_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "companion/cspcarrier/tls_conn.h"

namespace cspcarrier {
namespace {

using ContextPtr = std::shared_ptr<SSL_CTX>;

int VerifyWithConnection(X509_STORE_CTX* store, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* verifier = ssl ? static_cast<ChainVerifier*>(SSL_get_app_data(ssl)) : nullptr;
  if (verifier == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  return verifier->VerifyPeerChain(store);
}

// OpenSSL fills a certificate's cache of its extensions (key identifiers,
// flags, fingerprint) on first use, under the certificate's lock, and later
// readers check a flag of its own without that lock. In a libcrypto built
// without ThreadSanitizer the detector cannot see that flag, and reports every
// first fill that two connections meet. A context of private roots is shared
// by its connections (one of system roots is not), so each of its roots is
// filled here, once, before the context is handed out: from then on
// connections only read them, and the hand-over is the lock that shares the
// context.
void FillRootCaches(X509_STORE* store) {
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr) (void)X509_check_purpose(cert, -1, 0);
  }
  X509_STORE_unlock(store);
}

base::Result<ContextPtr> NewClientContext(bool systemRoots,
                                          const std::vector<base::Bytes>& rootsDER) {
  ERR_clear_error();
  ContextPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Fail(ErrTLSFailure);
  SSL_CTX* c = ctx.get();
  // No cache and no tickets: a resumed session would skip the chain and pin
  // checks that every connection exists to make.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c, &VerifyWithConnection, nullptr);
  if (systemRoots) {
    if (SSL_CTX_set_default_verify_paths(c) != 1) return base::Fail(ErrTLSFailure);
  } else {
    if (rootsDER.empty()) return base::Fail(ErrTLSFailure);
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    for (const base::Bytes& der : rootsDER) {
      const unsigned char* p = der.data();
      X509* cert = d2i_X509(nullptr, &p, long(der.size()));
      bool whole = cert != nullptr && p == der.data() + der.size();
      bool added = whole && X509_STORE_add_cert(store, cert) == 1;
      X509_free(cert);
      if (!added) return base::Fail(ErrTLSFailure);
    }
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    FillRootCaches(store);
  }
  ERR_clear_error();
  return ctx;
}

// The list of roots as one string of bytes: each certificate's length in
// four bytes, then the certificate.
base::Bytes RootsKey(const std::vector<base::Bytes>& rootsDER) {
  base::Bytes key;
  for (const base::Bytes& der : rootsDER) {
    const std::size_t n = der.size();
    key.insert(key.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                           std::uint8_t(n)});
    key.insert(key.end(), der.begin(), der.end());
  }
  return key;
}

class SharedContexts {
 public:
  ContextPtr Find(const base::Bytes& key) {
    std::lock_guard g(mu_);
    for (Entry& e : entries_) {
      if (e.key == key) {
        e.used = ++clock_;
        return e.ctx;
      }
    }
    return nullptr;
  }

  // Keeps `ctx` for `key` unless another call did first; returns the one kept.
  ContextPtr Keep(base::Bytes key, ContextPtr ctx) {
    std::lock_guard g(mu_);
    for (Entry& e : entries_) {
      if (e.key == key) {
        e.used = ++clock_;
        return e.ctx;
      }
    }
    if (entries_.size() >= kMaxSharedClientContexts) {
      auto oldest =
          std::min_element(entries_.begin(), entries_.end(),
                           [](const Entry& a, const Entry& b) { return a.used < b.used; });
      entries_.erase(oldest);
    }
    entries_.push_back({std::move(key), ctx, ++clock_});
    return ctx;
  }

 private:
  struct Entry {
    base::Bytes key;
    ContextPtr ctx;
    std::uint64_t used = 0;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

SharedContexts& Shared() {
  static SharedContexts* contexts = new SharedContexts();  // outlives every connection
  return *contexts;
}

}  // namespace

base::Result<std::shared_ptr<SSL_CTX>> clientContextFor(bool systemRoots,
                                                        const std::vector<base::Bytes>& rootsDER) {
  if (systemRoots) return NewClientContext(true, {});
  if (rootsDER.empty()) return base::Fail(ErrTLSFailure);
  base::Bytes key = RootsKey(rootsDER);
  if (ContextPtr found = Shared().Find(key)) return found;
  // Made outside the lock: a first connection to another service does not
  // wait for this one's roots.
  auto made = NewClientContext(false, rootsDER);
  if (!made) return made;
  return Shared().Keep(std::move(key), std::move(*made));
}

}  // namespace cspcarrier
