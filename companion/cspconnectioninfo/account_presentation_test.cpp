#include "companion/cspconnectioninfo/account_presentation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/account_presentation_format.h"
#include "companion/cspconnectioninfo/historical_grant.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "testkit/error_assert.h"
#include "testkit/fake_grant_bootstrap.h"
#include "testkit/named_values.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

using csppresentation::ErrPresentation;
using Claims = testkit::TrustFactory::JSONObjectText;
using testkit::TrustFactory;

constexpr std::uint64_t kT0 = 1767225600;  // seconds
constexpr std::uint64_t kIat = kT0 + 100;  // the grant (kT0 .. kT0 + 300) is current then
constexpr std::uint64_t kExp = kIat + 86400;
constexpr std::string_view kIssuer = "https://accounts.example.test";
constexpr std::string_view kCompany = "8c7b6a59-4837-4261-9f0e-d1c2b3a49586";

base::WallTime At(std::uint64_t s, std::int64_t extraMS = 0) {
  return base::WallTime::FromUnixMillis(std::int64_t(s) * 1000 + extraMS);
}

base::Bytes Picture(const std::string& name) {
  std::ifstream in(
      std::string(QS_SOURCE_ROOT) + "/companion/internal/rasterimage/testdata/" + name + ".png",
      std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class AccountPresentationTest : public testing::Test {
 protected:
  AccountPresentationTest()
      : entry(trust.GrantAuthority(kIssuer, kT0)),
        policy(TrustFactory::CompanionPolicy(entry)),
        bootstrap(std::make_shared<testkit::FakeGrantBootstrap>()),
        holder(trust.PublicKey32("controller")) {
    binding = TrustFactory::ControllerBinding(holder);
    grantClaims = TrustFactory::ServiceGrantClaims(*bootstrap, binding, kIssuer, kT0, 300);
    display = TrustFactory::PresentationDisplay();
    card = TrustFactory::PresentationCard(display, kExp);
  }

  std::string Grant() const {
    return const_cast<TrustFactory&>(trust).SignAccountDocument(entry, kServiceGrantType,
                                                                grantClaims);
  }
  // Switches the minted grant, and so the presentation, to a company context.
  void UseCompany() {
    grantClaims.Set("context", R"({"kind":"company","id":")" + std::string(kCompany) + "\"}")
        .Set("config_revision", "2");
  }
  Claims PresentationClaims() const {
    Claims c = card;
    c.Set("display", display.Text());
    Claims p = TrustFactory::PresentationPermissions(Grant(), kT0 + 300);
    for (const auto& [name, value] : permissionEdits) p.Set(name, value);
    Claims claims =
        TrustFactory::PresentationClaims(grantClaims, kIssuer, holder, kIat, kExp, c, p);
    for (const auto& [name, value] : claimEdits) claims.Set(name, value);
    return claims;
  }
  csppresentation::Package Package() const {
    std::string compact = const_cast<TrustFactory&>(trust).SignAccountDocument(
        entry, kPresentationType, PresentationClaims());
    auto package = csppresentation::New(compact, avatar, logo);
    EXPECT_TRUE(package);
    return package ? *package : csppresentation::Package();
  }
  base::Result<VerifiedAccountPresentation> Verify(base::WallTime lower = At(kT0 + 1000),
                                                   base::WallTime upper = At(kT0 + 2000)) const {
    return VerifyAccountPresentationAt(policy, Package(), *bootstrap, holder, lower, upper);
  }
  base::Error Check() const { return testkit::ErrorOf(Verify()); }

  TrustFactory trust;
  cspidentity::AccountAuthorityEntry entry;
  cspidentity::AccountVerificationPolicy policy;
  std::shared_ptr<testkit::FakeGrantBootstrap> bootstrap;
  std::array<std::uint8_t, 32> holder{};
  AccountServiceAdmissionBinding binding;
  Claims grantClaims, display, card;
  std::vector<std::pair<std::string, std::string>> claimEdits, permissionEdits;
  base::NullableBytes avatar, logo;
};

TEST_F(AccountPresentationTest, CompanyPresentationWithBothPicturesVerifies) {
  UseCompany();
  avatar = base::NullableBytes(Picture("rgba_64x64"));
  logo = base::NullableBytes(Picture("palette_32x32"));
  display.SetString("company_name", "Example Works");
  card.Set("avatar", TrustFactory::ImageDescriptor("avatar", avatar.view(), 64, 64).Text())
      .Set("company_logo",
           TrustFactory::ImageDescriptor("company_logo", logo.view(), 32, 32).Text());
  // The grant has expired by the bounds (kT0 + 300 < kT0 + 1000) but was
  // current at "iat": accepted.
  auto p = Verify();
  ASSERT_TRUE(p) << p.error();
  auto [shown, supported] = p->Card();
  ASSERT_TRUE(supported);
  EXPECT_EQ(shown.Name, "Ada Example");
  EXPECT_EQ(shown.CompanyName, "Example Works");
  EXPECT_EQ(shown.ContactEmail, "ada@example.test");
  EXPECT_TRUE(shown.ShowContact);
  EXPECT_FALSE(shown.ExportContact);
  EXPECT_TRUE(shown.EmailConfirmed);
  EXPECT_FALSE(shown.IdentityConfirmed);
  EXPECT_TRUE(shown.IdentityVerifiedAt.IsZero());
  ASSERT_TRUE(shown.Avatar && shown.CompanyLogo);
  EXPECT_EQ(*shown.Avatar, ASSERT_VALUE(rasterimage::DecodePNG(avatar.view())));
  EXPECT_EQ(*shown.CompanyLogo, ASSERT_VALUE(rasterimage::DecodePNG(logo.view())));
  // Each Card call hands out pixels of its own.
  auto again = p->Card().first;
  EXPECT_NE(again.Avatar->Pixels.data(), shown.Avatar->Pixels.data());
  shown.Avatar->Pixels[0] ^= 0xFF;
  EXPECT_EQ(*p->Card().first.Avatar, *again.Avatar);

  EXPECT_EQ(p->RequestID(), "5f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9c");
  EXPECT_EQ(p->ControllerGrantSHA256(), base::crypto::Sha256(base::AsBytes(Grant())));
  EXPECT_EQ(p->Principal().Subject, TrustFactory::Subject());
  EXPECT_EQ(p->Principal().Issuer, "https://login.example.test");
  EXPECT_EQ(p->Context().Kind, "company");
  EXPECT_EQ(p->Context().ID, kCompany);
  EXPECT_EQ(p->IssuedAt(), At(kIat));
  EXPECT_EQ(p->ValidUntil(), At(kExp));
  EXPECT_ERROR(p->RequireCurrentBounds(At(kExp - 1), At(kExp - 1, 999)), base::Error());
  EXPECT_ERROR(p->RequireCurrentBounds(At(kExp - 1), At(kExp)), ErrPresentation);
}

TEST_F(AccountPresentationTest, PresentationMintedByPyJWTVerifies) {
  auto v =
      testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                               "/companion/cspconnectioninfo/testdata/presentation_vectors.txt");
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(base::ToHex(holder), v["holder"]);
  // The grant on its own, at a moment it was current.
  AccountServiceAdmissionBinding desktop = binding;
  desktop.ProductRole = "qs-desktop";
  auto grant = VerifyAccountServiceGrantAt(policy, v["grant"], bootstrap, desktop, At(kT0 + 10));
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->Context().ID, kCompany);
  // The presentation a week later, the grant long expired.
  auto package =
      csppresentation::New(v["presentation"], base::NullableBytes(Picture("rgba_64x64")), {});
  ASSERT_TRUE(package);
  auto p = VerifyAccountPresentationAt(policy, *package, *bootstrap, holder, At(kT0 + 86400),
                                       At(kT0 + 86460));
  ASSERT_TRUE(p) << p.error();
  auto [shown, supported] = p->Card();
  ASSERT_TRUE(supported);
  EXPECT_EQ(shown.Name, "Zo\xC3\xAB Ex\xC3\xA4mple");
  EXPECT_EQ(shown.CompanyName, "Example Works AG");
  EXPECT_TRUE(shown.ExportContact);
  EXPECT_FALSE(shown.EmailConfirmed);
  EXPECT_TRUE(shown.IdentityConfirmed);
  EXPECT_EQ(shown.IdentityVerifiedAt, At(kT0 - 86400));
  ASSERT_TRUE(shown.Avatar);
  EXPECT_EQ(shown.Avatar->Width, 64u);
  EXPECT_EQ(p->ControllerGrantSHA256(), base::crypto::Sha256(base::AsBytes(v["grant"])));
  EXPECT_EQ(p->ValidUntil(), At(kT0 + 60 + 7 * 86400));
}

