#include "companion/cspcompanionrecords/settings_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/encoding.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

Settings Valid() {
  Settings s = DefaultSettings();
  s.Revision = 7;
  s.KeepWaiting = true;
  s.CooperativePilot = true;
  s.MaximumAttachments = 2;
  s.UpdatedAtMS = 1750000000123;
  s.SecurityRelay = "[2001:db8::1]:443";
  return s;
}

base::Bytes Encoded(const Settings& s) {
  auto body = ASSERT_VALUE(encodeSettings(s));
  return base::Bytes(body.view().begin(), body.view().end());
}

TEST(SettingsRecord, DefaultsAreValid) {
  const Settings d = DefaultSettings();
  EXPECT_FALSE(d.Validate());
  EXPECT_EQ(d.Domain, kSettingsDomain);
  EXPECT_EQ(d.Revision, 1u);
  EXPECT_FALSE(d.KeepWaiting);
  EXPECT_FALSE(d.CooperativePilot);
  EXPECT_EQ(d.MaximumAttachments, 1u);
  EXPECT_EQ(d.UpdatedAtMS, 0u);
  EXPECT_EQ(d.SecurityRelay, "");
}

TEST(SettingsRecord, Validation) {
  const struct {
    const char* name;
    std::function<void(Settings&)> change;
    bool valid;
  } cases[] = {
      {"as built", [](Settings&) {}, true},
      {"domain", [](Settings& s) { s.Domain = "QS Companion runtime settings v2"; }, false},
      {"domain with terminator", [](Settings& s) { s.Domain.push_back('\0'); }, false},
      {"revision 0", [](Settings& s) { s.Revision = 0; }, false},
      {"revision 2^63-1", [](Settings& s) { s.Revision = kSettingsMaxCounter; }, true},
      {"revision 2^63", [](Settings& s) { s.Revision = kSettingsMaxCounter + 1; }, false},
      {"updated 2^63-1", [](Settings& s) { s.UpdatedAtMS = kSettingsMaxCounter; }, true},
      {"updated 2^63", [](Settings& s) { s.UpdatedAtMS = kSettingsMaxCounter + 1; }, false},
      {"maximum 0", [](Settings& s) { s.MaximumAttachments = 0, s.CooperativePilot = false; },
       false},
      {"maximum 1 cooperative",
       [](Settings& s) { s.MaximumAttachments = 1, s.CooperativePilot = true; }, false},
      {"maximum 1 alone", [](Settings& s) { s.MaximumAttachments = 1, s.CooperativePilot = false; },
       true},
      {"maximum 2 alone", [](Settings& s) { s.MaximumAttachments = 2, s.CooperativePilot = false; },
       false},
      {"maximum 3 cooperative", [](Settings& s) { s.MaximumAttachments = 3; }, true},
      {"maximum 4 cooperative", [](Settings& s) { s.MaximumAttachments = 4; }, false},
      {"relay empty", [](Settings& s) { s.SecurityRelay.clear(); }, true},
      {"relay auto", [](Settings& s) { s.SecurityRelay = "auto"; }, true},
      {"relay host", [](Settings& s) { s.SecurityRelay = "relay.example:443"; }, true},
      {"relay leading zeros", [](Settings& s) { s.SecurityRelay = "relay.example:0443"; }, false},
      {"relay padded auto", [](Settings& s) { s.SecurityRelay = " auto"; }, false},
      {"relay upper-case auto", [](Settings& s) { s.SecurityRelay = "AUTO"; }, false},
      {"relay without port", [](Settings& s) { s.SecurityRelay = "2001:db8::1"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Valid();
    c.change(s);
    if (c.valid) {
      EXPECT_FALSE(s.Validate());
    } else {
      EXPECT_ERROR(s.Validate(), ErrRuntimeSettings);
    }
  }
}

TEST(SettingsRecord, RoundTripsExactlyAndLeavesAnEmptyRelayOut) {
  for (const char* relay : {"", "auto", "[2001:db8::1]:443"}) {
    SCOPED_TRACE(relay);
    Settings s = Valid();
    s.SecurityRelay = relay;
    const base::Bytes body = Encoded(s);
    // A map of 6 or 7 pairs: the first byte is its head.
    EXPECT_EQ(body.front(), *relay ? 0xA7 : 0xA6);
    Settings back;
    ASSERT_FALSE(decodeSettings(body, back));
    EXPECT_EQ(back, s);
  }
}

TEST(SettingsRecord, ExactDecodingRefusesOtherForms) {
  const base::Bytes body = Encoded(Valid());
  Settings out;
  base::Bytes trailing = body;
  trailing.push_back(0x00);
  EXPECT_TRUE(decodeSettings(trailing, out));

  // Key 7 present but empty: a6 pairs of the defaults, then 07 60.
  Settings emptyRelay = Valid();
  emptyRelay.SecurityRelay.clear();
  base::Bytes withEmpty = Encoded(emptyRelay);
  withEmpty[0] = 0xA7;
  withEmpty.push_back(0x07);
  withEmpty.push_back(0x60);
  EXPECT_TRUE(decodeSettings(withEmpty, out));

  // An unknown key 8 after the seven.
  base::Bytes unknown = body;
  unknown[0] = 0xA8;
  unknown.push_back(0x08);
  unknown.push_back(0x00);
  EXPECT_TRUE(decodeSettings(unknown, out));

  // MaximumAttachments 2 written in two bytes (18 02) instead of one.
  Settings one = Valid();
  base::Bytes wide = Encoded(one);
  const base::Bytes key5 = {0x05, 0x02};
  auto at = std::search(wide.begin(), wide.end(), key5.begin(), key5.end());
  ASSERT_NE(at, wide.end());
  wide.insert(at + 1, 0x18);
  EXPECT_TRUE(decodeSettings(wide, out));
}

TEST(SettingsRecord, IdentifierIsTheHashOfTheLabelAlone) {
  // SHA-256 of the 39 label bytes, computed with hashlib (see
  // testdata/settings_record.py, which the store's test runs as well).
  EXPECT_EQ(base::ToHex(base::ByteView(settingsRecordID())),
            "5b46d0447320b35a93051775cf44c2f3eaeb94228b7ab5b513896a09afd6517f");
}

}  // namespace
}  // namespace cspcompanionrecords
