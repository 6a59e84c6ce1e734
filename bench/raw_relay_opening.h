// What an opening over wss cannot do without, by raw OpenSSL on contexts
// built once: the handshake, then the three round trips that follow it
// with the opening's sizes (the WebSocket upgrade, the registration's
// prelude and challenge, its signature and completion line) and its
// Ed25519 signature, made by the client and verified by the server.
// Its server presents `leafPEM` (key `keyPEM`); the client pins `caDER`,
// the name `serverName` and the key of `leafDER`, as a relay endpoint does.
//
// Header-only: its users link OpenSSL::SSL, libsodium and qs_testkit.
#pragma once

#include <openssl/ssl.h>
#include <sodium.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/bytes.h"
#include "bench/raw_tls.h"
#include "companion/cspconnectioninfo/tls_profile.h"
#include "testkit/must.h"

namespace qsbench {

inline constexpr std::size_t kUpgradeRequest = 190, kUpgradeResponse = 160;
inline constexpr std::size_t kPrelude = 1313, kChallenge = 54, kSignature = 64, kCompletion = 3;

inline bool ReadExactSSL(SSL* ssl, std::uint8_t* out, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, out + done, n - done, &got) != 1) return false;
    done += got;
  }
  return true;
}

struct SigningKey {
  SigningKey() { crypto_sign_keypair(publicKey, secretKey); }
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
};
inline const SigningKey& FloorKey() {
  static SigningKey key;
  return key;
}

inline std::unique_ptr<RawServer> NewOpeningFloorServer(const std::string& leafPEM,
                                                        const std::string& keyPEM) {
  return std::make_unique<RawServer>(
      testkit::ServerTLSContext::Make(leafPEM, keyPEM), [](int, SSL* ssl) {
        std::uint8_t buf[kPrelude];
        const base::Bytes challenge(kChallenge, 'c'), upgraded(kUpgradeResponse, 'u');
        if (!ReadExactSSL(ssl, buf, kUpgradeRequest) ||
            !WriteAllSSL(ssl, upgraded.data(), upgraded.size()) ||
            !ReadExactSSL(ssl, buf, kPrelude) ||
            !WriteAllSSL(ssl, challenge.data(), challenge.size()) ||
            !ReadExactSSL(ssl, buf, kSignature) ||
            crypto_sign_verify_detached(buf, challenge.data(), challenge.size(),
                                        FloorKey().publicKey) != 0)
          return;
        WriteAllSSL(ssl, reinterpret_cast<const std::uint8_t*>("OK\n"), kCompletion);
      });
}

struct RawOpeningFloor {
  RawOpeningFloor(const std::string& leafPEM, const std::string& keyPEM, const base::Bytes& caDER,
                  const base::Bytes& leafDER, const std::string& serverName)
      : server(NewOpeningFloorServer(leafPEM, keyPEM)),
        client(caDER, serverName, TESTKIT_MUST(cspconnectioninfo::CertificateSPKISHA256(leafDER))) {
  }

  std::unique_ptr<RawServer> server;
  RawClient client;
  bool operator()() {
    int fd = RawClient::Connect(server->Port());
    if (fd < 0) return false;
    SSL* ssl = client.Handshake(fd);
    std::uint8_t buf[kPrelude];
    const base::Bytes request(kUpgradeRequest, 'g'), prelude(kPrelude, 'p');
    unsigned char signature[crypto_sign_BYTES];
    bool ok =
        ssl && WriteAllSSL(ssl, request.data(), request.size()) &&
        ReadExactSSL(ssl, buf, kUpgradeResponse) &&
        WriteAllSSL(ssl, prelude.data(), prelude.size()) && ReadExactSSL(ssl, buf, kChallenge) &&
        crypto_sign_detached(signature, nullptr, buf, kChallenge, FloorKey().secretKey) == 0 &&
        WriteAllSSL(ssl, signature, sizeof signature) && ReadExactSSL(ssl, buf, kCompletion);
    if (ssl) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    return ok;
  }
};

}  // namespace qsbench
