// Account presentations minted by the trust factory's account authority,
// verified under a sealed bootstrap whose profile names that authority, and
// turned into local cards: fields, hidden contact data, identity time,
// re-encoded pictures and every refusal as no card.
#include "companion/csplocalpackage/presentation_verifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/presentation_display.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_post_join_owner.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage {
namespace {

using csplocalaccess::PresentationCard;
using testkit::TrustFactory;

constexpr std::string_view kIssuer = "https://accounts.example.test";

base::WallTime AtS(std::uint64_t s) {
  return base::WallTime::FromUnixMillis(std::int64_t(s) * 1000);
}

base::Bytes Picture(const std::string& name) {
  std::ifstream in(
      std::string(QS_SOURCE_ROOT) + "/companion/internal/rasterimage/testdata/" + name + ".png",
      std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t CRC32(base::ByteView data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// `png` grown to exactly `size` bytes by a tEXt chunk before IEND (a valid
// PNG still, as the card's decoder requires).
base::Bytes PaddedTo(base::Bytes png, std::size_t size) {
  const std::size_t iend = png.size() - 12;
  const std::size_t data = size - png.size() - 12;
  base::Bytes chunk;
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(std::uint8_t(v >> s));
  };
  be32(std::uint32_t(data));
  for (char ch : std::string("tEXtpad")) chunk.push_back(std::uint8_t(ch));
  chunk.push_back(0);
  chunk.resize(8 + data, 'x');
  be32(CRC32(base::ByteView(chunk).subspan(4)));
  png.insert(png.begin() + std::ptrdiff_t(iend), chunk.begin(), chunk.end());
  return png;
}

int PNGCheckStatus(const base::Bytes& png) {
  char path[] = "/tmp/qs-presentation-png-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  const bool written = ::write(fd, png.data(), png.size()) == ssize_t(png.size());
  ::close(fd);
  const int status =
      written ? std::system(("/usr/bin/pngcheck -q '" + std::string(path) + "'").c_str()) : -1;
  ::unlink(path);
  return status;
}

// A connection trust whose bootstrap names `authorities` as account
// authorities, its bundle at `revision` when that is not 0.
TrustFactory::CompanionRelayTrust ProducedTrust(
    TrustFactory& trust, std::uint64_t atMS,
    std::vector<cspidentity::AccountAuthorityEntry> authorities, std::uint64_t revision = 0) {
  return trust.CompanionTrustWithRelay(
      cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay, "", 9, std::nullopt),
      atMS, base::Duration(base::SystemContinuousClock().Now().Nanos()), nullptr,
      [&](TrustFactory::BootstrapParts& p) {
        p.Profile.AccountAuthorities = authorities;
        if (revision != 0) p.Bundle.Revision = revision;
      });
}

class PresentationVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nowS = std::uint64_t(*base::SystemWallClock().Now().UnixMillis()) / 1000;
    iatS = nowS - 30;
    expS = nowS + 3600;
    entry = trust.GrantAuthority(kIssuer, nowS - 1000);
    made = ProducedTrust(trust, nowS * 1000, {entry});
    bootstrap = made.Issuer.Bootstrap;
    agent = trust.Identity("controller", cspidentity::kKindAgent, bootstrap.Realm().text(),
                           987654321, "Help desk", 1, nowS * 1000 - 60000);
    holder = trust.PublicKey32("controller");
    grantClaims = TrustFactory::ServiceGrantClaims(*cspconnectioninfo::GrantBootstrapOf(bootstrap),
                                                   TrustFactory::ControllerBinding(holder), kIssuer,
                                                   iatS - 90, 300);
    display = TrustFactory::PresentationDisplay();
    card = TrustFactory::PresentationCard(display, expS);
  }

