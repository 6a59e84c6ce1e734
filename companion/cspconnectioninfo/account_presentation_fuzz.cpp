// Account presentation claims and pictures from arbitrary bytes. The first
// byte picks the part under test:
//   0: a claims object (a length-prefixed field) and an avatar picture (the
//      rest), signed here as a presentation and verified in full under a
//      stand-in bootstrap: every answer is a presentation or the one error,
//      and an accepted one is current at the bounds it was verified at;
//   1: an extensions object and value, and a display text, through the
//      section rules (no critical list means supported; a text within 60
//      code points is within 321);
//   2: PNG bytes: a decoded image has the size its header states, and a
//      descriptor made for the bytes is accepted exactly when they decode.
//
// Run with -max_len=100000: claims are at most 32768 bytes, pictures 65536.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/encoding.h"
#include "companion/cspconnectioninfo/account_presentation.h"
#include "companion/cspconnectioninfo/presentation_sections.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "testkit/fake_grant_bootstrap.h"
#include "testkit/trust_factory.h"

namespace {

using testkit::TrustFactory;

constexpr std::uint64_t kT0 = 1767225600;
constexpr std::string_view kIssuer = "https://accounts.example.test";

struct World {
  TrustFactory trust;
  cspidentity::AccountAuthorityEntry entry;
  cspidentity::AccountVerificationPolicy policy;
  testkit::FakeGrantBootstrap bootstrap;
  std::array<std::uint8_t, 32> holder{};
  TrustFactory::JSONObjectText grantClaims;