TEST_F(AccountPresentationTest, TimeBoundsAndHolderKey) {
  EXPECT_ERROR(Check(), base::Error());
  const auto package = Package();
  auto verify = [&](const std::array<std::uint8_t, 32>& key, base::WallTime lower,
                    base::WallTime upper) {
    return testkit::ErrorOf(
        VerifyAccountPresentationAt(policy, package, *bootstrap, key, lower, upper));
  };
  std::array<std::uint8_t, 32> zero{}, other = holder;
  other[0] ^= 1;
  EXPECT_ERROR(verify(zero, At(kT0 + 1000), At(kT0 + 2000)), ErrPresentation);
  EXPECT_ERROR(verify(other, At(kT0 + 1000), At(kT0 + 2000)), ErrPresentation);
  EXPECT_ERROR(verify(holder, {}, At(kT0 + 2000)), ErrPresentation);
  EXPECT_ERROR(verify(holder, At(kT0 + 1000), {}), ErrPresentation);
  EXPECT_ERROR(verify(holder, base::WallTime::FromUnixMillis(-1), At(kT0 + 2000)), ErrPresentation);
  EXPECT_ERROR(verify(holder, At(kT0 + 1000), At(kT0 + 1000, -1)), ErrPresentation);
  EXPECT_ERROR(verify(holder, At(kT0 + 1000), At(kT0 + 1000)), base::Error());
  // Current at lower, expired at upper.
  EXPECT_ERROR(verify(holder, At(kExp - 10), At(kExp)), ErrPresentation);
  EXPECT_ERROR(verify(holder, At(kExp - 10), At(kExp - 1)), base::Error());
  EXPECT_ERROR(
      testkit::ErrorOf(VerifyAccountPresentationAt(policy, csppresentation::Package(), *bootstrap,
                                                   holder, At(kT0 + 1000), At(kT0 + 2000))),
      ErrPresentation);

  for (std::string key : {base::EncodeBase64url(holder) + "=", base::EncodeBase64url(other)}) {
    claimEdits = {{"holder_public_key", Claims::Quote(key)}};
    EXPECT_ERROR(Check(), ErrPresentation) << key;
  }
}

