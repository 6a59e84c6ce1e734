// The OpenSSL client contexts under TLS client connections (package-internal).
//
// Making an SSL_CTX and parsing its roots costs more than the rest of the
// client's share of a handshake, so connections that trust the same private
// roots share one context, made on first use. A shared context holds only
// what is the same for all of them: the roots, peer verification through
// the connection's own ChainVerifier, no session cache, no tickets and no
// renegotiation. Everything that differs between connections (name, pin,
// clock, versions, ALPN) is set on each SSL object. A client never offers a
// session, so sharing a context resumes nothing: every connection makes a
// full handshake and checks its peer.
//
// Contexts for the system's roots are not shared: each connection reads the
// system's trust store as it is then.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace cspcarrier {

// The check a connection makes of its peer's chain. A connection made on a
// client context sets itself as its SSL object's app data (as a
// ChainVerifier*); the context's verification callback hands the chain to it.
class ChainVerifier {
 public:
  // 1 when the chain is accepted; 0 with the store's error set otherwise.
  virtual int VerifyPeerChain(x509_store_ctx_st* store) = 0;

 protected:
  ~ChainVerifier() = default;
};

// How many distinct lists of private roots keep a context; the least
// recently used one goes first.
inline constexpr std::size_t kMaxSharedClientContexts = 16;

// The client context for `systemRoots` or exactly the DER certificates of
// `rootsDER` (any of them may anchor a chain). Private roots give the shared
// context of that list (made now when there is none); the system's roots a
// new context. Errors: ErrTLSFailure when OpenSSL cannot make the context,
// there are no private roots, or one does not parse as exactly one
// certificate.
base::Result<std::shared_ptr<ssl_ctx_st>> clientContextFor(
    bool systemRoots, const std::vector<base::Bytes>& rootsDER);

}  // namespace cspcarrier
