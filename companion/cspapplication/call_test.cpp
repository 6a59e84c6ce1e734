#include "companion/cspapplication/call.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "companion/cspapplication/json.h"
#include "companion/cspapplication/payload.h"
#include "testkit/error_assert.h"

namespace cspapplication {
namespace {

using base::AsBytes;

constexpr std::int64_t kNowMS = 1767225600000;
const base::WallTime kNow = base::WallTime::FromUnixMillis(kNowMS);

// The operation catalogue as the dispatcher would report it.
class CatalogDispatcher : public Dispatcher {
 public:
  std::map<std::string, OperationPolicy, std::less<>> operations{
      {"screen_read", {"read_only", true}},
      {"desktop_click", {"input", true}},
      {"secret_op", {"input", false}},
      {"operation_wait", {"read_only", true}},
      {std::string(kStartOperation), {"read_only", true}},
  };
  base::Error argumentsError;

  base::Result<base::Bytes> Call(const base::Context&, const InternalCall&) override {
    return base::Fail("not used");
  }
  base::Result<base::Bytes> Catalog(const base::Context&, std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<base::Bytes> Discovery(const base::Context&) override {
    return base::Fail("not used");
  }
  std::optional<OperationPolicy> Operation(std::string_view name) override {
    auto it = operations.find(name);
    if (it == operations.end()) return std::nullopt;
    return it->second;
  }
  // An unknown name has no contract, as in the operation registry.
  base::Error ValidateArguments(std::string_view name, std::string_view) override {
    if (!operations.contains(name)) return base::Error::New("agent operation unavailable");
    return argumentsError;
  }
};

BindingSnapshot Snapshot() {
  BindingSnapshot s;
  s.AttachmentID.fill(1);
  s.GrantVersion = 3;
  s.ConsentRecordHash.fill(2);
  s.EffectiveGrantHash.fill(3);
  s.BootGeneration.fill(4);
  s.ChannelSlotID.fill(5);
  s.ChannelGeneration = 6;
  return s;
}

std::string Call(std::string_view operation, std::string_view extra = "",
                 std::string_view arguments = "{}") {
  std::string s = R"({"request_id":"req-1","operation":")" + std::string(operation) +
                  R"(","arguments":)" + std::string(arguments);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

std::string DeadlineMember(std::string_view kind, std::int64_t ms) {
  return R"("deadline":{"kind":")" + std::string(kind) + R"(","unix_ms":)" + std::to_string(ms) +
         "}";
}

const std::string kKey = R"("idempotency_key":"0123456789abcdef")";

TEST(StrictPayload, ReaderThenRecord) {
  CatalogRequest target;
  struct Case {
    std::string payload;
    base::Error want;
  } cases[] = {
      {"", ErrBoundedJSONPayload},
      {R"({"catalog_id":")" + std::string(kMaxJSONBytes - 16, 'c') + "\"}", ErrBoundedJSONPayload},
      {R"({"catalog_id":"a","catalog_id":"b"})", ErrDuplicateJSONName},  // the reader's own error
      {R"({"catalog_id":"a"} {})", ErrTrailingJSON},
      {R"({"catalog_id":"a","extra":true})", cspwire::ErrJSONObjectRequired},
      {R"({"catalog_id":7})", cspwire::ErrJSONObjectRequired},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(testkit::IsError(decodeStrictPayload(c.payload, &target), c.want))
        << c.payload.substr(0, 60);
  EXPECT_TRUE(testkit::IsError(
      decodeStrictPayload(std::string_view("{}"), static_cast<CatalogRequest*>(nullptr)),
      ErrBoundedJSONPayload));

  // What the bounded reader allows, the record decoding does not refuse: three
  // full arrays are over 3000 values, beyond the strict reader's usual budget.
  std::string arguments = "{";
  for (int a = 0; a < 3; ++a) {
    arguments += (a ? ",\"a" : "\"a") + std::to_string(a) + "\":[";
    for (int i = 0; i < 1024; ++i) arguments += i ? ",0" : "0";
    arguments += "]";
  }
  arguments += "}";
  auto parsed = ParseCallRequest(AsBytes(Call("screen_read", "", arguments)));
  EXPECT_TRUE(parsed) << testkit::ErrorOf(parsed);
}

TEST(CallPayloads, Discovery) {
  for (const char* ok : {"{}", " { } ", "{\n}\t"})
    EXPECT_FALSE(ParseDiscoveryRequest(AsBytes(ok))) << ok;
  for (const char* bad : {"[]", "null", R"({"a":1})", "", "{}{}"})
    EXPECT_TRUE(testkit::IsError(ParseDiscoveryRequest(AsBytes(bad)), ErrDiscoveryRequest)) << bad;
}

TEST(CallPayloads, Catalog) {
  auto id = ParseCatalogRequest(AsBytes(R"({"catalog_id":"agent.v1"})"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "agent.v1");
  // Names match ignoring letter case.
  EXPECT_TRUE(ParseCatalogRequest(AsBytes(R"({"Catalog_ID":"x"})")));
  for (std::string bad :
       {std::string(R"({"catalog_id":""})"), R"({"catalog_id":")" + std::string(65, 'c') + "\"}",
        std::string(R"({"catalog_id":"a/b"})"), std::string(R"({"catalog_id":7})"),
        std::string(R"({"catalog_id":"x","other":1})"),
        // Two members reaching one field are refused, not "later wins".
        std::string(R"({"catalog_id":"x","CATALOG_ID":"y"})")}) {
    EXPECT_TRUE(
        testkit::IsError(testkit::ErrorOf(ParseCatalogRequest(AsBytes(bad))), ErrCatalogRequest))
        << bad;
  }
  EXPECT_FALSE(ValidateCatalogID(std::string(64, 'c')));
}

TEST(CallPayloads, ParseCallRequest) {
  auto parsed = ParseCallRequest(AsBytes(Call("screen_read", "", R"( {"b":1, "a":[1.0]} )")));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->CanonicalArguments, R"({"a":[1],"b":1})");
  EXPECT_EQ(parsed->Request.Arguments.Text, R"({"b":1, "a":[1.0]})");
  EXPECT_FALSE(parsed->Request.Deadline);