TEST_F(AccountPresentationTest, ClaimsContextAndCardRules) {
  const std::string sub(TrustFactory::Subject());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;
  };
  const std::vector<Case> refused = {
      {"nbf after iat", {{"nbf", std::to_string(kIat + 1)}}},
      {"private id not sub",
       {{"context", R"({"kind":"private","id":")" + std::string(kCompany) + "\"}"}}},
      {"version 2", {{"version", "2"}}},
      {"null member", {{"request_id", "null"}}},
      {"18th member", {{"extra", "1"}}},
      {"jti upper", {{"jti", "\"4E5F6A7B-8C9D-4E0F-9A1B-3C4D5E6F7A8B\""}}},
      {"principal issuer with slash", {{"principal_issuer", "\"https://login.example.test/\""}}},
      {"other sub", {{"sub", "\"6d1c9e2a-7b3f-4a6e-9c8d-1f2e3a4b5c6d\""}}},
      {"other trust scope",
       {{"trust_scope", Claims::Quote(base::EncodeBase64url(base::Bytes(32, 7)))}}},
      {"role qs-companion", {{"product_role", "\"qs-companion\""}}},
      {"role qs-mobile", {{"product_role", "\"qs-mobile\""}}},
  };
  for (const auto& c : refused) {
    claimEdits = c.edits;
    EXPECT_ERROR(Check(), ErrPresentation) << c.name;
  }
  claimEdits.clear();

  card.Set("valid_until_s", std::to_string(kExp - 1));
  EXPECT_ERROR(Check(), ErrPresentation);
  card.Set("valid_until_s", std::to_string(kExp)).Set("version", "2");
  EXPECT_ERROR(Check(), ErrPresentation);
  card.Set("version", "1").Set("critical", "null");
  EXPECT_ERROR(Check(), ErrPresentation);
  card.Set("critical", "[]");

  // The controller grant as it stood at "iat": its expiry must be the
  // permissions' "valid_until_s".
  permissionEdits = {{"valid_until_s", std::to_string(kT0 + 301)}};
  EXPECT_ERROR(Check(), ErrPresentation);
  permissionEdits = {{"version", "0"}};
  EXPECT_ERROR(Check(), ErrPresentation);
  permissionEdits.clear();
  EXPECT_ERROR(Check(), base::Error());
}

