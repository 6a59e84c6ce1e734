// Feeds arbitrary bytes to the display profile readers. The first byte picks
// the reader: a profile answer for a fixed company selection, one for the
// account's private context, or one image object; the rest is the text.
// Properties of what is accepted:
//   - every text passes displayText with its bound, the contact rules hold,
//     pictures are 1 to 128 pixels a side with 4 bytes per pixel;
//   - a private profile has no company name and no logo, a company profile
//     the selected company's label as its name;
//   - the verification time is not after the sampling time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "companion/accountapi/display_profile.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

using fuzzsupport::Require;

namespace {

constexpr std::string_view kRequestID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";

std::shared_ptr<accountapi::ContextSelection> Selection(bool company) {
  auto sel = std::make_shared<accountapi::ContextSelection>();
  sel->snapshot = {
      1, {"https://issuer", "5b0c1e4a-user", "n4bQgYhMfWWaL-qgxVrQFaO_TxsrC4Is0V1sFbDwCgg"}};
  if (company)
    sel->choice = {"company", "1a2b3c4d-0000-4000-8000-00000000000a",
                   "Bl\u00e5b\u00e6r Service GmbH", true, 1};
  else
    sel->choice = {"private", "5b0c1e4a-user", "Private", false, 0};
  return sel;
}

void CheckImage(const std::optional<rasterimage::Image>& image) {
  if (!image) return;
  Require(image->Width >= 1 && image->Width <= 128 && image->Height >= 1 && image->Height <= 128,
          "picture size");
  Require(image->Pixels.size() == std::size_t{image->Width} * image->Height * 4, "pixel bytes");
}

constexpr std::string_view kPNG2x3 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAYAAAC56t6BAAAAIUlEQVR42gXBgQkAIAgAsBWI4P_nprbBJkOYjNOUzrrv"
    "A0mhBigpoFvKAAAAAElFTkSuQmCC";

std::string Image(std::string_view data) {
  return R"({"media_type":"image/png","width":2,"height":3,"data_base64url":")" +
         std::string(data) + R"("})";
}

// A company profile answer and an image at their byte bounds and one byte
// past them, and image data at the longest text and one past (both refused,
// the first only as a picture); each seed is checked to be what its name
// says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  using fuzzsupport::SpacedTo;
  const auto selection = Selection(true);
  const std::string profile =
      std::string(R"({"version":2,"request_id":")") + std::string(kRequestID) +
      R"(","principal_id":"5b0c1e4a-user","instance_jkt":"n4bQgYhMfWWaL-qgxVrQFaO_TxsrC4Is0V1sFbDwCgg",)"
      R"("context":{"kind":"company","id":"1a2b3c4d-0000-4000-8000-00000000000a"},)"
      R"("display":{"name":"J\u00f6rg","company_name":")" +
      selection->choice.Label +
      "\","
      R"("contact_email":"joerg@example.com","phone":"+49 30 1234567","show_contact":true,)"
      R"("export_contact":true,"email_confirmed":false},"avatar":)" +
      Image(kPNG2x3) +
      R"(,"company_logo":null,"sampled_at_s":1766102400,"identity_verified_at_s":null})";
  auto accepts = [](std::uint8_t which, const std::string& text) {
    if (which == 2) return bool(accountapi::decodeDisplayImage(text));
    return bool(
        accountapi::decodeDisplayProfile(base::AsBytes(text), kRequestID, Selection(which == 0)));
  };
  const struct {
    const char* name;
    std::uint8_t which;
    std::string text;
    bool accepted;
  } rows[] = {
      {"company-at-bound", 0, SpacedTo(profile, accountapi::kMaxDisplayProfileAnswer), true},
      {"company-past-bound", 0, SpacedTo(profile, accountapi::kMaxDisplayProfileAnswer + 1), false},
      {"image-at-bound", 2, SpacedTo(Image(kPNG2x3), accountapi::kMaxImageObject), true},
      {"image-past-bound", 2, SpacedTo(Image(kPNG2x3), accountapi::kMaxImageObject + 1), false},
      {"image-data-at-bound", 2, Image(std::string(accountapi::kMaxImageBase64url, 'A')), false},
      {"image-data-past-bound", 2, Image(std::string(accountapi::kMaxImageBase64url + 1, 'A')),
       false},
  };
  for (const auto& row : rows) {
    Require(accepts(row.which, row.text) == row.accepted, row.name);
    seeds.Add(row.name, row.which, base::AsBytes(row.text));
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  const std::uint8_t which = in.Byte() % 3;
  const base::ByteView rest = in.Rest();
  if (which == 2) {
    auto image = accountapi::decodeDisplayImage(fuzzsupport::Text(rest));
    if (image) CheckImage(*image);
    return 0;
  }
  const auto selection = Selection(which == 0);
  auto p = accountapi::decodeDisplayProfile(rest, kRequestID, selection);
  if (!p) return 0;
  Require(accountapi::displayText(p->Name, 321, true) &&
              accountapi::displayText(p->CompanyName, 140, false) &&
              accountapi::displayText(p->ContactEmail, 254, false) &&
              accountapi::displayText(p->Phone, 60, false),
          "display texts");
  if (!p->ShowContact)
    Require(p->ContactEmail.empty() && p->Phone.empty(), "hidden contact is empty");
  if (p->ExportContact)
    Require(p->ShowContact && (!p->ContactEmail.empty() || !p->Phone.empty()), "exported contact");
  CheckImage(p->Avatar);
  CheckImage(p->CompanyLogo);
  if (which == 0)
    Require(p->CompanyName == selection->choice.Label, "company name is the label");
  else
    Require(p->CompanyName.empty() && !p->CompanyLogo, "private profile");
  Require(!p->SampledAt.IsZero(), "sampled");
  if (!p->IdentityVerifiedAt.IsZero())
    Require(!(p->SampledAt < p->IdentityVerifiedAt), "verified before sampled");
  return 0;
}
