#include "companion/accountapi/display_profile.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "companion/accountapi/account_testing.h"
#include "companion/accountsignin/errors.h"
#include "companion/accountsignin/phase_timings.h"
#include "companion/cspwire/json.h"
#include "testkit/error_assert.h"

namespace accountapi {
namespace {

using accountsignin::ErrAuthenticationRejected;
using accountsignin::ErrContextChanged;
using accountsignin::ErrServiceUnavailable;
using namespace accountapi::testing;

constexpr std::string_view kRequestID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";
constexpr std::string_view kJKT = "n4bQgYhMfWWaL-qgxVrQFaO_TxsrC4Is0V1sFbDwCgg";
const std::string kCompanyLabel = "Acme Service GmbH";

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string ImageJSON(std::string_view png, int width, int height) {
  return R"({"media_type":"image/png","width":)" + std::to_string(width) + R"(,"height":)" +
         std::to_string(height) + R"(,"data_base64url":")" +
         base::EncodeBase64url(base::AsBytes(png)) + "\"}";
}

// An answer as members of raw JSON values, written in insertion order; a
// test replaces or removes one member.
struct Answer {
  std::vector<std::pair<std::string, std::string>> members;
  std::vector<std::pair<std::string, std::string>> display;

  Answer(const ContextChoice& choice, std::string_view subject, std::string_view jkt) {
    members = {
        {"version", "2"},
        {"request_id", Quoted(kRequestID)},
        {"principal_id", Quoted(subject)},
        {"instance_jkt", Quoted(jkt)},
        {"context", "{\"kind\":" + Quoted(choice.Kind) + ",\"id\":" + Quoted(choice.ID) + "}"},
        {"display", ""},
        {"avatar", "null"},
        {"company_logo", "null"},
        {"sampled_at_s", "1766102400"},
        {"identity_verified_at_s", "null"}};
    display = {{"name", Quoted("Jane Doe")},
               {"company_name", Quoted(choice.Kind == "company" ? choice.Label : "")},
               {"contact_email", Quoted("")},
               {"phone", Quoted("")},
               {"show_contact", "false"},
               {"export_contact", "false"},
               {"email_confirmed", "true"}};
  }
  static void Put(std::vector<std::pair<std::string, std::string>>& to, const std::string& name,
                  std::optional<std::string> value) {
    for (auto it = to.begin(); it != to.end(); ++it)
      if (it->first == name) {
        if (value)
          it->second = *value;
        else
          to.erase(it);
        return;
      }
    if (value) to.emplace_back(name, *value);
  }
  Answer& Set(const std::string& name, std::optional<std::string> value) {
    Put(members, name, std::move(value));
    return *this;
  }
  Answer& Display(const std::string& name, std::optional<std::string> value) {
    Put(display, name, std::move(value));
    return *this;
  }
  static std::string Object(const std::vector<std::pair<std::string, std::string>>& m) {
    std::string out = "{";
    for (const auto& [name, value] : m)
      out += (out.size() > 1 ? "," : "") + Quoted(name) + ":" + value;
    return out + "}";
  }
  std::string Text() const {
    auto m = members;
    for (auto& [name, value] : m)
      if (name == "display" && value.empty()) value = Object(display);
    return Object(m);
  }
};

std::shared_ptr<ContextSelection> SelectionOf(const ContextChoice& choice,
                                              std::string subject = kSubject,
                                              std::string jkt = std::string(kJKT)) {
  auto sel = std::make_shared<ContextSelection>();
  sel->snapshot = {4, {"https://issuer", std::move(subject), std::move(jkt)}};
  sel->choice = choice;
  return sel;
}

const ContextChoice kCompany = Company(1, kCompanyLabel);

base::Result<DisplayProfile> Decode(const Answer& answer, const ContextChoice& choice = kCompany) {
  const std::string text = answer.Text();
  return decodeDisplayProfile(base::AsBytes(text), kRequestID, SelectionOf(choice));
}

Answer CompanyAnswer() { return Answer(kCompany, kSubject, kJKT); }
Answer PrivateAnswer() { return Answer(Private(), kSubject, kJKT); }

// "key value" lines of the fixture, values as JSON texts.
std::map<std::string, std::string> ExpectedFields() {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadTestFile("profile_company.txt"));
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

std::string JSONText(const std::string& quoted) {
  std::map<std::string, std::string> one;
  const std::string wrapped = "{\"v\":" + quoted + "}";
  EXPECT_FALSE(cspwire::DecodeJSONObject(wrapped, wrapped.size(), one)) << quoted;
  return one["v"];
}

TEST(DisplayProfileAnswer, AValidAnswerDecodesToItsFields) {
  auto want = ExpectedFields();
  ContextChoice choice{JSONText(want["selection.kind"]), JSONText(want["selection.id"]),
                       JSONText(want["selection.label"]), true, 1};
  auto sel = SelectionOf(choice, JSONText(want["selection.principal_id"]),
                         JSONText(want["selection.instance_jkt"]));
  const std::string answer = ReadTestFile("profile_company.json");
  auto p = ASSERT_VALUE(
      decodeDisplayProfile(base::AsBytes(answer), JSONText(want["selection.request_id"]), sel));
  EXPECT_EQ(p.Name, JSONText(want["display.name"]));
  EXPECT_EQ(p.CompanyName, JSONText(want["display.company_name"]));
  EXPECT_EQ(p.ContactEmail, JSONText(want["display.contact_email"]));
  EXPECT_EQ(p.Phone, JSONText(want["display.phone"]));
  EXPECT_EQ(p.ShowContact, want["display.show_contact"] == "true");
  EXPECT_EQ(p.ExportContact, want["display.export_contact"] == "true");
  EXPECT_EQ(p.EmailConfirmed, want["display.email_confirmed"] == "true");
  EXPECT_EQ(p.SampledAt, base::WallTime::FromUnixMillis(std::stoll(want["sampled_at_ms"])));
  EXPECT_EQ(p.IdentityVerifiedAt,
            base::WallTime::FromUnixMillis(std::stoll(want["identity_verified_at_ms"])));
  ASSERT_TRUE(p.Avatar.has_value());
  EXPECT_EQ(p.Avatar->Width, 2u);
  EXPECT_EQ(p.Avatar->Height, 3u);
  EXPECT_EQ(base::ToHex(p.Avatar->Pixels), want["avatar_rgba"]);
  ASSERT_TRUE(p.CompanyLogo.has_value());
  EXPECT_EQ(*p.CompanyLogo,
            ASSERT_VALUE(rasterimage::DecodePNG(base::AsBytes(ReadTestFile("png_32x32.png")))));

  std::ostringstream printed;
  printed << p;
  EXPECT_EQ(printed.str(), "Telvora display profile [redacted]");
  EXPECT_EQ(::testing::PrintToString(p), "Telvora display profile [redacted]");
}

TEST(DisplayProfileAnswer, TextRules) {
  struct Row {
    const char* name;
    std::string field;
    std::string value;  // the text, quoted here
    bool ok;
  };
  const std::vector<Row> rows = {
      {"name of 321 characters", "name", Repeat("\u00e9", 321), true},
      {"name of 322 characters", "name", Repeat("\u00e9", 322), false},
      {"name of three spaces", "name", "   ", false},
      {"name of no-break spaces", "name", "\u00a0\u3000", false},
      {"empty name", "name", "", false},
      {"name with a tab", "name", "Jane\tDoe", false},
      {"name with U+0085", "name", "Jane\u0085Doe", false},
      {"name with a zero-width space", "name", "Jane\u200bDoe", false},
      {"name with a byte-order mark", "name", "\ufeffJane", false},
      {"name with a bidirectional override", "name", "Jane\u202eDoe", false},
      {"name with U+2029", "name", "Jane\u2029Doe", false},
      {"name with surrounding spaces", "name", "  Jane  ", true},
      {"contact email of 254 characters", "contact_email", Repeat("e", 254), true},
      {"contact email of 255 characters", "contact_email", Repeat("e", 255), false},
      {"phone of 60 characters", "phone", Repeat("1", 60), true},
      {"phone of 61 characters", "phone", Repeat("1", 61), false},
      {"phone with U+2028", "phone", "+49\u2028", false},
  };
  for (const Row& row : rows) {
    Answer a = CompanyAnswer();
    a.Display("show_contact", "true");
    a.Display(row.field, Quoted(row.value));
    auto got = Decode(a);
    if (row.ok)
      EXPECT_TRUE(got) << row.name << ": " << testkit::ErrorOf(got);
    else
      EXPECT_RESULT_ERROR(got, ErrAuthenticationRejected) << row.name;
  }
}

TEST(DisplayProfileAnswer, CompanyNameRules) {
  // The company name must be the label exactly, but first it must be a
  // display text: a label may hold a format character, a company name not.
  struct Row {
    const char* name;
    std::string label;
    std::string companyName;
    base::Error want;  // none: accepted
  };
  const std::vector<Row> rows = {
      {"the label", kCompanyLabel, kCompanyLabel, base::Error()},
      {"another name", kCompanyLabel, "Other GmbH", ErrContextChanged},
      {"empty in a company context", kCompanyLabel, "", ErrContextChanged},
      {"the label with different case", kCompanyLabel, "acme service gmbh", ErrContextChanged},
      {"a zero-width joiner", "Acme\u200dGmbH", "Acme\u200dGmbH", ErrAuthenticationRejected},
      {"a soft hyphen", "Ac\u00adme", "Ac\u00adme", ErrAuthenticationRejected},
      {"a line separator", "Acme\u2028GmbH", "Acme\u2028GmbH", ErrAuthenticationRejected},
      {"140 characters", Repeat("\u00e9", 140), Repeat("\u00e9", 140), base::Error()},
      {"141 characters", Repeat("\u00e9", 140), Repeat("\u00e9", 141), ErrAuthenticationRejected},
  };
  for (const Row& row : rows) {
    ContextChoice choice = Company(1, row.label);
    Answer a(choice, kSubject, kJKT);
    a.Display("company_name", Quoted(row.companyName));
    auto got = Decode(a, choice);
    if (!row.want)
      EXPECT_TRUE(got) << row.name << ": " << testkit::ErrorOf(got);
    else
      EXPECT_RESULT_ERROR(got, row.want) << row.name;
  }
}

TEST(DisplayProfileAnswer, AnotherCompanyNameCountsOnlyOnceTheRestHolds) {
  // A different company name means the selection moved on, but only for an
  // answer that is otherwise sound; a broken one is refused as such.
  const std::string badLogo = ImageJSON(ReadTestFile("png_64x64.png"), 32, 32);
  const std::vector<std::pair<const char*, Answer>> rows = {
      {"a hidden phone", CompanyAnswer().Display("phone", Quoted("+49 1"))},
      {"a logo of another size", CompanyAnswer().Set("company_logo", badLogo)},
      {"an avatar of another size", CompanyAnswer().Set("avatar", badLogo)},
      {"another context", CompanyAnswer().Set("context", "{\"kind\":\"company\",\"id\":" +
                                                             Quoted(Company(2).ID) + "}")},
  };
  for (const auto& [name, answer] : rows) {
    Answer a = answer;
    a.Display("company_name", Quoted("Other GmbH"));
    EXPECT_RESULT_ERROR(Decode(a), ErrAuthenticationRejected) << name;
  }
}

TEST(DisplayProfileAnswer, ContactRules) {
  struct Row {
    const char* name;
    bool show, exportContact;
    const char* email;
    const char* phone;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"hidden, no contact", false, false, "", "", true},
      {"hidden with a phone", false, false, "", "+49 1", false},
      {"hidden with an email", false, false, "a@b.c", "", false},
      {"shown without contact", true, false, "", "", true},
      {"shown with both", true, false, "a@b.c", "+49 1", true},
      {"exported while hidden", false, true, "", "", false},
      {"exported, shown, both empty", true, true, "", "", false},
      {"exported with a phone only", true, true, "", "+49 1", true},
      {"exported with an email only", true, true, "a@b.c", "", true},
  };
  for (const Row& row : rows) {
    Answer a = CompanyAnswer();
    a.Display("show_contact", row.show ? "true" : "false")
        .Display("export_contact", row.exportContact ? "true" : "false")
        .Display("contact_email", Quoted(row.email))
        .Display("phone", Quoted(row.phone));
    auto got = Decode(a);
    if (row.ok) {
      ASSERT_TRUE(got) << row.name << ": " << testkit::ErrorOf(got);
      EXPECT_EQ(got->ShowContact, row.show);
      EXPECT_EQ(got->ExportContact, row.exportContact);
      EXPECT_EQ(got->Phone, row.phone);
    } else {
      EXPECT_RESULT_ERROR(got, ErrAuthenticationRejected) << row.name;
    }
  }
}

