#include "companion/cspstartrequest/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "base/bytes.h"
#include "base/encoding.h"
#include "companion/cspstartrequest/records_testing.h"
#include "testkit/error_assert.h"

namespace cspstartrequest {
namespace {

using namespace testing_util;

TEST(RequestDigest, MatchesTheIndependentEncoding) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspstartrequest/testdata/canonical_request.txt");
  std::string wantEncoding, wantDigest;
  in >> wantEncoding >> wantDigest;
  ASSERT_FALSE(wantDigest.empty());

  const Request r = SampleRequest();
  ASSERT_TRUE(validateRequestStructure(r));
  const base::Bytes encoding = ASSERT_VALUE(canonicalRequestEncoding(r));
  EXPECT_EQ(base::ToHex(encoding), wantEncoding);
  EXPECT_EQ(base::ToHex(r.CanonicalRequestDigest.view()), wantDigest);
  // The frame the domain text and the deadline word give every request.
  const std::string head = "a9017826" + base::ToHex(base::AsBytes(kRequestDomain));
  const std::string tail = "0969" + base::ToHex(base::AsBytes("accept_by"));
  EXPECT_TRUE(wantEncoding.starts_with(head));
  EXPECT_TRUE(wantEncoding.ends_with(tail));
}

TEST(RequestDigest, EveryFieldCounts) {
  const Request base = SampleRequest();
  const std::vector<std::pair<const char*, std::function<void(Request&)>>> changes = {
      {"attachment",
       [](Request& r) {
         r.Requester.AttachmentID = base::NullableBytes(base::ByteView(Filled<32>(0x12)));
       }},
      {"public id", [](Request& r) { r.Requester.PublicID += 1; }},
      {"display name", [](Request& r) { r.Requester.DisplayName += "x"; }},
      {"fingerprint",
       [](Request& r) {
         r.Requester.Fingerprint = base::NullableBytes(base::ByteView(Filled<32>(0x23)));
       }},
      {"profile", [](Request& r) { r.Requester.Profile = "other"; }},
      {"key", [](Request& r) { r.IdempotencyKey = base::NullableBytes(base::ByteView(KeyOf(1))); }},
      {"grant version", [](Request& r) { r.GrantVersion += 1; }},
      {"consent hash",
       [](Request& r) {
         r.ConsentRecordHash = base::NullableBytes(base::ByteView(Filled<32>(0x45)));
       }},
      {"one capability more", [](Request& r) { r.Requested.Capabilities->push_back("net.open"); }},
      {"platform", [](Request& r) { r.Requested.TargetOS = "macos"; }},
      {"console", [](Request& r) { r.Requested.ConsoleStart = false; }},
      {"ocr", [](Request& r) { r.Requested.OCRLayoutDetection = true; }},
      {"artifact", [](Request& r) { r.Requested.ArtifactSource = "internet"; }},
      {"return", [](Request& r) { r.Requested.ReturnProfile = "qs_link"; }},
      {"network", [](Request& r) { r.Requested.TargetNetwork = ""; }},
      {"sharing", [](Request& r) { r.Requested.InternetSharing = true; }},
      {"lifetime", [](Request& r) { r.Requested.LifetimeSeconds = 60; }},
      {"keep", [](Request& r) { r.Requested.KeepMobileConnected = false; }},
      {"issued", [](Request& r) { r.IssuedAtMS -= 1; }},
      {"expires", [](Request& r) { r.ExpiresAtMS -= 1; }},
  };
  for (const auto& [name, change] : changes) {
    Request r = base;
    change(r);
    auto digest = ASSERT_VALUE(requestDigest(r));
    EXPECT_NE(base::ToHex(digest), base::ToHex(base.CanonicalRequestDigest.view())) << name;
    // The stored digest no longer matches.
    EXPECT_FALSE(validateRequestStructure(r)) << name;
  }
  Request altered = base;
  altered.CanonicalRequestDigest = base::NullableBytes(base::ByteView(Filled<32>(0)));
  EXPECT_FALSE(validateRequestStructure(altered));
}

TEST(NewRequest, OptionEdges) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    bool valid;
  };
  const std::string net128(128, 'n');
  const std::vector<Case> cases = {
      {"capabilities descending are sorted",
       [](Options& o) { o.Capabilities = std::vector<std::string>{"fs.read", "exec.run"}; }, true},
      {"same capability twice",
       [](Options& o) { o.Capabilities = std::vector<std::string>{"fs.read", "fs.read"}; }, false},
      {"no capability", [](Options& o) { o.Capabilities = std::vector<std::string>{}; }, false},
      {"capabilities never set", [](Options& o) { o.Capabilities.reset(); }, false},
      {"64 capabilities",
       [](Options& o) {
         o.Capabilities = std::vector<std::string>{};
         for (int i = 0; i < 64; ++i) o.Capabilities->push_back("c" + std::to_string(100 + i));
       },
       true},
      {"65 capabilities",
       [](Options& o) {
         o.Capabilities = std::vector<std::string>{};
         for (int i = 0; i < 65; ++i) o.Capabilities->push_back("c" + std::to_string(100 + i));
       },
       false},
      {"capability with a digit first",
       [](Options& o) { o.Capabilities = std::vector<std::string>{"1run"}; }, false},
      {"capability upper case",
       [](Options& o) { o.Capabilities = std::vector<std::string>{"Run"}; }, false},
      {"capability of 64 characters",
       [](Options& o) { o.Capabilities = std::vector<std::string>{"a" + std::string(63, 'b')}; },
       true},
      {"capability of 65 characters",
       [](Options& o) { o.Capabilities = std::vector<std::string>{"a" + std::string(64, 'b')}; },
       false},
      {"bounded 28800", [](Options& o) { o.LifetimeSeconds = 28800; }, true},
      {"bounded 28801", [](Options& o) { o.LifetimeSeconds = 28801; }, false},
      {"bounded 0", [](Options& o) { o.LifetimeSeconds = 0; }, false},
      {"until_revoked 0",
       [](Options& o) {
         o.AuthorizationMode = "until_revoked";
         o.LifetimeSeconds = 0;
       },
       true},
      {"until_revoked 1",
       [](Options& o) {
         o.AuthorizationMode = "until_revoked";
         o.LifetimeSeconds = 1;
       },
       false},
      {"other mode", [](Options& o) { o.AuthorizationMode = "Bounded"; }, false},
      {"network 128 bytes", [&](Options& o) { o.TargetNetwork = net128; }, true},
      {"network 129 bytes", [&](Options& o) { o.TargetNetwork = net128 + "n"; }, false},
      {"network empty", [](Options& o) { o.TargetNetwork = ""; }, true},
      {"artifact automatic", [](Options& o) { o.ArtifactSource = "automatic"; }, true},
      {"return automatic", [](Options& o) { o.ReturnProfile = "automatic"; }, true},
      {"platform automatic", [](Options& o) { o.TargetOS = "automatic"; }, false},
      {"platform auto", [](Options& o) { o.TargetOS = "auto"; }, true},
      {"lan as return", [](Options& o) { o.ReturnProfile = "lan"; }, false},
      {"direct_lan as artifact", [](Options& o) { o.ArtifactSource = "direct_lan"; }, false},
      {"platform upper case", [](Options& o) { o.TargetOS = "Linux"; }, false},
  };
  for (const Case& c : cases) {
    Options o = SampleOptions();
    c.change(o);
    const auto issued = base::WallTime::FromUnixMillis(kIssuedMS);
    auto r = NewRequest(SampleRequester(), KeyOf(1), 7, Filled<32>(0x44), o, issued,
                        base::WallTime::FromUnixMillis(kIssuedMS + 1000));
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (r) {
      EXPECT_TRUE(std::ranges::is_sorted(*r->Requested.Capabilities)) << c.name;
    } else {
      EXPECT_RESULT_ERROR(r, ErrRequestRejected) << c.name;
    }
    // The validator alone agrees (it sees the options as given, unsorted).
    EXPECT_EQ(validateOptions(CanonicalOptions(o)), c.valid) << c.name;
  }
  // Invalid UTF-8 is the validator's refusal; the encoder refuses to write it.
  Options bad = SampleOptions();
  bad.TargetNetwork = "\xC3";
  EXPECT_FALSE(validateOptions(bad));
}