TEST_F(AccountPresentationTest, DisplayTextAndContactRules) {
  struct Case {
    const char* member;
    std::string value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"name", Repeat("\xC3\xA9", 321), true},
      {"name", Repeat("\xC3\xA9", 322), false},
      {"name", "   ", false},
      {"name", "", false},
      {"name", "Ada\x7F", false},
      {"phone", "+41 44\t000", false},
      {"phone",
       "+41\xE2\x80\x8D"
       "44",
       false},  // zero-width joiner (Cf)
      {"phone",
       "+41\xE2\x80\xA8"
       "44",
       false},  // line separator
      {"phone", "", true},
      {"phone", "+41 44 000 00 00", true},
      {"phone", Repeat("1", 61), false},
      {"contact_email", Repeat("a", 254), true},
      {"contact_email", Repeat("a", 255), false},
      {"contact_email", "ada\xC2\x85@example.test", false},  // U+0085 (C1 control)
  };
  for (const auto& c : cases) {
    display = TrustFactory::PresentationDisplay();
    display.SetString(c.member, c.value);
    EXPECT_ERROR(Check(), c.accepted ? base::Error() : ErrPresentation)
        << c.member << " " << c.value;
  }
  display = TrustFactory::PresentationDisplay();
  display.Set("show_contact", "false");
  EXPECT_ERROR(Check(), ErrPresentation);  // e-mail given but not to be shown
  display.SetString("contact_email", "");
  EXPECT_ERROR(Check(), base::Error());
  display.Set("show_contact", "true").Set("export_contact", "true");
  EXPECT_ERROR(Check(), ErrPresentation);  // export without any contact
  display.SetString("phone", "+41 44 000 00 00");
  EXPECT_ERROR(Check(), base::Error());
  display.Set("email_confirmed", "null");
  EXPECT_ERROR(Check(), ErrPresentation);

  // A company name only in a company context.
  display = TrustFactory::PresentationDisplay();
  display.SetString("company_name", "Example Works");
  EXPECT_ERROR(Check(), ErrPresentation);
  UseCompany();
  EXPECT_ERROR(Check(), base::Error());
}