  World() {
    entry = trust.GrantAuthority(kIssuer, kT0);
    policy = TrustFactory::CompanionPolicy(entry);
    holder = trust.PublicKey32("controller");
    auto binding = TrustFactory::ControllerBinding(holder);
    grantClaims = TrustFactory::ServiceGrantClaims(bootstrap, binding, kIssuer, kT0, 300);
  }
  std::string Sign(std::string_view typ, std::string_view payload) {
    return trust.AccountJWS("account-authority", TrustFactory::AccountHeader(entry, typ), payload);
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

base::WallTime At(std::uint64_t s) {
  return base::WallTime::FromUnixMillis(std::int64_t(s) * 1000);
}

void Presentation(std::string_view claims, base::ByteView picture) {
  World& w = TheWorld();
  base::NullableBytes avatar;
  if (!picture.empty()) avatar = base::NullableBytes(base::ToBytes(picture));
  auto package =
      csppresentation::New(w.Sign(cspconnectioninfo::kPresentationType, claims), avatar, {});
  if (!package) return;
  auto p = cspconnectioninfo::VerifyAccountPresentationAt(w.policy, *package, w.bootstrap, w.holder,
                                                          At(kT0 + 1000), At(kT0 + 2000));
  if (!p) {
    if (!base::Is(p.error(), csppresentation::ErrPresentation)) fuzzsupport::Fail("other error");
    return;
  }
  if (p->RequireCurrentBounds(At(kT0 + 1000), At(kT0 + 2000))) fuzzsupport::Fail("not current");
  auto [card, supported] = p->Card();
  if (supported && !cspconnectioninfo::presentationText(card.Name, 321, true))
    fuzzsupport::Fail("card name");
  if (card.Avatar &&
      card.Avatar->Pixels.size() != std::size_t(card.Avatar->Width) * card.Avatar->Height * 4)
    fuzzsupport::Fail("avatar size");
}

void Sections(std::string_view json, std::string_view text) {
  auto supported = cspconnectioninfo::presentationExtensions(json, {});
  if (supported && !*supported) fuzzsupport::Fail("no critical list, not supported");
  (void)cspconnectioninfo::presentationExtensionValue(json, 1);
  bool shortText = cspconnectioninfo::presentationText(text, 60, false);
  if (shortText && !cspconnectioninfo::presentationText(text, 321, false))
    fuzzsupport::Fail("text bound");
}

void Picture(base::ByteView png) {
  auto header = rasterimage::ReadPNGHeader(png);
  auto image = rasterimage::DecodePNG(png);
  if (image && (!header || image->Width != header->Width || image->Height != header->Height ||
                image->Pixels.size() != std::size_t(image->Width) * image->Height * 4))
    fuzzsupport::Fail("decoded size");
  if (!header) return;
  auto descriptor = TrustFactory::ImageDescriptor("avatar", png, header->Width, header->Height);
  auto checked = cspconnectioninfo::presentationImage(
      descriptor.Text(), base::NullableBytes(base::ToBytes(png)), "avatar");
  const bool fits = header->Width <= 128 && header->Height <= 128 && !png.empty();
  if (bool(checked) != (bool(image) && fits)) fuzzsupport::Fail("descriptor and decode disagree");
}

// palette_32x32.png of companion/internal/rasterimage/testdata (made by its
// make_png_fixtures.py), inlined because a fuzz target reads no files.
constexpr std::uint8_t kPalettePNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x03, 0x00, 0x00, 0x00, 0x0e, 0x14, 0x92,
    0x67, 0x00, 0x00, 0x00, 0x0c, 0x50, 0x4c, 0x54, 0x45, 0x0a, 0x14, 0x1e, 0xc8, 0x00, 0x00, 0x00,
    0xc8, 0x00, 0x00, 0x00, 0xc8, 0xb7, 0x53, 0x91, 0x2d, 0x00, 0x00, 0x00, 0x04, 0x74, 0x52, 0x4e,
    0x53, 0x00, 0xff, 0xff, 0x80, 0x73, 0x97, 0x2c, 0x25, 0x00, 0x00, 0x00, 0x1a, 0x49, 0x44, 0x41,
    0x54, 0x78, 0xda, 0x63, 0x90, 0x86, 0x02, 0x86, 0x1c, 0x28, 0x60, 0xd8, 0x08, 0x05, 0x0c, 0xc7,
    0xa0, 0x80, 0x61, 0x04, 0xab, 0x01, 0x00, 0x2e, 0x6b, 0x7f, 0x81, 0x8e, 0x6e, 0x53, 0x1b, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  World& w = TheWorld();
  const std::uint64_t iat = kT0 + 100, exp = kT0 + 86400;
  const base::Bytes png(std::begin(kPalettePNG), std::end(kPalettePNG));
  auto card = TrustFactory::PresentationCard(TrustFactory::PresentationDisplay(), exp);
  card.Set("avatar", TrustFactory::ImageDescriptor("avatar", png, 32, 32).Text())
      .Set(
          "extensions",
          R"({"identity_verification.v1":{"verified":true,"verified_at_s":1767225000},"org.example.tags":[["a",1],{"k":[true,null]}]})");
  auto claims = TrustFactory::PresentationClaims(
      w.grantClaims, kIssuer, w.holder, iat, exp, card,
      TrustFactory::PresentationPermissions(
          w.Sign(cspconnectioninfo::kServiceGrantType, w.grantClaims.Text()), kT0 + 300));
  base::Bytes full = fuzzsupport::FieldOf(base::AsBytes(claims.Text()));
  full.insert(full.end(), png.begin(), png.end());
  seeds.Add("presentation", 0, full);
  base::Bytes sections = fuzzsupport::FieldOf(base::AsBytes(
      std::string_view(R"({"a":[[[1]]],"b":{"c":{"d":"e"}},"n":-9223372036854775808})")));
  for (char c : std::string_view("Ada \xE2\x80\x8D Example")) sections.push_back(std::uint8_t(c));
  seeds.Add("sections", 1, sections);
  seeds.Add("png-palette", 2, png);
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  switch (in.Byte() % 3) {
    case 0: {
      auto claims = in.Field();
      Presentation(fuzzsupport::Text(claims), in.Rest());
      break;
    }
    case 1: {
      auto json = in.Field();
      Sections(fuzzsupport::Text(json), fuzzsupport::Text(in.Rest()));
      break;
    }
    default:
      Picture(in.Rest());
  }
  return 0;
}
