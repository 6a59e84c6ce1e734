// VerifyAccountPresentationAt at its worst: both pictures 128 x 127 RGBA of
// noise (the largest that stays under the 65536-byte picture bound), display
// texts at their code-point bounds, card and permissions extensions at their
// 2048-byte bound with values nested four deep and a full critical list, and
// the carried grant checked under a stand-in bootstrap. Reported against the
// limit that bounds it, measured in the same run: decoding the two pictures
// alone.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include "companion/cspconnectioninfo/account_presentation.h"
#include "testkit/fake_grant_bootstrap.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace {

using testkit::TrustFactory;

constexpr std::uint64_t kT0 = 1767225600;
constexpr std::string_view kIssuer = "https://accounts.example.test";

void Chunk(base::Bytes& out, const char* type, const base::Bytes& data) {
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
  };
  be32(std::uint32_t(data.size()));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  be32(std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// An RGBA PNG of pseudo-random pixels (they do not compress, so the decoder
// inflates and unfilters every byte).
base::Bytes NoisePNG(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  base::Bytes raw;
  std::uint32_t x = seed;
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back(std::uint8_t(y % 5));  // every filter type
    for (std::uint32_t i = 0; i < w * 4; ++i) {
      x = x * 1664525 + 1013904223;
      raw.push_back(std::uint8_t(x >> 24));
    }
  }
  uLongf size = compressBound(uLong(raw.size()));
  base::Bytes z(size);
  compress2(z.data(), &size, raw.data(), uLong(raw.size()), 9);
  z.resize(size);
  base::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  base::Bytes ihdr = {std::uint8_t(w >> 24),
                      std::uint8_t(w >> 16),
                      std::uint8_t(w >> 8),
                      std::uint8_t(w),
                      std::uint8_t(h >> 24),
                      std::uint8_t(h >> 16),
                      std::uint8_t(h >> 8),
                      std::uint8_t(h),
                      8,
                      6,
                      0,
                      0,
                      0};
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return png;
}

// An extensions object near its 2048-byte bound: 32 members k00..k31, each
// holding a text nested four deep; the critical lists name the first eight.
std::string Extensions() {
  std::string out = "{";
  for (int i = 0; i < 32; ++i) {
    if (i) out += ",";
    out += "\"k" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\":[[{\"a\":\"" +
           std::string(30, char('a' + i % 26)) + "\"}]]";
  }
  return out + "}";
}

struct Worst {
  TrustFactory trust;
  cspidentity::AccountAuthorityEntry entry;
  cspidentity::AccountVerificationPolicy policy;
  testkit::FakeGrantBootstrap bootstrap;
  std::array<std::uint8_t, 32> holder{};
  base::Bytes avatar = NoisePNG(128, 127, 1), logo = NoisePNG(128, 127, 2);
  csppresentation::Package package;

  Worst() {
    entry = trust.GrantAuthority(kIssuer, kT0);
    policy = TrustFactory::CompanionPolicy(entry);
    holder = trust.PublicKey32("controller");
    auto binding = TrustFactory::ControllerBinding(holder);
    auto grantClaims = TrustFactory::ServiceGrantClaims(bootstrap, binding, kIssuer, kT0, 300);
    grantClaims.Set("context", R"({"kind":"company","id":"8c7b6a59-4837-4261-9f0e-d1c2b3a49586"})")
        .Set("config_revision", "9");
    auto sign = [&](std::string_view typ, const TrustFactory::JSONObjectText& c) {
      return trust.SignAccountDocument(entry, typ, c);
    };
    const std::uint64_t iat = kT0 + 100, exp = kT0 + 86400;
    auto display = TrustFactory::PresentationDisplay();
    std::string name;
    for (int i = 0; i < 321; ++i) name += "\xC3\xA9";
    display.SetString("name", name)
        .SetString("company_name", std::string(140, 'c'))
        .SetString("contact_email", std::string(254, 'e'))
        .SetString("phone", std::string(60, '1'));
    const std::string critical = R"(["k00","k01","k02","k03","k04","k05","k06","k07"])";
    auto card = TrustFactory::PresentationCard(display, exp);
    card.Set("avatar", TrustFactory::ImageDescriptor("avatar", avatar, 128, 127).Text())
        .Set("company_logo", TrustFactory::ImageDescriptor("company_logo", logo, 128, 127).Text())
        .Set("extensions", Extensions());
    auto permissions = TrustFactory::PresentationPermissions(
        sign(cspconnectioninfo::kServiceGrantType, grantClaims), kT0 + 300);
    permissions.Set("extensions", Extensions()).Set("critical", critical);
    auto claims =
        TrustFactory::PresentationClaims(grantClaims, kIssuer, holder, iat, exp, card, permissions);
    package =
        TESTKIT_MUST(csppresentation::New(sign(cspconnectioninfo::kPresentationType, claims),
                                          base::NullableBytes(avatar), base::NullableBytes(logo)));
  }
};

base::WallTime At(std::uint64_t s) {
  return base::WallTime::FromUnixMillis(std::int64_t(s) * 1000);
}

void BM_VerifyAccountPresentationAtWorstCase(benchmark::State& state) {
  Worst w;
  if (!cspconnectioninfo::VerifyAccountPresentationAt(w.policy, w.package, w.bootstrap, w.holder,
                                                      At(kT0 + 1000), At(kT0 + 2000))) {
    state.SkipWithError("the worst-case presentation does not verify");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(cspconnectioninfo::VerifyAccountPresentationAt(
        w.policy, w.package, w.bootstrap, w.holder, At(kT0 + 1000), At(kT0 + 2000)));
  state.SetLabel(std::to_string(w.package.Bytes().size()) + " package bytes");
}
BENCHMARK(BM_VerifyAccountPresentationAtWorstCase);

// The bound: the two picture decodes the verification cannot avoid.
void BM_DecodeBothPictures(benchmark::State& state) {
  const base::Bytes avatar = NoisePNG(128, 127, 1), logo = NoisePNG(128, 127, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rasterimage::DecodePNG(avatar));
    benchmark::DoNotOptimize(rasterimage::DecodePNG(logo));
  }
  state.SetLabel(std::to_string(avatar.size() + logo.size()) + " PNG bytes");
}
BENCHMARK(BM_DecodeBothPictures);

}  // namespace