TEST_F(AccountPresentationTest, PictureDescriptors) {
  const base::Bytes png = Picture("rgba_64x64");
  auto descriptor = [&](const base::Bytes& bytes) {
    return TrustFactory::ImageDescriptor("avatar", bytes, 64, 64);
  };
  struct Case {
    const char* name;
    Claims descriptor;
    base::NullableBytes bytes;
  };
  base::Bytes otherBytes = png;
  otherBytes.back() ^= 1;
  const base::Bytes rgb6463 = Picture("rgb_64x63");
  const std::vector<Case> refused = {
      {"width 129", descriptor(png).Set("width", "129"), base::NullableBytes(png)},
      {"media type", descriptor(png).SetString("media_type", "image/jpeg"),
       base::NullableBytes(png)},
      {"sha256 of other bytes", descriptor(otherBytes), base::NullableBytes(png)},
      {"size one off", descriptor(png).Set("size_bytes", std::to_string(png.size() + 1)),
       base::NullableBytes(png)},
      {"kind", descriptor(png).SetString("kind", "company_logo"), base::NullableBytes(png)},
      {"64x63 under 64x64", descriptor(rgb6463), base::NullableBytes(rgb6463)},
      {"descriptor without bytes", descriptor(png), base::NullableBytes()},
      {"seventh member", descriptor(png).Set("alt", "\"\""), base::NullableBytes(png)},
      {"damaged PNG", descriptor(Picture("bad_crc")), base::NullableBytes(Picture("bad_crc"))},
  };
  for (const auto& c : refused) {
    card.Set("avatar", c.descriptor.Text());
    avatar = c.bytes;
    EXPECT_ERROR(Check(), ErrPresentation) << c.name;
  }
  card.Set("avatar", descriptor(png).Text());
  avatar = base::NullableBytes(png);
  EXPECT_ERROR(Check(), base::Error());
  card.Set("avatar", "null");
  EXPECT_ERROR(Check(), ErrPresentation);  // bytes held, none described
  avatar = base::NullableBytes();
  EXPECT_ERROR(Check(), base::Error());  // both pictures absent

  // A company logo, even a valid one, only in a company context.
  logo = base::NullableBytes(Picture("palette_32x32"));
  card.Set("company_logo",
           TrustFactory::ImageDescriptor("company_logo", logo.view(), 32, 32).Text());
  EXPECT_ERROR(Check(), ErrPresentation);
  UseCompany();
  EXPECT_ERROR(Check(), base::Error());
}

TEST(PresentationExtensions, ValueGrammar) {
  const std::vector<std::pair<std::string, bool>> values = {
      {"[[[1]]]", true},     // the number at depth 4
      {"[[[[1]]]]", false},  // depth 5
      {R"({"a":{"b":{"c":1}}})", true},
      {R"({"a":{"b":{"c":{"d":1}}}})", false},
      {"1.5", false},
      {"1e3", false},
      {"9223372036854775807", true},
      {"9223372036854775808", false},
      {"-9223372036854775808", true},
      {"true", true},
      {"null", true},
      {"nul", false},
      {"\"text\"", true},
      {"  \"text\"  ", true},
      {"   ", false},
      {"", false},
      {"[" + Repeat("1,", 127) + "1]", true},
      {"[" + Repeat("1,", 128) + "1]", false},
      {R"({"Upper":1})", false},
      {R"({"9lives":1})", false},
  };
  for (const auto& [value, accepted] : values)
    EXPECT_EQ(presentationExtensionValue(value, 1), accepted) << value;

  EXPECT_TRUE(presentationExtensionKey("a"));
  EXPECT_TRUE(presentationExtensionKey("identity_verification.v1"));
  EXPECT_TRUE(presentationExtensionKey(Repeat("a", 64)));
  for (std::string bad : {std::string(), Repeat("a", 65), std::string("Abc"), std::string("1abc"),
                          std::string("a b"), std::string("a/b")})
    EXPECT_FALSE(presentationExtensionKey(bad)) << bad;

  std::string members32 = "{", members33;
  for (int i = 0; i < 32; ++i) members32 += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  members33 = members32 + ",\"k32\":1}";
  members32 += "}";
  EXPECT_EQ(presentationExtensions(members32, {}).value_or(false), true);
  EXPECT_FALSE(presentationExtensions(members33, {}));
  const std::string ab = R"({"a":1,"b":2})";
  EXPECT_EQ(presentationExtensions(ab, {"a"}).value_or(true), false);  // accepted, not supported
  EXPECT_EQ(presentationExtensions(ab, {"a", "b"}).value_or(true), false);
  EXPECT_FALSE(presentationExtensions(ab, {"b", "a"}));  // out of byte order
  EXPECT_FALSE(presentationExtensions(ab, {"a", "a"}));  // repeated
  EXPECT_FALSE(presentationExtensions(ab, {"c"}));       // not a member
  EXPECT_FALSE(presentationExtensions(ab, std::vector<std::string>(9, "a")));
  EXPECT_FALSE(presentationExtensions("[]", {}));
}

