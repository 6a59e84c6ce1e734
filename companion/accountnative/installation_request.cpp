#include "companion/accountnative/installation_request.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/accountnative/errors.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/json.h"

namespace accountnative {
namespace {

constexpr std::string_view kServicePath = "/api/native/v1/anonymous/service-grant";
constexpr std::string_view kServiceInstallLabel = "Telvora anonymous service install proof v1";
constexpr std::string_view kServiceEndpointLabel = "Telvora anonymous service endpoint proof v1";
constexpr std::string_view kRuntimeInstallLabel = "Telvora anonymous runtime install proof v1";
constexpr std::string_view kRuntimeEndpointLabel = "Telvora anonymous runtime controller proof v1";

constexpr InstallationOperation kOperations[] = {
    {"service-grant", kServicePath, kServiceInstallLabel, kServiceEndpointLabel},
    {"reserve", "/api/native/v1/anonymous/runtime/reserve", kRuntimeInstallLabel,
     kRuntimeEndpointLabel},
    {"commit", "/api/native/v1/anonymous/runtime/commit", kRuntimeInstallLabel,
     kRuntimeEndpointLabel},
    {"renew", "/api/native/v1/anonymous/runtime/renew", kRuntimeInstallLabel,
     kRuntimeEndpointLabel},
    {"release", "/api/native/v1/anonymous/runtime/release", kRuntimeInstallLabel,
     kRuntimeEndpointLabel},
};

// The payload members of each operation, the four common ones first.
std::vector<std::string_view> PayloadMembers(std::string_view word) {
  std::vector<std::string_view> names = {"version", "operation_id", "iat", "exp"};
  std::vector<std::string_view> more;
  if (word == "service-grant") {
    more = {"registry_scope_sha256", "product_release", "admission_proof"};
  } else if (word == "reserve") {
    more = {"registry_scope_sha256", "controller_service_grant", "target_public_key",
            "join_intent_sha256", "start_nonce"};
  } else if (word == "commit") {
    more = {"reservation", "target_commit", "target_service_grant"};
  } else if (word == "renew") {
    more = {"lease", "expected_sequence"};
  } else {
    more = {"proof", "expected_sequence"};
  }
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

bool AllZero(base::ByteView v) {
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

// The copies one encoding makes, wiped however the encoding ends.
struct Copies {
  base::Bytes payload;
  base::Bytes installationInput;
  base::Bytes endpointInput;
  std::array<std::uint8_t, 64> installationSignature{};
  std::array<std::uint8_t, 64> endpointSignature{};
  Copies() = default;
  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;
  ~Copies() {
    base::Wipe(payload);
    base::Wipe(installationInput);
    base::Wipe(endpointInput);
    base::Wipe(base::MutableByteView(installationSignature));
    base::Wipe(base::MutableByteView(endpointSignature));
  }
};

}  // namespace

std::optional<InstallationOperation> FindInstallationOperation(std::string_view word) {
  for (const auto& op : kOperations)
    if (op.Word == word) return op;
  return std::nullopt;
}

base::Bytes InstallationSigningInput(std::string_view label, std::string_view path,
                                     base::ByteView installationPublicKey,
                                     base::ByteView endpointPublicKey,
                                     base::ByteView payloadSHA256) {
  cspwire::CborWriter w(192);
  w.Head(4, 5);
  w.Text(label);
  w.Text(path);
  w.ByteString(installationPublicKey);
  w.ByteString(endpointPublicKey);
  w.ByteString(payloadSHA256);
  base::Bytes out = w.bytes();
  w.Wipe();
  return out;
}

base::Result<base::Bytes> EncodeInstallationRequest(const base::Context& ctx,
                                                    std::string_view operation,
                                                    base::ByteView payload,
                                                    InstallationSigner* signer,
                                                    base::ByteView endpointKey) {
  const auto unavailable = [] { return base::Fail(ErrInstallationUnavailable); };
  const auto op = FindInstallationOperation(operation);
  if (!op || ctx.Done() || signer == nullptr ||
      endpointKey.size() != base::crypto::kEd25519PrivateKeySize || payload.empty() ||
      payload.size() > kMaxInstallationPayload)
    return unavailable();
  const auto members = PayloadMembers(op->Word);
  if (cspwire::RequireJSONObjectFields(base::AsString(payload), kMaxInstallationPayload,
                                       std::span<const std::string_view>(members)))
    return unavailable();

  Copies c;
  c.payload = base::ToBytes(payload);
  const base::Bytes installationKey = signer->PublicKey();
  const base::ByteView endpointPublic = endpointKey.subspan(base::crypto::kEd25519SeedSize);
  if (installationKey.size() != base::crypto::kEd25519PublicKeySize || AllZero(installationKey) ||
      AllZero(endpointPublic))
    return unavailable();
  const auto digest = base::crypto::Sha256(c.payload);

  c.installationInput = InstallationSigningInput(op->InstallationLabel, op->Path, installationKey,
                                                 endpointPublic, digest);
  auto signed_ = signer->Sign(ctx, c.installationInput);
  if (signed_) {
    c.installationSignature = *signed_;
    base::Wipe(base::MutableByteView(*signed_));
  }
  const base::Bytes keyAgain = signer->PublicKey();
  if (!signed_ || keyAgain.size() != installationKey.size() ||
      !base::crypto::ConstantTimeEqual(keyAgain, installationKey) ||
      !base::crypto::Ed25519Verify(installationKey, c.installationInput, c.installationSignature) ||
      ctx.Done())
    return unavailable();

  c.endpointInput = InstallationSigningInput(op->EndpointLabel, op->Path, installationKey,
                                             endpointPublic, digest);
  auto endpointSigned = base::crypto::Ed25519Sign(endpointKey, c.endpointInput);
  if (!endpointSigned) return unavailable();
  c.endpointSignature = *endpointSigned;
  base::Wipe(base::MutableByteView(*endpointSigned));

  std::string envelope;
  envelope.reserve(kMaxInstallationEnvelope);
  envelope += R"({"version":1,"installation_public_key":")";
  envelope += base::EncodeBase64url(installationKey);
  envelope += R"(","endpoint_public_key":")";
  envelope += base::EncodeBase64url(endpointPublic);
  envelope += R"(","payload":")";
  std::string payloadText = base::EncodeBase64url(c.payload);
  envelope += payloadText;
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(payloadText.data()),
                                   payloadText.size()));
  envelope += R"(","installation_signature":")";
  envelope += base::EncodeBase64url(c.installationSignature);
  envelope += R"(","endpoint_signature":")";
  envelope += base::EncodeBase64url(c.endpointSignature);
  envelope += R"("})";
  base::Bytes out = base::ToBytes(std::string_view(envelope));
  base::Wipe(
      base::MutableByteView(reinterpret_cast<std::uint8_t*>(envelope.data()), envelope.size()));
  if (out.size() > kMaxInstallationEnvelope || ctx.Done()) {
    base::Wipe(out);
    return unavailable();
  }
  return out;
}

}  // namespace accountnative