  struct Case {
    std::string payload;
    base::Error want;
  } cases[] = {
      {Call("screen_read", R"("idempotency_key":"0123456789abcde")"), ErrCallRequestRejected},
      {Call("screen_read", R"("idempotency_key":"0123456789abcdef")"), {}},
      {Call("screen_read", R"("unknown":1)"), ErrCallRequestRejected},
      {Call("screen_read", R"("deadline":{"kind":"accept_by","unix_ms":5,"x":1})"),
       ErrCallRequestRejected},
      {Call("Screen_read"), ErrCallRequestRejected},
      {R"({"operation":"screen_read","arguments":{}})", ErrCallRequestRejected},
      {R"({"request_id":"r","operation":"screen_read"})", ErrCallArgumentsRejected},
      {Call("screen_read", "", "[]"), ErrCallArgumentsRejected},
      {Call("screen_read", "", "null"), ErrCallArgumentsRejected},
      {Call("screen_read", DeadlineMember("accept_by", 0)), ErrCallDeadlineRejected},
      {Call("screen_read", DeadlineMember("accept_by", 9007199254740992)), ErrCallDeadlineRejected},
      {Call("screen_read", DeadlineMember("soon", 5)), ErrCallDeadlineRejected},
      {Call("screen_read", DeadlineMember("accept_by", 9007199254740991)), {}},
      {Call("screen_read", R"("deadline":null)"), {}},
      // An integer no double holds would reach the service changed.
      {Call("screen_read", "", R"({"n":9007199254740993})"), ErrIJSONNumber},
      {Call("screen_read", "", R"({"n":1e400})"), ErrIJSONNumber},
  };
  for (const Case& c : cases) {
    auto result = ParseCallRequest(AsBytes(c.payload));
    if (!c.want) {
      EXPECT_TRUE(result) << testkit::ErrorOf(result) << " " << c.payload;
      continue;
    }
    ASSERT_FALSE(result) << c.payload;
    EXPECT_TRUE(base::Is(result.error(), c.want)) << result.error() << " " << c.payload;
  }
  auto big = ParseCallRequest(AsBytes(Call("screen_read", "", R"({"n":9007199254740993})")));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "call request rejected");
}