TEST_F(AccountPresentationTest, CriticalExtensionsAndIdentityMark) {
  card.Set("extensions", R"({"org.example.badge":"gold"})")
      .Set("critical", R"(["org.example.badge"])");
  auto p = Verify();
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->Card().second);
  EXPECT_EQ(p->Card().first.Name, "");

  // Critical permissions extensions are accepted and leave the card shown.
  card.Set("extensions", "{}").Set("critical", "[]");
  permissionEdits = {{"extensions", R"({"org.example.scope":[1,2]})"},
                     {"critical", R"(["org.example.scope"])"}};
  p = Verify();
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->Card().second);
  permissionEdits = {{"critical", R"(["org.example.scope"])"}};
  EXPECT_ERROR(Check(), ErrPresentation);
  permissionEdits.clear();

  auto mark = [](std::string_view verified, std::uint64_t at) {
    return R"({"identity_verification.v1":{"verified":)" + std::string(verified) +
           R"(,"verified_at_s":)" + std::to_string(at) + "}}";
  };
  card.Set("extensions", mark("true", kIat - 5));
  p = Verify();
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->Card().first.IdentityConfirmed);
  EXPECT_EQ(p->Card().first.IdentityVerifiedAt, At(kIat - 5));
  card.Set("extensions", mark("true", kIat));
  EXPECT_ERROR(Check(), base::Error());
  for (const std::string& bad : {mark("false", kIat - 5), mark("true", 0), mark("true", kIat + 1),
                                 std::string(R"({"identity_verification.v1":{"verified":true}})"),
                                 std::string(R"({"identity_verification.v1":true})")}) {
    card.Set("extensions", bad);
    EXPECT_ERROR(Check(), ErrPresentation) << bad;
  }
}

TEST_F(AccountPresentationTest, PrintingShowsOnlyRedactedTexts) {
  display.SetString("name", "Secret Name");
  auto p = Verify();
  ASSERT_TRUE(p);
  const PresentationCard shown = p->Card().first;
  std::ostringstream os;
  os << *p << " " << shown;
  EXPECT_EQ(os.str(),
            "Telvora verified dated presentation [redacted] Telvora dated card [redacted]");
  EXPECT_EQ(testing::PrintToString(*p), "Telvora verified dated presentation [redacted]");
  EXPECT_EQ(testing::PrintToString(shown), "Telvora dated card [redacted]");
  EXPECT_EQ(fmt::format("{} {}", *p, shown),
            "Telvora verified dated presentation [redacted] Telvora dated card [redacted]");
  EXPECT_EQ(testing::PrintToString(VerifiedAccountPresentation()),
            "Telvora verified dated presentation [redacted]");

  const VerifiedAccountPresentation empty;
  EXPECT_FALSE(empty.Card().second);
  EXPECT_TRUE(empty.IssuedAt().IsZero());
  EXPECT_TRUE(empty.ValidUntil().IsZero());
  EXPECT_ERROR(empty.RequireCurrentBounds(At(kT0 + 1000), At(kT0 + 2000)), ErrPresentation);
}

// ---- The carried controller grant, checked directly --------------------------

class HistoricalControllerTest : public AccountPresentationTest {
 protected:
  HistoricalController Controller() const {
    return {"https://login.example.test",
            std::string(TrustFactory::Subject()),
            base::EncodeBase64url(base::Bytes(32, 0x4A)),
            "private",
            std::string(TrustFactory::Subject()),
            holder,
            "qs-link",
            base::EncodeBase64url(bootstrap->Scope.ID().first),
            kT0 + 300};
  }
  base::Error Check(std::uint64_t atMS = (kT0 + 100) * 1000,
                    std::optional<HistoricalController> controller = std::nullopt) const {
    auto [accepted, err] = VerifyHistoricalControllerForDisplay(
        policy, Grant(), atMS, *bootstrap, controller ? *controller : Controller());
    EXPECT_EQ(accepted, !err);
    return err;
  }
};

