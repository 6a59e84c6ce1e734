// Compact account documents verified under a fixed packaged authority. The
// first byte picks the document type (bit 0: runtime lease or registry
// assignment) and how the input becomes a document (the rest of the byte):
//   0  the input is the compact text itself;
//   1  the input is the claims, signed here under the authority's key with the
//      type's own header, so mutated claims reach the claim rules;
//   2  a header (a length-prefixed field) and the claims, both signed here.
// Properties: every answer is a document or the one fixed error; an accepted
// document hands back exactly the text given and, when signed here, exactly
// the claims given, and is current at the time it was verified: iat not 0,
// iat <= nbf < exp within the type's lifetime, nbf and iat not after now and
// exp after it. A document signed here is never accepted as the other type,
// nor once signed by another key.
//
// Run with -max_len=49200: the largest type limit is 49152 bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "companion/cspidentity/account_document.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "testkit/trust_factory.h"

namespace {

using fuzzsupport::Require;

constexpr std::uint64_t kNowMS = 1767225601000;
constexpr std::string_view kIssuer = "https://accounts.example.test";
constexpr std::string_view kAudience = "qs-companion:123456789";
constexpr std::string_view kTypes[] = {"telvora-runtime-lease+jwt",
                                       "telvora-registry-assignment+jwt"};

struct World {
  testkit::TrustFactory trust;
  cspidentity::AccountAuthorityEntry entry;
  cspidentity::AccountVerificationPolicy policy;

  World()
      : entry(trust.AccountAuthority(
            "account-authority", kIssuer, kNowMS - 86400000 - 1000, kNowMS + 365 * 86400000ull,
            {"qs-companion", "qs-link"},
            {"account_assignment", "account_presentation", "account_runtime_lease",
             "account_service_grant", "registry_bootstrap", "registry_operator_challenge"})),
        policy(cspidentity::NewPackagedAccountVerificationPolicy("qs-companion", std::vector{entry})
                   .value()) {}
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

base::Result<cspidentity::VerifiedAccountDocument> Verify(std::string_view text,
                                                          std::string_view typ) {
  auto doc = cspidentity::VerifyAccountDocument(TheWorld().policy, text, typ, kAudience, kNowMS);
  if (!doc)
    Require(base::Is(doc.error(), cspidentity::ErrAccountAuthority), "refusal is another error");
  return doc;
}

void RequireCurrent(const cspidentity::VerifiedAccountDocument& doc, std::string_view text,
                    std::string_view typ) {
  const std::uint64_t nowS = kNowMS / 1000;
  auto limits = cspidentity::accountDocumentLimits(typ).value();
  Require(doc.Compact() == text && doc.Type() == typ && doc.Audience() == kAudience,
          "accepted document is not the text given");
  Require(doc.IssuedAt() != 0 && doc.IssuedAt() <= doc.NotBefore() &&
              doc.NotBefore() < doc.Expires() &&
              (limits.maxLifetimeSeconds == 0 ||
               doc.Expires() - doc.IssuedAt() <= limits.maxLifetimeSeconds),
          "accepted document's times break its rules");
  Require(doc.IssuedAt() <= nowS && doc.NotBefore() <= nowS && nowS < doc.Expires() &&
              !doc.RequireCurrentAt(kNowMS),
          "accepted document not current");
}

void Signed(std::string_view header, std::string_view claims, std::size_t type) {
  World& w = TheWorld();
  const std::string text = w.trust.AccountJWS("account-authority", header, claims);
  auto doc = Verify(text, kTypes[type]);
  if (!doc) return;
  RequireCurrent(*doc, text, kTypes[type]);
  auto payload = doc->Payload();
  Require(payload && fuzzsupport::Text(*payload) == claims,
          "accepted claims are not the ones signed");
  Require(!Verify(text, kTypes[1 - type]), "document accepted as the other type");
  Require(!Verify(w.trust.AccountJWS("other-authority", header, claims), kTypes[type]),
          "document accepted under another key");
}

std::string Claims(std::uint64_t iat, std::uint64_t exp, std::string_view subject) {
  return R"({"iss":")" + std::string(kIssuer) + R"(","aud":")" + std::string(kAudience) +
         R"(","iat":)" + std::to_string(iat) + R"(,"nbf":)" + std::to_string(iat) + R"(,"exp":)" +
         std::to_string(exp) + R"(,"sub":")" + std::string(subject) + R"("})";
}

// Valid claims of each type, the largest with a compact text at the type's
// limit, and one a byte over it; the header at its own bound.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  World& w = TheWorld();
  const std::uint64_t iat = kNowMS / 1000 - 1;
  for (std::size_t type = 0; type < 2; ++type) {
    const std::string_view typ = kTypes[type];
    const auto limits = cspidentity::accountDocumentLimits(typ).value();
    const std::uint64_t exp = iat + limits.maxLifetimeSeconds;
    const std::string header = testkit::TrustFactory::AccountHeader(w.entry, typ);
    const std::string name(typ.substr(8, typ.find('+') - 8));
    const std::uint8_t signedClaims = static_cast<std::uint8_t>(type | (1 << 1));
    const std::uint8_t signedBoth = static_cast<std::uint8_t>(type | (2 << 1));
    const std::string small = Claims(iat, exp, "lease-1");
    seeds.Add(name + "-compact", static_cast<std::uint8_t>(type),
              base::AsBytes(w.trust.AccountJWS("account-authority", header, small)));
    seeds.Add(name + "-claims", signedClaims, base::AsBytes(small));
    base::Bytes both = fuzzsupport::FieldOf(base::AsBytes(header));
    both.insert(both.end(), small.begin(), small.end());
    seeds.Add(name + "-header-claims", signedBoth, both);
    // The longest claims whose compact text fits the limit (a base64url text
    // never has a length of 1 modulo 4, so "at" may be a byte short): the
    // header's and the signature's segments and two dots take the rest.
    auto encoded = [](std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); };
    const std::size_t room = limits.maxBytes - encoded(header.size()) - encoded(64) - 2;
    std::size_t longest = room * 3 / 4 + 1;
    while (encoded(longest) > room) --longest;
    const std::string largest = Claims(
        iat, exp, std::string(longest - small.size() + std::string_view("lease-1").size(), 's'));
    seeds.Add(name + "-claims-at-limit", signedClaims, base::AsBytes(largest));
    seeds.Add(name + "-claims-over-limit", signedClaims,
              base::AsBytes(Claims(iat, exp, std::string(largest.size() - small.size() + 8, 's'))));
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  const std::uint8_t pick = in.Byte();
  const std::size_t type = pick & 1;
  switch ((pick >> 1) % 3) {
    case 0: {
      std::string_view text = fuzzsupport::Text(in.Rest());
      for (std::string_view typ : kTypes)
        if (auto doc = Verify(text, typ)) RequireCurrent(*doc, text, typ);
      break;
    }
    case 1:
      Signed(testkit::TrustFactory::AccountHeader(TheWorld().entry, kTypes[type]),
             fuzzsupport::Text(in.Rest()), type);
      break;
    case 2: {
      std::string header(fuzzsupport::Text(in.Field()));
      Signed(header, fuzzsupport::Text(in.Rest()), type);
      break;
    }
  }
  return 0;
}