// An object whose text is padded with white space to `total` bytes.
std::string Padded(const std::string& object, std::size_t total) {
  std::string out = object;
  out.insert(out.size() - 1, std::string(total - out.size(), ' '));
  return out;
}

TEST(DisplayProfileAnswer, MemberRules) {
  struct Row {
    const char* name;
    Answer answer;
    const ContextChoice* choice;
    bool ok;
  };
  const ContextChoice priv = Private();
  const std::string logo = ImageJSON(ReadTestFile("png_32x32.png"), 32, 32);
  const std::string context = "{\"kind\":\"company\",\"id\":" + Quoted(kCompany.ID) + "}";
  const std::vector<Row> rows = {
      {"company", CompanyAnswer(), &kCompany, true},
      {"private", PrivateAnswer(), &priv, true},
      {"private with a company name", PrivateAnswer().Display("company_name", Quoted("Acme")),
       &priv, false},
      {"private with a company logo", PrivateAnswer().Set("company_logo", logo), &priv, false},
      {"company with a logo", CompanyAnswer().Set("company_logo", logo), &kCompany, true},
      {"missing avatar", CompanyAnswer().Set("avatar", std::nullopt), &kCompany, false},
      {"missing identity_verified_at_s",
       CompanyAnswer().Set("identity_verified_at_s", std::nullopt), &kCompany, false},
      {"an eleventh member", CompanyAnswer().Set("extra", "1"), &kCompany, false},
      {"null display", CompanyAnswer().Set("display", "null"), &kCompany, false},
      {"null request_id", CompanyAnswer().Set("request_id", "null"), &kCompany, false},
      {"null sampled_at_s", CompanyAnswer().Set("sampled_at_s", "null"), &kCompany, false},
      {"version 1", CompanyAnswer().Set("version", "1"), &kCompany, false},
      {"another request id",
       CompanyAnswer().Set("request_id", Quoted("1f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93")), &kCompany,
       false},
      {"another principal", CompanyAnswer().Set("principal_id", Quoted("other")), &kCompany, false},
      {"another key", CompanyAnswer().Set("instance_jkt", Quoted("other")), &kCompany, false},
      {"another context id",
       CompanyAnswer().Set("context",
                           "{\"kind\":\"company\",\"id\":" + Quoted(Company(2).ID) + "}"),
       &kCompany, false},
      {"another context kind",
       CompanyAnswer().Set("context", "{\"kind\":\"private\",\"id\":" + Quoted(kCompany.ID) + "}"),
       &kCompany, false},
      {"a context with a third member",
       CompanyAnswer().Set("context",
                           "{\"kind\":\"company\",\"id\":" + Quoted(kCompany.ID) + ",\"x\":1}"),
       &kCompany, false},
      {"a context of 1025 bytes", CompanyAnswer().Set("context", Padded(context, 1025)), &kCompany,
       false},
      {"a context of 1024 bytes", CompanyAnswer().Set("context", Padded(context, 1024)), &kCompany,
       true},
      {"display with an eighth member", CompanyAnswer().Display("extra", "1"), &kCompany, false},
      {"display without phone", CompanyAnswer().Display("phone", std::nullopt), &kCompany, false},
      {"display with a null phone", CompanyAnswer().Display("phone", "null"), &kCompany, false},
      {"display with a member name in another case",
       CompanyAnswer().Display("phone", std::nullopt).Display("Phone", Quoted("")), &kCompany,
       false},
      {"sampled_at_s 253402300799", CompanyAnswer().Set("sampled_at_s", "253402300799"), &kCompany,
       true},
      {"sampled_at_s 253402300800", CompanyAnswer().Set("sampled_at_s", "253402300800"), &kCompany,
       false},
      {"sampled_at_s 0", CompanyAnswer().Set("sampled_at_s", "0"), &kCompany, false},
      {"sampled_at_s as a fraction", CompanyAnswer().Set("sampled_at_s", "1766102400.0"), &kCompany,
       false},
      {"verified at the sampling time", CompanyAnswer().Set("identity_verified_at_s", "1766102400"),
       &kCompany, true},
      {"verified a second later", CompanyAnswer().Set("identity_verified_at_s", "1766102401"),
       &kCompany, false},
      {"verified at 0", CompanyAnswer().Set("identity_verified_at_s", "0"), &kCompany, false},
      {"verified at 1", CompanyAnswer().Set("identity_verified_at_s", "1"), &kCompany, true},
  };
  for (const Row& row : rows) {
    auto got = Decode(row.answer, *row.choice);
    if (row.ok)
      EXPECT_TRUE(got) << row.name << ": " << testkit::ErrorOf(got);
    else
      EXPECT_RESULT_ERROR(got, ErrAuthenticationRejected) << row.name;
  }
  EXPECT_RESULT_ERROR(
      decodeDisplayProfile(base::AsBytes(CompanyAnswer().Text()), kRequestID, nullptr),
      ErrAuthenticationRejected);
}