struct ValidateCase {
  const char* name;
  std::string operation;
  std::string effect;
  std::string extra;
  base::Error want;
  Deadline deadline{};
  bool explicitDeadline = false;
  bool mutating = false;
  bool expiredStart = false;
};

TEST(CallPayloads, ValidateCall) {
  const std::string key = "," + kKey;
  ValidateCase cases[] = {
      {"read default deadline",
       "screen_read",
       "read_only",
       "",
       {},
       {kDeadlineControllerWaitUntil, kNowMS + 30000}},
      {"read accept_by as sent",
       "screen_read",
       "observation",
       DeadlineMember("accept_by", kNowMS + 300000),
       {},
       {kDeadlineAcceptBy, kNowMS + 300000},
       true},
      {"one ms beyond the window", "screen_read", "read_only",
       DeadlineMember("accept_by", kNowMS + 300001), ErrDeadlineBeyondWindow},
      {"deadline equal to now", "screen_read", "read_only", DeadlineMember("execute_by", kNowMS),
       ErrDeadlineNotCurrent},
      {"mutating without key", "desktop_click", "input", DeadlineMember("execute_by", kNowMS + 1),
       ErrIdempotencyKeyRequired},
      {"mutating",
       "desktop_click",
       "input",
       DeadlineMember("execute_by", kNowMS + 1) + key,
       {},
       {kDeadlineExecuteBy, kNowMS + 1},
       true,
       true},
      {"mutating wrong kind", "desktop_click", "input",
       DeadlineMember("accept_by", kNowMS + 1) + key, ErrDeadlineKindMismatch},
      {"mutating without deadline", "desktop_click", "input", kKey, ErrExplicitDeadlineRequired},
      {"start expired",
       std::string(kStartOperation),
       "read_only",
       DeadlineMember("accept_by", kNowMS - 5) + key,
       {},
       {kDeadlineAcceptBy, kNowMS - 5},
       true,
       true,
       true},
      {"start execute_by", std::string(kStartOperation), "read_only",
       DeadlineMember("execute_by", kNowMS + 5) + key, ErrDeadlineKindMismatch},
      {"start without key", std::string(kStartOperation), "read_only",
       DeadlineMember("execute_by", kNowMS + 5), ErrIdempotencyKeyRequired},
      {"wait without deadline", "operation_wait", "read_only", "", ErrExplicitDeadlineRequired},
      {"wait",
       "operation_wait",
       "read_only",
       DeadlineMember("controller_wait_until", kNowMS + 9),
       {},
       {kDeadlineControllerWaitUntil, kNowMS + 9},
       true},
  };
  for (const ValidateCase& c : cases) {
    std::string extra = c.extra;
    if (!extra.empty() && extra[0] == ',') extra.erase(0, 1);
    auto parsed = ParseCallRequest(AsBytes(Call(c.operation, extra)));
    ASSERT_TRUE(parsed) << parsed.error() << " " << c.name;
    auto valid = ValidateCall(parsed->CanonicalArguments, c.effect, kNow, parsed->Request);
    if (c.want) {
      EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(valid), c.want)) << c.name;
      continue;
    }
    ASSERT_TRUE(valid) << valid.error() << " " << c.name;
    EXPECT_EQ(valid->Deadline, c.deadline) << c.name;
    EXPECT_EQ(valid->ExplicitDeadline, c.explicitDeadline) << c.name;
    EXPECT_EQ(valid->Mutating, c.mutating) << c.name;
    EXPECT_EQ(valid->ExpiredStartRetryOnly, c.expiredStart) << c.name;
  }
  // A request given straight to ValidateCall: any instant, however far out, is
  // measured against the window.
  for (std::uint64_t far :
       {std::uint64_t{9007199254740992}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    CallRequest request;
    request.RequestID = "r";
    request.Operation = "screen_read";
    request.Deadline = WireDeadline{"accept_by", far};
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(ValidateCall("{}", "read_only", kNow, request)),
                                 ErrDeadlineBeyondWindow))
        << far;
  }
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(ValidateCall("{}", "read_only", base::WallTime(), {})),
                       ErrCallValidationContext));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(ValidateCall("", "read_only", kNow, {})),
                               ErrCallValidationContext));
}