TEST(NewRequest, RequesterAndWindowEdges) {
  struct Case {
    const char* name;
    std::function<void(Requester&)> requester;
    std::int64_t issued, expires;
    std::uint64_t grant;
    bool valid;
  };
  const std::int64_t t = kIssuedMS;
  const auto keep = [](Requester&) {};
  const std::vector<Case> cases = {
      {"window 300000", keep, t, t + 300000, 7, true},
      {"window 300001", keep, t, t + 300001, 7, false},
      {"expiry equal to issue", keep, t, t, 7, false},
      {"expiry before issue", keep, t, t - 1, 7, false},
      {"issue at the epoch", keep, 0, 1000, 7, false},
      {"issue 1 ms after the epoch", keep, 1, 1000, 7, true},
      {"grant version 0", keep, t, t + 1, 0, false},
      {"public id 100000000", [](Requester& r) { r.PublicID = 100000000; }, t, t + 1, 7, true},
      {"public id 99999999", [](Requester& r) { r.PublicID = 99999999; }, t, t + 1, 7, false},
      {"public id 1000000000", [](Requester& r) { r.PublicID = 1000000000; }, t, t + 1, 7, false},
      {"empty display name", [](Requester& r) { r.DisplayName = ""; }, t, t + 1, 7, false},
      {"display name 129 bytes", [](Requester& r) { r.DisplayName = std::string(129, 'd'); }, t,
       t + 1, 7, false},
      {"short attachment",
       [](Requester& r) { r.AttachmentID = base::NullableBytes(base::ByteView(Filled<31>(1))); }, t,
       t + 1, 7, false},
      {"short fingerprint",
       [](Requester& r) { r.Fingerprint = base::NullableBytes(base::ByteView(Filled<16>(1))); }, t,
       t + 1, 7, false},
      {"profile with upper case", [](Requester& r) { r.Profile = "Maintenance"; }, t, t + 1, 7,
       false},
  };
  for (const Case& c : cases) {
    Requester req = SampleRequester();
    c.requester(req);
    auto r = NewRequest(req, KeyOf(1), c.grant, Filled<32>(0x44), SampleOptions(),
                        base::WallTime::FromUnixMillis(c.issued),
                        base::WallTime::FromUnixMillis(c.expires));
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r) {
      EXPECT_RESULT_ERROR(r, ErrRequestRejected) << c.name;
    }
  }
  EXPECT_RESULT_ERROR(NewRequest(SampleRequester(), KeyOf(1), 7, Filled<32>(0x44), SampleOptions(),
                                 base::WallTime(), base::WallTime::FromUnixMillis(kIssuedMS)),
                      ErrRequestRejected);
  // A request checked at a time after its expiry fails.
  const Request r = SampleRequest();
  EXPECT_TRUE(validateRequest(r, base::WallTime::FromUnixMillis(r.ExpiresAtMS)));
  EXPECT_FALSE(validateRequest(r, base::WallTime::FromUnixMillis(r.ExpiresAtMS + 1)));
  EXPECT_FALSE(validateRequest(r, base::WallTime()));
}