TEST(DisplayProfileAnswer, NullsGiveNoPictureAndTheZeroTime) {
  auto p = ASSERT_VALUE(Decode(CompanyAnswer()));
  EXPECT_FALSE(p.Avatar.has_value());
  EXPECT_FALSE(p.CompanyLogo.has_value());
  EXPECT_TRUE(p.IdentityVerifiedAt.IsZero());
  EXPECT_EQ(p.SampledAt, base::WallTime::FromUnixMillis(1766102400000));
  auto verified = ASSERT_VALUE(Decode(CompanyAnswer().Set("identity_verified_at_s", "1766102400")));
  EXPECT_EQ(verified.IdentityVerifiedAt, base::WallTime::FromUnixMillis(1766102400000));
}

TEST(DisplayImage, Table) {
  const std::string png128 = ReadTestFile("png_128x128.png");
  const std::string png129 = ReadTestFile("png_129x1.png");
  const std::string png64 = ReadTestFile("png_64x64.png");
  const std::string png2 = ReadTestFile("png_2x3.png");
  const std::string pngAt = ReadTestFile("png_128x128_65536.png");
  const std::string pngOver = ReadTestFile("png_128x128_65537.png");
  ASSERT_EQ(base::EncodeBase64url(base::AsBytes(pngAt)).size(), 87382u);
  ASSERT_EQ(base::EncodeBase64url(base::AsBytes(pngOver)).size(), 87383u);
  const std::string text2 = base::EncodeBase64url(base::AsBytes(png2));
  auto withData = [](std::string_view data, int w, int h) {
    return R"({"media_type":"image/png","width":)" + std::to_string(w) + R"(,"height":)" +
           std::to_string(h) + R"(,"data_base64url":")" + std::string(data) + "\"}";
  };
  // A 3880-byte PNG leaves 4 unused bits in the last character of its text.
  const std::string png32 = ReadTestFile("png_32x32.png");
  const std::string text32 = base::EncodeBase64url(base::AsBytes(png32));
  ASSERT_EQ(png32.size() % 3, 1u);
  std::string leftover = text32;
  leftover.back() = static_cast<char>(leftover.back() + 1);
  std::string standard = base::EncodeBase64url(base::AsBytes(png128));
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  ASSERT_NE(standard, base::EncodeBase64url(base::AsBytes(png128)));
  std::string truncated = png2.substr(0, png2.size() - 12);  // no IEND
  std::string objectAt = Padded(ImageJSON(png2, 2, 3), 92160);
  std::string objectOver = Padded(ImageJSON(png2, 2, 3), 92161);

  struct Row {
    const char* name;
    std::string value;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"128 x 128", ImageJSON(png128, 128, 128), true},
      {"129 pixels wide, stated", ImageJSON(png129, 129, 1), false},
      {"129 pixels wide, stated as 128", ImageJSON(png129, 128, 1), false},
      {"a header of 64 x 64 stated as 32 x 64", ImageJSON(png64, 32, 64), false},
      {"a header of 64 x 64 stated as 64 x 32", ImageJSON(png64, 64, 32), false},
      {"width 0", ImageJSON(png2, 0, 3), false},
      {"height 0", ImageJSON(png2, 2, 0), false},
      {"canonical data", withData(text32, 32, 32), true},
      {"data ending in \"==\"", withData(text32 + "==", 32, 32), false},
      {"data ending in \"=\"", withData(text32 + "=", 32, 32), false},
      {"data with non-zero leftover bits", withData(leftover, 32, 32), false},
      {"standard base64 alphabet", withData(standard, 128, 128), false},
      {"data with white space", withData(text2.substr(0, 8) + " " + text2.substr(8), 2, 3), false},
      {"empty data", withData("", 2, 3), false},
      {"a PNG without its end", ImageJSON(truncated, 2, 3), false},
      {"not a PNG", ImageJSON("GIF89a not a png at all", 2, 3), false},
      {"another media type",
       R"({"media_type":"image/jpeg","width":2,"height":3,"data_base64url":")" + text2 + "\"}",
       false},
      {"media type in another case",
       R"({"media_type":"image/PNG","width":2,"height":3,"data_base64url":")" + text2 + "\"}",
       false},
      {"a fifth member", ImageJSON(png2, 2, 3).insert(1, "\"alt\":\"x\","), false},
      {"a missing member", R"({"media_type":"image/png","width":2,"height":3})", false},
      {"a null member",
       R"({"media_type":"image/png","width":null,"height":3,"data_base64url":")" + text2 + "\"}",
       false},
      {"width as text",
       R"({"media_type":"image/png","width":"2","height":3,"data_base64url":")" + text2 + "\"}",
       false},
      {"an object of 92160 bytes", objectAt, true},
      {"an object of 92161 bytes", objectOver, false},
      {"a PNG of 65536 bytes", ImageJSON(pngAt, 128, 128), true},
      {"a PNG of 65537 bytes", ImageJSON(pngOver, 128, 128), false},
      {"87383 characters of data", withData(std::string(87383, 'A'), 2, 3), false},
      {"an array", "[]", false},
      {"null", "null", true},
      {"null in white space", " null\n", true},
  };
  for (const Row& row : rows) {
    auto got = decodeDisplayImage(row.value);
    if (row.ok)
      EXPECT_TRUE(got) << row.name << ": " << testkit::ErrorOf(got);
    else
      EXPECT_RESULT_ERROR(got, ErrAuthenticationRejected) << row.name;
  }
  auto image = ASSERT_VALUE(decodeDisplayImage(ImageJSON(png128, 128, 128)));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, ASSERT_VALUE(rasterimage::DecodePNG(base::AsBytes(png128))));
  EXPECT_FALSE(ASSERT_VALUE(decodeDisplayImage("null")).has_value());
}