  csppresentation::Package Package() {
    TrustFactory::JSONObjectText c = card;
    c.Set("display", display.Text());
    const std::string grant =
        trust.SignAccountDocument(entry, cspconnectioninfo::kServiceGrantType, grantClaims);
    auto claims =
        TrustFactory::PresentationClaims(grantClaims, kIssuer, holder, iatS, expS, c,
                                         TrustFactory::PresentationPermissions(grant, iatS + 210));
    auto package = csppresentation::New(
        trust.SignAccountDocument(entry, cspconnectioninfo::kPresentationType, claims), avatar, {});
    EXPECT_TRUE(package);
    return package ? *package : csppresentation::Package();
  }
  void WithAvatar(const std::string& name, std::uint64_t width, std::uint64_t height) {
    avatar = base::NullableBytes(Picture(name));
    card.Set("avatar",
             TrustFactory::ImageDescriptor("avatar", avatar.view(), width, height).Text());
  }
  std::optional<PresentationCard> Verified() {
    return verifyPresentationFor(Package(), AtS(nowS), AtS(nowS + 1), bootstrap, agent);
  }

  TrustFactory trust;
  std::uint64_t nowS = 0, iatS = 0, expS = 0;
  cspidentity::AccountAuthorityEntry entry;
  TrustFactory::CompanionRelayTrust made;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust bootstrap;
  cspidentity::Binding agent;
  std::array<std::uint8_t, 32> holder{};
  TrustFactory::JSONObjectText grantClaims, display, card;
  base::NullableBytes avatar;
};

TEST_F(PresentationVerifierTest, TheCardCarriesThePresentationsFields) {
  auto got = Verified();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Ada Example");
  EXPECT_EQ(got->Company, "");
  EXPECT_EQ(got->ContactEmail, "ada@example.test");
  EXPECT_TRUE(got->EmailConfirmed);
  EXPECT_EQ(got->IssuedAt, AtS(iatS));
  EXPECT_EQ(got->ValidUntil, AtS(expS));
  EXPECT_FALSE(got->IdentityVerifiedAt);
  EXPECT_FALSE(got->AvatarPNG);
  EXPECT_FALSE(got->CompanyLogoPNG);
}

TEST_F(PresentationVerifierTest, ContactDataOnlyWhenShownAndIdentityTimeOnlyWhenConfirmed) {
  display.SetString("phone", "+41 44 000 00 00");
  auto shown = Verified();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Phone, "+41 44 000 00 00");
  // The account presentation itself refuses hidden contact data that is
  // still carried, so a hidden card reaches us without it.
  display.Set("show_contact", "false").SetString("contact_email", "").SetString("phone", "");
  auto hidden = Verified();
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->ContactEmail, "");
  EXPECT_EQ(hidden->Phone, "");
  card.Set("extensions", R"({"identity_verification.v1":{"verified":true,"verified_at_s":)" +
                             std::to_string(iatS - 5) + "}}");
  auto confirmed = Verified();
  ASSERT_TRUE(confirmed);
  ASSERT_TRUE(confirmed->IdentityVerifiedAt);
  EXPECT_EQ(*confirmed->IdentityVerifiedAt, AtS(iatS - 5));
}

TEST_F(PresentationVerifierTest, PicturesAreWrittenAgainAsPNGThatPNGCheckAccepts) {
  ASSERT_EQ(::access("/usr/bin/pngcheck", X_OK), 0) << "pngcheck missing: run scripts/setup.sh";
  WithAvatar("rgb_64x63", 64, 63);
  auto got = Verified();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->AvatarPNG);
  EXPECT_NE(*got->AvatarPNG, Picture("rgb_64x63"));  // written by our encoder
  EXPECT_EQ(
      ASSERT_VALUE(rasterimage::DecodePNG(*got->AvatarPNG, csplocalaccess::kMaxCardImageBytes)),
      ASSERT_VALUE(rasterimage::DecodePNG(avatar.view())));
  EXPECT_EQ(PNGCheckStatus(*got->AvatarPNG), 0);
}