TEST_F(HistoricalControllerTest, GrantAsItStoodAtTheMoment) {
  using cspidentity::ErrAccountAuthority;
  EXPECT_ERROR(Check(), base::Error());
  // Expired now (verification at the present refuses it), current at atMS.
  EXPECT_RESULT_ERROR(
      VerifyAccountServiceGrantAt(policy, Grant(), bootstrap, binding, At(kT0 + 1000)),
      ErrAccountAuthority);
  EXPECT_ERROR(Check((kT0 + 299) * 1000 + 999), base::Error());
  EXPECT_ERROR(Check((kT0 + 300) * 1000), ErrAccountAuthority);
  EXPECT_ERROR(Check(kT0 * 1000 - 1), ErrAccountAuthority);  // iat one second after atMS / 1000
  EXPECT_ERROR(Check(0), ErrAccountAuthority);
  EXPECT_ERROR(Check(std::uint64_t(1) << 63), ErrAccountAuthority);
  auto [accepted, err] = VerifyHistoricalControllerForDisplay(
      policy, std::string(8193, 'A'), (kT0 + 100) * 1000, *bootstrap, Controller());
  EXPECT_FALSE(accepted);
  EXPECT_ERROR(err, ErrAccountAuthority);
  // A well-signed grant is refused once its text passes 8192 bytes, though a
  // service grant as such may be longer. White space in the payload pads it;
  // base64 skips some lengths, so the two sides are the reachable lengths
  // nearest the bound.
  const Claims unpadded = grantClaims;
  const std::string jti = unpadded.Get("jti");
  auto padded = [&](std::size_t pad) {
    grantClaims = Claims(unpadded).Set("jti", std::string(pad, ' ') + jti);
    return Grant().size();
  };
  std::size_t pad = (8192 - padded(0)) * 3 / 4 - 8;
  while (padded(pad + 1) <= 8192) ++pad;
  EXPECT_GE(padded(pad), 8190u);
  EXPECT_ERROR(Check(), base::Error());
  EXPECT_GT(padded(pad + 1), 8192u);
  EXPECT_ERROR(Check(), ErrAccountAuthority);
  grantClaims = unpadded;

  // A moment outside the bootstrap's validity, though the grant was valid then.
  bootstrap->NotBeforeMS = (kT0 + 101) * 1000;
  EXPECT_ERROR(Check(), ErrAccountAuthority);
}

TEST_F(HistoricalControllerTest, SameControllerRequired) {
  using cspidentity::ErrAccountAuthority;
  auto with = [&](auto edit) {
    HistoricalController c = Controller();
    edit(c);
    return Check((kT0 + 100) * 1000, c);
  };
  EXPECT_ERROR(with([](auto& c) { c.ValidUntilS += 1; }), ErrAccountAuthority);
  EXPECT_ERROR(with([](auto& c) { c.ValidUntilS -= 1; }), ErrAccountAuthority);
  EXPECT_ERROR(with([](auto& c) { c.HolderPublicKey[3] ^= 1; }), ErrAccountAuthority);
  EXPECT_ERROR(with([](auto& c) { c.HolderPublicKey.fill(0); }), ErrAccountAuthority);
  EXPECT_ERROR(with([](auto& c) { c.ProductRole = "qs-companion"; }), ErrAccountAuthority);
  EXPECT_ERROR(with([](auto& c) { c.ContextKind = "company"; }), ErrAccountAuthority);
  EXPECT_ERROR(with([](auto& c) { c.ContextID = std::string(kCompany); }), ErrAccountAuthority);
  EXPECT_ERROR(with([](auto& c) { c.InstanceJKT = "x"; }), ErrAccountAuthority);
  EXPECT_ERROR(with([](auto& c) { c.TrustScope += "A"; }), ErrAccountAuthority);

  const Claims good = grantClaims;
  for (auto [member, value] : std::vector<std::pair<std::string, std::string>>{
           {"operation", "\"rendezvous_endpoint\""},
           {"admission_proof_sha256",
            Claims::Quote(base::EncodeBase64url(base::Bytes(32, 0x22)) + "=")},
           {"admission_proof_sha256", Claims::Quote(base::EncodeBase64url(base::Bytes(31, 0x22)))},
           {"endpoint_public_key", Claims::Quote(base::EncodeBase64url(base::Bytes(32, 0x11)))}}) {
    grantClaims = Claims(good).Set(member, value);
    EXPECT_ERROR(Check(), ErrAccountAuthority) << member << value;
  }
  // The same user in a company context is another controller.
  grantClaims = good;
  UseCompany();
  EXPECT_ERROR(Check(), ErrAccountAuthority);
}

}  // namespace
}  // namespace cspconnectioninfo