TEST(DisplayProfileRequest, TheBodyIsWrittenExactly) {
  auto body = ASSERT_VALUE(
      encodeDisplayProfileRequest(kRequestID, {"company", "1a2b3c4d-0000-4000-8000-00000000000a"}));
  EXPECT_EQ(base::AsString(body.view()), ReadTestFile("request_body.txt"));
  EXPECT_RESULT_ERROR(encodeDisplayProfileRequest(kRequestID, {"company", "\xff"}),
                      ErrAuthenticationRejected);
}

class DisplayProfileForTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> objects{ContextJSON(Private()), ContextJSON(kCompany)};
    requests.contextsBody = ContextsAnswer(kSubject, account.key.Thumbprint(), objects);
    list = ASSERT_VALUE(Contexts(account.client, kBg, requests));
    selection = ASSERT_VALUE(SelectContext(account.client, &list, "company", kCompany.ID));
    requests.answer = Answer(kCompany, kSubject, account.key.Thumbprint()).Text();
  }

  SignedIn account;
  FakeRequests requests{account};
  ContextList list;
  std::shared_ptr<ContextSelection> selection;
};

TEST_F(DisplayProfileForTest, TheProfileOfTheSelectionIsFetched) {
  auto timings = accountsignin::PhaseTimings::StartNow();
  auto p = ASSERT_VALUE(DisplayProfileFor(
      account.client, accountsignin::WithPhaseTimings(kBg, timings), selection, requests));
  EXPECT_EQ(p.Name, "Jane Doe");
  EXPECT_EQ(p.CompanyName, kCompanyLabel);
  ASSERT_EQ(requests.posts.size(), 1u);
  EXPECT_EQ(requests.posts[0].first, "/api/native/v2/display-profile");
  EXPECT_EQ(requests.posts[0].second, "{\"version\":2,\"request_id\":\"" + std::string(kRequestID) +
                                          "\",\"context\":{\"kind\":\"company\",\"id\":\"" +
                                          kCompany.ID + "\"}}");
  auto records = timings->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Phase, "account.display_profile");
  EXPECT_TRUE(records[0].Succeeded);
}

