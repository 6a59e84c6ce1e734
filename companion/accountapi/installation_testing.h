// Helpers of the installation and customer runtime tests: an authenticated
// time source that a test can take away, an HTTP transport that records what
// would be sent and answers what the test set, and signed installation
// envelopes made with an installation key in memory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/random.h"
#include "companion/accountapi/customer_runtime.h"
#include "companion/accountapi/installation_transport.h"
#include "companion/accountnative/installation.h"
#include "companion/accountnative/installation_request.h"
#include "companion/accountnative/installation_testing.h"
#include "companion/accountsignin/account_clock.h"
#include "companion/accountsignin/http_transport.h"
#include "testkit/error_assert.h"

namespace accountapi::testing {

// Authenticated time at the system clock (or a fixed interval) until the test
// takes it away; then no bounds, and refreshing does not bring them back.
// `onBounds` lets a test act at a given clock reading.
class LosableTimeSource : public accountsignin::accountTimeSource {
 public:
  base::Result<accountsignin::accountTimeBounds> Bounds() override {
    if (onBounds) onBounds();
    std::lock_guard l(mu_);
    if (lost_) return base::Fail(base::Error::New("no registry time"));
    if (fixed_) return *fixed_;
    const base::WallTime now = base::SystemWallClock().Now();
    return accountsignin::accountTimeBounds{now, now};
  }
  base::Error Refresh(const base::Context&) override {
    ++refreshes;
    return base::Error();
  }
  bool HasAuthenticatedReference() override { return true; }

  void Lose() {
    std::lock_guard l(mu_);
    lost_ = true;
  }
  void Fix(base::WallTime lower, base::WallTime upper) {
    std::lock_guard l(mu_);
    fixed_ = accountsignin::accountTimeBounds{lower, upper};
    lost_ = false;
  }

  std::atomic<int> refreshes{0};
  // Runs at the start of every Bounds call (set before the source is shared).
  std::function<void()> onBounds;

 private:
  std::mutex mu_;
  bool lost_ = false;
  std::optional<accountsignin::accountTimeBounds> fixed_;
};

// Records each request and answers with `status` and `body`; `during` runs
// while a request is "on the network".
class RecordingHTTP : public accountsignin::HTTPTransport {
 public:
  base::Result<accountsignin::HTTPResponse> RoundTrip(const base::Context& ctx,
                                                      accountsignin::HTTPRequest request) override {
    {
      std::lock_guard l(mu);
      sent.push_back(
          {request.url, request.headers, std::string(base::AsString(request.body.view()))});
    }
    if (during) during(ctx);
    if (fail) return base::Fail(fail);
    accountsignin::HTTPResponse r;
    r.status = status;
    r.body = base::SecretBytes(base::AsBytes(body));
    return r;
  }

  struct Sent {
    std::string url;
    accountsignin::HeaderList headers;
    std::string body;
  };
  std::mutex mu;
  std::vector<Sent> sent;
  unsigned status = 200;
  std::string body;
  base::Error fail;
  std::function<void(const base::Context&)> during;
};

// The payload of `operation` for `operationID`: the common members and the
// operation's own, every further member a short string.
inline std::string InstallationPayload(std::string_view operation, std::string_view operationID) {
  std::vector<std::string_view> more;
  if (operation == "service-grant")
    more = {"registry_scope_sha256", "product_release", "admission_proof"};
  if (operation == "reserve")
    more = {"registry_scope_sha256", "controller_service_grant", "target_public_key",
            "join_intent_sha256", "start_nonce"};
  if (operation == "commit") more = {"reservation", "target_commit", "target_service_grant"};
  if (operation == "renew") more = {"lease", "expected_sequence"};
  if (operation == "release") more = {"proof", "expected_sequence"};
  std::string out = "{\"version\":1,\"operation_id\":\"" + std::string(operationID) +
                    "\",\"iat\":1767225600,\"exp\":1767225660";
  for (std::string_view name : more) {
    out += ",\"" + std::string(name) + "\":";
    out += name == "expected_sequence" ? std::string("4") : "\"v-" + std::string(name) + "\"";
  }
  return out + "}";
}

// An installation key in memory and an endpoint key, and the envelopes they sign.
struct InstallationKeys {
  std::shared_ptr<accountnative::testing_util::FakeProvider> provider =
      std::make_shared<accountnative::testing_util::FakeProvider>();
  std::shared_ptr<accountnative::InstallationSigner> signer;
  base::SecretBytes endpointKey;

  InstallationKeys() {
    signer = ASSERT_VALUE(accountnative::LoadOrCreateInstallation(base::Context::Background(),
                                                                  provider, base::SystemRandom()));
    base::Bytes seed(32, 0x5a);
    auto pair = ASSERT_VALUE(base::crypto::Ed25519FromSeed(seed));
    endpointKey = pair.privateKey.Clone();
  }

  std::string Envelope(std::string_view operation, std::string_view operationID) {
    return EnvelopeOf(operation, InstallationPayload(operation, operationID));
  }
  std::string EnvelopeOf(std::string_view operation, std::string_view payload) {
    auto e = ASSERT_VALUE(accountnative::EncodeInstallationRequest(
        base::Context::Background(), operation, base::AsBytes(payload), signer.get(),
        endpointKey.view()));
    return std::string(base::AsString(e));
  }
};

// An envelope of the six members around `payloadText` as written, with
// placeholder keys and signatures (the transport does not check those).
inline std::string RawEnvelope(std::string_view payloadMember, std::string_view version = "1") {
  const std::string key = base::EncodeBase64url(base::Bytes(32, 1));
  const std::string sig = base::EncodeBase64url(base::Bytes(64, 2));
  return "{\"version\":" + std::string(version) + ",\"installation_public_key\":\"" + key +
         "\",\"endpoint_public_key\":\"" + key + "\",\"payload\":" + std::string(payloadMember) +
         ",\"installation_signature\":\"" + sig + "\",\"endpoint_signature\":\"" + sig + "\"}";
}

inline std::string B64(std::string_view text) {
  return "\"" + base::EncodeBase64url(base::AsBytes(text)) + "\"";
}

}  // namespace accountapi::testing