TEST(ValidateRecord, Table) {
  const Request req = SampleRequest();
  const Record fresh = NewRecord(req, IDOf(1, 1));
  const std::uint64_t t = req.IssuedAtMS;
  const Record connected =
      Moved(Moved(Moved(fresh, kApproved, t + 1), kStarting, t + 2), kConnected, t + 3);
  struct Case {
    const char* name;
    std::function<Record()> make;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"fresh", [&] { return fresh; }, true},
      {"connected", [&] { return connected; }, true},
      {"connected with a code",
       [&] {
         Record r = connected;
         r.FailureCode = "X";
         r.Events.back().Code = "X";
         return r;
       },
       false},
      {"failed with a code",
       [&] { return Moved(Moved(fresh, kApproved, t + 1), kFailed, t + 2, "START_FAILED"); }, true},
      {"failed without a code",
       [&] { return Moved(Moved(fresh, kApproved, t + 1), kFailed, t + 2, ""); }, false},
      {"failed with a lower-case code",
       [&] { return Moved(Moved(fresh, kApproved, t + 1), kFailed, t + 2, "start-failed"); },
       false},
      {"approved to connected",
       [&] { return Moved(Moved(fresh, kApproved, t + 1), kConnected, t + 2); }, false},
      {"time goes back", [&] { return Moved(fresh, kApproved, t - 1); }, false},
      {"same time", [&] { return Moved(fresh, kApproved, t); }, true},
      {"approved without effective",
       [&] {
         Record r = Moved(fresh, kApproved, t + 1);
         r.HasEffective = false;
         r.Effective = {};
         return r;
       },
       false},
      {"effective without approval",
       [&] {
         Record r = fresh;
         r.HasEffective = true;
         r.Effective = req.Requested;
         return r;
       },
       false},
      {"approved with bad effective",
       [&] {
         Record r = Moved(fresh, kApproved, t + 1);
         r.Effective.LifetimeSeconds = 0;
         return r;
       },
       false},
      {"129 events",
       [&] {
         Record r = fresh;
         while (r.Events.size() < 129)
           r.Events.push_back({r.Events.size() + 1, std::string(kAwaitingUser), t, ""});
         r.Version = r.Events.size();
         return r;
       },
       false},
      {"version not the event count",
       [&] {
         Record r = fresh;
         r.Version = 2;
         return r;
       },
       false},
      {"state not the last event",
       [&] {
         Record r = fresh;
         r.State = std::string(kApproved);
         return r;
       },
       false},
      {"sequence off",
       [&] {
         Record r = fresh;
         r.Events[0].Sequence = 2;
         return r;
       },
       false},
      {"first event not awaiting",
       [&] {
         Record r = fresh;
         r.Events[0].State = std::string(kApproved);
         r.State = r.Events[0].State;
         return r;
       },
       false},
      {"zero update time",
       [&] {
         Record r = fresh;
         r.UpdatedAtMS = 0;
         return r;
       },
       false},
      {"short operation id",
       [&] {
         Record r = fresh;
         r.OperationID = base::NullableBytes(base::ByteView(Filled<15>(1)));
         return r;
       },
       false},
      {"other domain",
       [&] {
         Record r = fresh;
         r.Domain = "x";
         return r;
       },
       false},
      {"request digest altered",
       [&] {
         Record r = fresh;
         r.Request.GrantVersion = 8;
         return r;
       },
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(validateRecord(c.make()), c.valid) << c.name;
}

TEST(OperationRef, RoundTripAndRefusals) {
  const OperationID id = IDOf(0xFE, 0xFFFF);
  const std::string ref = id.String();
  EXPECT_EQ(ref.size(), 25u);
  EXPECT_EQ(ASSERT_VALUE(ParseOperationRef(ref)), id);
  const std::string body = ref.substr(3);
  for (const std::string& bad :
       {std::string("op_"), std::string(""), "xx_" + body, "op" + body,
        ref + "==", "op_" + base::EncodeBase64url(Filled<15>(1)),
        "op_" + base::EncodeBase64url(Filled<17>(1)), "op_" + body.substr(0, 21) + "+", ref + " "})
    EXPECT_RESULT_ERROR(ParseOperationRef(bad), ErrOperationRef) << bad;
}

TEST(States, Transitions) {
  const std::vector<std::string_view> all = {kAwaitingUser, kApproved,      kStarting, kConnected,
                                             kRejected,     kDenied,        kExpired,  kCancelled,
                                             kFailed,       kOutcomeUnknown};
  const std::set<std::pair<std::string_view, std::string_view>> want = {
      {kAwaitingUser, kApproved}, {kAwaitingUser, kDenied},    {kAwaitingUser, kRejected},
      {kAwaitingUser, kExpired},  {kAwaitingUser, kCancelled}, {kApproved, kStarting},
      {kApproved, kCancelled},    {kApproved, kFailed},        {kStarting, kConnected},
      {kStarting, kFailed},       {kStarting, kOutcomeUnknown}};
  for (auto from : all)
    for (auto to : all)
      EXPECT_EQ(validTransition(from, to), want.contains({from, to})) << from << " -> " << to;
  for (auto s : all) EXPECT_NE(openState(s), terminalState(s)) << s;
}

}  // namespace
}  // namespace cspstartrequest