TEST_F(DisplayProfileForTest, ASelectionChangeDuringTheRequestDropsTheProfile) {
  requests.onPost = [&] { ASSERT_TRUE(SelectContext(account.client, &list, "private", kSubject)); };
  EXPECT_RESULT_ERROR(DisplayProfileFor(account.client, kBg, selection, requests),
                      ErrContextChanged);
  EXPECT_EQ(requests.posts.size(), 1u);
}

TEST_F(DisplayProfileForTest, ASignOutDuringTheRequestDropsTheProfile) {
  requests.onPost = [&] { ASSERT_FALSE(account.client->Logout()); };
  EXPECT_RESULT_ERROR(DisplayProfileFor(account.client, kBg, selection, requests),
                      ErrContextChanged);
}

TEST_F(DisplayProfileForTest, AStaleSelectionSendsNothing) {
  ASSERT_TRUE(SelectContext(account.client, &list, "private", kSubject));
  EXPECT_RESULT_ERROR(DisplayProfileFor(account.client, kBg, selection, requests),
                      ErrContextChanged);
  EXPECT_RESULT_ERROR(DisplayProfileFor(account.client, kBg, nullptr, requests), ErrContextChanged);
  EXPECT_RESULT_ERROR(DisplayProfileFor(nullptr, kBg, selection, requests), ErrContextChanged);
  EXPECT_TRUE(requests.posts.empty());
}