TEST_F(PresentationVerifierTest, APictureOver71680BytesIsLeftOutOfAKeptCard) {
  WithAvatar("rgba_64x64", 64, 64);
  auto policy = ASSERT_VALUE(bootstrap.AccountPolicy());
  auto verified = ASSERT_VALUE(cspconnectioninfo::VerifyAccountPresentationAt(
      policy, Package(), bootstrap, holder, AtS(nowS), AtS(nowS + 1)));
  const struct {
    std::size_t size;
    bool kept;
  } cases[] = {{csplocalaccess::kMaxCardImageBytes, true},
               {csplocalaccess::kMaxCardImageBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto padded = [&](const rasterimage::Image& image) -> base::Result<base::Bytes> {
      auto png = rasterimage::EncodePNG(image);
      if (!png) return png;
      return PaddedTo(*png, c.size);
    };
    auto got = localPresentationCard(verified, padded);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->AvatarPNG.has_value(), c.kept);
    if (got->AvatarPNG) {
      EXPECT_EQ(got->AvatarPNG->size(), c.size);
    }
  }
  auto failing = [](const rasterimage::Image&) -> base::Result<base::Bytes> {
    return base::Fail(rasterimage::ErrPNG);
  };
  auto withoutPicture = localPresentationCard(verified, failing);
  ASSERT_TRUE(withoutPicture);
  EXPECT_FALSE(withoutPicture->AvatarPNG);
  EXPECT_EQ(withoutPicture->Name, "Ada Example");
}

TEST_F(PresentationVerifierTest, EveryRefusalIsNoCard) {
  auto package = Package();
  const auto lower = AtS(nowS), upper = AtS(nowS + 1);
  cspidentity::Binding otherRealm =
      trust.Identity("controller", cspidentity::kKindAgent, "other.realm", 987654321, "Help desk",
                     1, nowS * 1000 - 60000);
  cspidentity::Binding shortKey = agent;
  shortKey.IdentityKey = base::NullableBytes(base::Bytes(31, 0x01));
  cspidentity::Binding otherHolder =
      trust.Identity("controller-b", cspidentity::kKindAgent, bootstrap.Realm().text(), 987654321,
                     "Help desk", 1, nowS * 1000 - 60000);
  auto noAuthorities = ProducedTrust(trust, nowS * 1000, {}).Issuer.Bootstrap;
  const struct {
    const char* name;
    const cspidentity::Binding& agent;
    cspconnectioninfo::VerifiedRegistryBootstrapTrust bootstrap;
    base::WallTime lower, upper;
  } cases[] = {
      {"agent of another realm", otherRealm, bootstrap, lower, upper},
      {"agent key of 31 bytes", shortKey, bootstrap, lower, upper},
      {"another holder", otherHolder, bootstrap, lower, upper},
      {"unsealed bootstrap", agent, cspconnectioninfo::VerifiedRegistryBootstrapTrust(), lower,
       upper},
      {"no account authority", agent, noAuthorities, lower, upper},
      {"upper at exp + 1 s", agent, bootstrap, lower, AtS(expS + 1)},
      {"lower before iat", agent, bootstrap, AtS(iatS - 1), upper},
  };
  ASSERT_TRUE(verifyPresentationFor(package, lower, upper, bootstrap, agent));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verifyPresentationFor(package, c.lower, c.upper, c.bootstrap, c.agent));
  }
}

TEST(PresentationCardAt, TheValidityIncludesIssuedAtAndExcludesValidUntil) {
  PresentationCard card;
  card.Name = "Ada Example";
  card.IssuedAt = base::WallTime::FromUnixMillis(1767225600000);
  card.ValidUntil = base::WallTime::FromUnixMillis(1767229200000);
  auto at = csplocalaccess::presentationCardAt(card, card.IssuedAt);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, card);
  EXPECT_TRUE(
      csplocalaccess::presentationCardAt(card, base::WallTime::FromUnixMillis(1767229199999)));
  EXPECT_FALSE(csplocalaccess::presentationCardAt(card, card.ValidUntil));
  EXPECT_FALSE(
      csplocalaccess::presentationCardAt(card, base::WallTime::FromUnixMillis(1767225599999)));
  EXPECT_FALSE(csplocalaccess::presentationCardAt(card, base::WallTime()));
  EXPECT_FALSE(csplocalaccess::presentationCardAt(std::nullopt, card.IssuedAt));
}

