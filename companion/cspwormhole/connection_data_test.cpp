#include "companion/cspwormhole/connection_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace cspwormhole {
namespace {

constexpr std::int64_t kNow = 1798390000000000000;  // 2026-12-27T16:46:40Z

ConnectionData Valid() {
  ConnectionData d;
  d.Format = std::string(kFormat);
  d.CompanionID = "123456789";
  d.Address = "192.0.2.7:47641";
  d.Password = std::string(48, 'a');
  d.Search = std::string(kSearchRelayPasswordPrivate);
  d.MediaRelay.Status = "unavailable";
  d.ExpiresAt = Time::FromUnixNanos(kNow + 60'000'000'000);
  return d;
}

// testdata/connection_data_vector.py writes the JSON with Python's json module.
TEST(ConnectionData, EncodesTheKnownAnswer) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspwormhole/testdata/connection_data_vector.txt");
  std::string json, nanos;
  std::getline(in, json);
  std::getline(in, nanos);
  ConnectionData d = Valid();
  d.Address = "[2001:db8::7]:47641";
  d.Password = "0123456789abcdef0123456789abcdef0123456789abcdef";
  d.Search = std::string(kSearchDirectLANIdentity);
  d.ExpiresAt = Time::FromUnixNanos(std::stoll(nanos), 2 * 3600 + 30 * 60);
  EXPECT_EQ(d.EncodeJSON(), json);
}

TEST(Time, RFC3339Forms) {
  EXPECT_EQ(Time::FromUnixNanos(kNow).RFC3339(), "2026-12-27T16:46:40Z");
  EXPECT_EQ(Time::FromUnixNanos(kNow + 1).RFC3339(), "2026-12-27T16:46:40.000000001Z");
  EXPECT_EQ(Time::FromUnixNanos(kNow + 500'000'000, -3600).RFC3339(),
            "2026-12-27T15:46:40.5-01:00");
  EXPECT_EQ(Time::FromUnixNanos(-1).RFC3339(), "1969-12-31T23:59:59.999999999Z");
}

TEST(ConnectionData, ExpiryWindow) {
  const Time now = Time::FromUnixNanos(kNow);
  const std::int64_t k15 = 15LL * 60 * 1'000'000'000;
  struct Case {
    std::int64_t expiry;
    bool ok;
  } cases[] = {{kNow + k15, true},
               {kNow + k15 + 1, false},
               {kNow, false},
               {kNow + 1, true},
               {kNow - 1, false}};
  for (const auto& c : cases) {
    ConnectionData d = Valid();
    d.ExpiresAt = Time::FromUnixNanos(c.expiry);
    auto err = d.Validate(now);
    EXPECT_EQ(!err, c.ok) << c.expiry - kNow;
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrInvitationInvalid));
    }
  }
  EXPECT_TRUE(base::Is(Valid().Validate(Time()), ErrInvitationInvalid));
  ConnectionData zero = Valid();
  zero.ExpiresAt = Time();
  EXPECT_TRUE(base::Is(zero.Validate(now), ErrInvitationInvalid));
}

TEST(ConnectionData, ValidateTextsInOrder) {
  using Mutate = void (*)(ConnectionData&);
  struct Case {
    const char* name;
    Mutate mutate;
    base::Error want;
  } cases[] = {
      {"format", [](ConnectionData& d) { d.Format = "qs-companion-wormhole-v1"; },
       ErrInvitationInvalid},
      {"id short", [](ConnectionData& d) { d.CompanionID = "1234"; }, ErrInvitationInvalid},
      {"id long", [](ConnectionData& d) { d.CompanionID = "1234567890123"; }, ErrInvitationInvalid},
      {"password length", [](ConnectionData& d) { d.Password.pop_back(); }, ErrInvitationInvalid},
      {"search", [](ConnectionData& d) { d.Search = "direct"; }, ErrInvitationInvalid},
      {"relay status", [](ConnectionData& d) { d.MediaRelay.Status = "available"; },
       ErrInvitationInvalid},
      {"relay address", [](ConnectionData& d) { d.MediaRelay.Address = "x:1"; },
       ErrInvitationInvalid},
      // step 2 before step 3: a short, non-digit ID reports the structure
      {"id short and letters", [](ConnectionData& d) { d.CompanionID = "12a4"; },
       ErrInvitationInvalid},
      {"id letters", [](ConnectionData& d) { d.CompanionID = "12345678x"; }, ErrInvitationID},
      {"id and password",
       [](ConnectionData& d) {
         d.CompanionID = "12345678x";
         d.Password[0] = 'A';
       },
       ErrInvitationID},
      {"password upper", [](ConnectionData& d) { d.Password[0] = 'A'; }, ErrInvitationPassword},
      {"password and address",
       [](ConnectionData& d) {
         d.Password[0] = 'g';
         d.Address = "x";
       },
       ErrInvitationPassword},
      {"address slash", [](ConnectionData& d) { d.Address = "host/x:1"; }, ErrInvitationAddress},
      {"address at", [](ConnectionData& d) { d.Address = "u@host:1"; }, ErrInvitationAddress},
      {"address backslash", [](ConnectionData& d) { d.Address = "h\\x:1"; }, ErrInvitationAddress},
      {"address space", [](ConnectionData& d) { d.Address = "h x:1"; }, ErrInvitationAddress},
      {"address scheme", [](ConnectionData& d) { d.Address = "ws://h:1"; }, ErrInvitationAddress},
      {"address no port", [](ConnectionData& d) { d.Address = "host"; }, ErrInvitationAddress},
      {"address bare v6", [](ConnectionData& d) { d.Address = "2001:db8::1:80"; },
       ErrInvitationAddress},
      {"address empty host", [](ConnectionData& d) { d.Address = ":47641"; }, ErrInvitationAddress},
      {"address port and host", [](ConnectionData& d) { d.Address = ":0"; }, ErrInvitationAddress},
      {"port zero", [](ConnectionData& d) { d.Address = "host:0"; }, ErrInvitationPort},
      {"port big", [](ConnectionData& d) { d.Address = "host:65536"; }, ErrInvitationPort},
      {"port empty", [](ConnectionData& d) { d.Address = "host:"; }, ErrInvitationPort},
      {"port text", [](ConnectionData& d) { d.Address = "host:http"; }, ErrInvitationPort},
      {"v6 ok", [](ConnectionData& d) { d.Address = "[2001:db8::1]:65535"; }, base::Error()},
      {"name ok", [](ConnectionData& d) { d.Address = "pc.example:1"; }, base::Error()},
      {"lan search ok", [](ConnectionData& d) { d.Search = "direct_lan_identity"; }, base::Error()},
  };
  for (const auto& c : cases) {
    ConnectionData d = Valid();
    c.mutate(d);
    auto err = d.Validate(Time::FromUnixNanos(kNow));
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << (err ? err.Message() : "accepted");
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
  }
}

}  // namespace
}  // namespace cspwormhole