TEST_F(DisplayProfileForTest, TokensOfAnotherSnapshotSendNothing) {
  struct Later : FakeRequests {
    using FakeRequests::FakeRequests;
    base::Result<accountsignin::lentTokens> tokens(const base::Context& ctx) override {
      auto lent = FakeRequests::tokens(ctx);
      if (lent) ++lent->snapshot.generation;
      return lent;
    }
  } later(account);
  EXPECT_RESULT_ERROR(DisplayProfileFor(account.client, kBg, selection, later), ErrContextChanged);
  EXPECT_TRUE(later.posts.empty());
}

TEST_F(DisplayProfileForTest, ErrorsOfTheStepsArePassedOn) {
  requests.tokensError = accountsignin::ErrRenewalUncertain;
  EXPECT_RESULT_ERROR(DisplayProfileFor(account.client, kBg, selection, requests),
                      accountsignin::ErrRenewalUncertain);
  requests.tokensError = base::Error();
  requests.requestIDError = ErrServiceUnavailable;
  EXPECT_RESULT_ERROR(DisplayProfileFor(account.client, kBg, selection, requests),
                      ErrServiceUnavailable);
  requests.requestIDError = base::Error();
  requests.postError = accountsignin::ErrTimeUnavailable;
  EXPECT_RESULT_ERROR(DisplayProfileFor(account.client, kBg, selection, requests),
                      accountsignin::ErrTimeUnavailable);
  requests.postError = base::Error();
  requests.answer = Answer(kCompany, kSubject, "another key").Text();
  EXPECT_RESULT_ERROR(DisplayProfileFor(account.client, kBg, selection, requests),
                      ErrAuthenticationRejected);
  EXPECT_TRUE(SelectionCurrent(account.client, selection));
}

}  // namespace
}  // namespace accountapi