TEST(CallBinding, SentinelPerFailure) {
  CatalogDispatcher refusing;
  refusing.argumentsError = base::Error::New("x must be a string");
  BindingSnapshot expired = Snapshot();
  expired.AuthorizationExpiry = kNow;
  BindingSnapshot zeroSlot = Snapshot();
  zeroSlot.ChannelSlotID = {};
  struct Case {
    const char* name;
    std::string payload;
    bool refuseArguments;
    BindingSnapshot snapshot;
    base::Error sentinel;
    base::Error cause;
  } cases[] = {
      {"unparsable", "{", false, Snapshot(), ErrCallRequestInvalid, ErrCallRequestRejected},
      {"contract", Call("screen_read"), true, Snapshot(), ErrCallArgumentsInvalid,
       refusing.argumentsError},
      {"unknown", Call("nope"), false, Snapshot(), ErrCallOperationUnavailable, {}},
      {"not granted", Call("secret_op"), false, Snapshot(), ErrCallOperationUnavailable, {}},
      {"policy", Call("desktop_click"), false, Snapshot(), ErrCallPolicyInvalid,
       ErrIdempotencyKeyRequired},
      {"expired snapshot", Call("screen_read"), false, expired, ErrCallBindingInvalid, {}},
      {"zero slot", Call("screen_read"), false, zeroSlot, ErrCallBindingInvalid, {}},
      // Order: the snapshot before the payload, the lookup before the
      // contract (an unknown or withheld operation has none to check).
      {"zero slot, unparsable", "{", false, zeroSlot, ErrCallBindingInvalid, {}},
      {"unknown, contract", Call("nope"), true, Snapshot(), ErrCallOperationUnavailable, {}},
      {"not granted, contract",
       Call("secret_op"),
       true,
       Snapshot(),
       ErrCallOperationUnavailable,
       {}},
  };
  for (const Case& c : cases) {
    CatalogDispatcher dispatcher;
    if (c.refuseArguments) dispatcher.argumentsError = refusing.argumentsError;
    auto bound = BindCallRequest(AsBytes(c.payload), &dispatcher, kNow, c.snapshot);
    ASSERT_FALSE(bound) << c.name;
    EXPECT_TRUE(base::Is(bound.error(), c.sentinel)) << c.name << ": " << bound.error();
    if (c.cause) {
      EXPECT_TRUE(base::Is(bound.error(), c.cause)) << c.name;
      EXPECT_EQ(bound.error().Message(), c.sentinel.Message() + "\n" + c.cause.Message()) << c.name;
    } else {
      EXPECT_EQ(bound.error().Message(), c.sentinel.Message()) << c.name;
    }
  }
  CatalogDispatcher dispatcher;
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(BindCallRequest(AsBytes(Call("screen_read")), nullptr, kNow, Snapshot())),
      ErrCallBindingInvalid));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(BindCallRequest(AsBytes(Call("screen_read")), &dispatcher,
                                                        base::WallTime(), Snapshot())),
                       ErrCallBindingInvalid));
}

TEST(CallBinding, BoundCall) {
  CatalogDispatcher dispatcher;
  BindingSnapshot snapshot = Snapshot();
  auto a = BindCallRequest(AsBytes(Call("screen_read", "", R"({"b":[1,2],"a":"x"})")), &dispatcher,
                           kNow, snapshot);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->CanonicalArguments, R"({"a":"x","b":[1,2]})");
  EXPECT_EQ(a->AttachmentID, snapshot.AttachmentID);
  EXPECT_EQ(a->ChannelSlotID, snapshot.ChannelSlotID);
  EXPECT_EQ(a->ChannelGeneration, snapshot.ChannelGeneration);
  EXPECT_FALSE(a->Mutating);
  auto digest = CanonicalRequestDigest("screen_read", a->CanonicalArguments, snapshot.AttachmentID,
                                       snapshot.GrantVersion, a->Deadline);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(a->CanonicalRequestDigest, *digest);
  // Member order and spacing do not change the digest.
  auto b =
      BindCallRequest(AsBytes(Call("screen_read", "", R"( { "a" : "x" , "b" : [ 1.0 , 2 ] } )")),
                      &dispatcher, kNow, snapshot);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->CanonicalRequestDigest, b->CanonicalRequestDigest);
}

}  // namespace
}  // namespace cspapplication