// The verifier of a prepared connection of a real package, with the
// package's Registry time as its window.
class ConnectionPresentationVerifierTest : public PresentationVerifierTest {
 protected:
  void SetUp() override {
    PresentationVerifierTest::SetUp();
    LocalPackageConfig config;
    config.Gate = &gate;
    config.Root = root.path();
    config.Passphrase = "correct horse battery staple";
    config.CreateVault = true;
    pkg = ASSERT_VALUE(OpenLocalPackage(std::move(config)));
    ASSERT_FALSE(pkg->registryTime()->bind(
        base::Context::Background(),
        {[this]() -> base::Result<cspregistryv2::registryTimeBounds> {
           return cspregistryv2::registryTimeBounds{AtS(lowerS.load()), AtS(upperS.load())};
         },
         [](const base::Context&) { return base::Error(); }},
        base::Bytes(32, 0x7e)));
    lowerS = nowS;
    upperS = nowS + 1;
    connection = std::make_shared<cspcompanionrecords::activeProductConnection>();
    connection->presentationBootstrap = bootstrap;
    connection->trust = made.Trust;
    connection->postJoin = std::make_shared<testkit::FakePostJoinOwner>();
    ASSERT_FALSE(pkg->installProductConnection(connection, nullptr));
  }
  void TearDown() override {
    if (pkg) {
      EXPECT_FALSE(pkg->Close());
    }
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  platform::ScratchDir root;
  std::unique_ptr<LocalPackage> pkg;
  std::atomic<std::uint64_t> lowerS{0}, upperS{0};
  std::shared_ptr<cspcompanionrecords::activeProductConnection> connection;
};

TEST_F(ConnectionPresentationVerifierTest, ACardOnlyWhileTrustsAgreeAndRegistryTimeIsUsable) {
  auto verify = presentationVerifier(pkg.get(), connection);
  auto package = Package();
  auto got = verify(agent, package);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *Verified());

  // A connection trust of another bundle update: no card.
  auto mismatched = std::make_shared<cspcompanionrecords::activeProductConnection>(*connection);
  mismatched->trust = ProducedTrust(trust, nowS * 1000, {entry}, 2).Trust;
  EXPECT_FALSE(presentationVerifier(pkg.get(), mismatched)(agent, package));
  EXPECT_FALSE(presentationVerifier(nullptr, connection)(agent, package));
  EXPECT_FALSE(presentationVerifier(pkg.get(), nullptr)(agent, package));

  // Registry time whose upper bound lies before its lower: rejected, and no
  // card from the verifier or a display scope on that time.
  upperS = nowS - 1;
  EXPECT_RESULT_ERROR(pkg->registryTime()->presentationBounds(), csppresentation::ErrPresentation);
  EXPECT_EQ(csppresentation::ErrPresentation.Message(), "Telvora presentation rejected");
  EXPECT_FALSE(verify(agent, package));
  std::vector<csplocalaccess::PresentationNotice> shown;
  cspcompanionrecords::presentationDisplayScope scope(
      pkg->presentationDisplays(), base::Context::Background(),
      [t = pkg->registryTime()] { return t->presentationBounds(); },
      [&](const csplocalaccess::PresentationNotice& n) { shown.push_back(n); });
  EXPECT_FALSE(scope.current(got));
  scope.observe({1, "ABCDE-FGH23", got});
  scope.close();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(shown[0].Card);
}

}  // namespace
}  // namespace csplocalpackage
