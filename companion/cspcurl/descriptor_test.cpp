#include "companion/cspcurl/descriptor.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "cmake/test_source_root.h"
#include "companion/cspcurl/curl_testing.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"

namespace cspcurl {
namespace {

using testing::FixedDescriptor;
using testing::ServingBinding;

std::vector<std::string> Names(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("cap" + std::to_string(1000 + i));
  return out;
}

TEST(CanonicalCapabilities, SortsWithoutTouchingTheCallersList) {
  const std::vector<std::string> given{"companion.exec", "companion.desktop.read"};
  auto c = canonicalCapabilities(given);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, (std::vector<std::string>{"companion.desktop.read", "companion.exec"}));
  EXPECT_EQ(given[0], "companion.exec");
  EXPECT_FALSE(isCanonical(given));
  EXPECT_TRUE(isCanonical(*c));
}

TEST(CanonicalCapabilities, Bounds) {
  const std::string longest = "a" + std::string(63, 'b');
  struct Case {
    std::vector<std::string> list;
    bool ok;
  } cases[] = {
      {{}, false},
      {Names(64), true},
      {Names(65), false},
      {{"companion.exec", "companion.exec"}, false},
      {{longest}, true},
      {{longest + "b"}, false},
      {{"Companion"}, false},
      {{"1companion"}, false},
      {{"companion/exec"}, false},
      {{"a.b_c-d9"}, true},
      {{"_a"}, false},
      {{""}, false},
  };
  for (const auto& c : cases) {
    auto got = canonicalCapabilities(c.list);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << (c.list.empty() ? "(empty)" : c.list[0]);
    if (!c.ok) {
      EXPECT_RESULT_ERROR(got, ErrCapabilitiesRejected);
    }
  }
}

TEST(CapabilityContainment, MergePass) {
  const std::vector<std::string> outer{"a", "c", "e"};
  EXPECT_TRUE(containsAll(outer, {"a", "e"}));
  EXPECT_TRUE(containsAll(outer, {}));
  EXPECT_FALSE(containsAll(outer, {"b"}));
  EXPECT_FALSE(containsAll(outer, {"e", "f"}));
}

TEST(ValidateBinding, IdentifiersPinAndBoot) {
  struct Case {
    const char* name;
    void (*change)(Binding&);
    bool ok;
  } cases[] = {
      {"as given", [](Binding&) {}, true},
      {"endpoint of 128", [](Binding& b) { b.EndpointID = "a" + std::string(127, '9'); }, true},
      {"endpoint of 129", [](Binding& b) { b.EndpointID = "a" + std::string(128, '9'); }, false},
      {"empty endpoint", [](Binding& b) { b.EndpointID = ""; }, false},
      {"leading underscore", [](Binding& b) { b.EndpointID = "_a"; }, false},
      {"slash", [](Binding& b) { b.Audience = "a/b"; }, false},
      {"letters digits - :", [](Binding& b) { b.Route = "r0-a:b"; }, true},
      {"pin of 15", [](Binding& b) { b.SPKIPin = std::string(15, 'p'); }, false},
      {"pin of 16", [](Binding& b) { b.SPKIPin = std::string(16, 'p'); }, true},
      {"pin of 128", [](Binding& b) { b.SPKIPin = std::string(128, '/'); }, true},
      {"pin of 129", [](Binding& b) { b.SPKIPin = std::string(129, 'p'); }, false},
      {"zero boot", [](Binding& b) { b.BootGeneration = {}; }, false},
  };
  for (const auto& c : cases) {
    Binding b = ServingBinding();
    c.change(b);
    base::Error err = validateBinding(b);
    if (c.ok)
      EXPECT_FALSE(err) << c.name << ": " << err;
    else
      EXPECT_ERROR(err, ErrBindingRejected) << c.name;
  }
}

TEST(BindingFromRecord, BootMustBeSixteenBytes) {
  BindingRecord r = ToBindingRecord(ServingBinding());
  auto back = bindingFromRecord(r);
  EXPECT_FALSE(back.Err) << back.Err;
  EXPECT_EQ(back.Binding, ServingBinding());
  r.BootGeneration.push_back(1);
  EXPECT_ERROR(bindingFromRecord(r).Err, ErrBindingRejected);
}

TEST(DescriptorDigest, KnownAnswer) {
  testkit::KnownAnswers answers(std::string(qs_test::SourceRoot()) +
                                "/companion/cspcurl/testdata/known_answers.txt");
  auto digest = descriptorDigest(FixedDescriptor());
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(base::Bytes(digest->begin(), digest->end()), answers.Bytes("descriptor_digest"));
}

TEST(DescriptorJSON, MemberNames) {
  testkit::KnownAnswers answers(std::string(qs_test::SourceRoot()) +
                                "/companion/cspcurl/testdata/known_answers.txt");
  const base::Bytes bytes = answers.Bytes("descriptor_json");
  const std::string text(bytes.begin(), bytes.end());
  ASSERT_FALSE(text.empty());
  Descriptor d;
  ASSERT_FALSE(cspwire::DecodeJSONObject(text, 16384, d));
  EXPECT_EQ(d, FixedDescriptor());
}

TEST(DescriptorDigest, CoversEveryFieldButTheSecret) {
  const auto base = *descriptorDigest(FixedDescriptor());
  Descriptor secret = FixedDescriptor();
  secret.Secret = base::EncodeBase64url(testing::Seq(0x99, 32));
  EXPECT_EQ(*descriptorDigest(secret), base);
  struct Case {
    const char* name;
    void (*change)(Descriptor&);
  } cases[] = {
      {"redeem by", [](Descriptor& d) { d.RedeemByMS += 1; }},
      {"route", [](Descriptor& d) { d.Route = "relay"; }},
      {"capability", [](Descriptor& d) { d.RequestedCapabilities[1] = "companion.files"; }},
      {"capability order",
       [](Descriptor& d) { std::swap(d.CapabilityCeiling[0], d.CapabilityCeiling[1]); }},
  };
  for (const auto& c : cases) {
    Descriptor d = FixedDescriptor();
    c.change(d);
    EXPECT_NE(*descriptorDigest(d), base) << c.name;
  }
}

TEST(Decode, Base64urlStrictness) {
  const auto bytes32 = testing::Seq(0xF0, 32);  // ends in bytes that need "-" and "_"
  const std::string text = base::EncodeBase64url(bytes32);
  ASSERT_EQ(text.size(), 43u);
  auto ok = decode32(text);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(base::Bytes(ok->begin(), ok->end()), bytes32);
  std::string plus = text, slash = text;
  for (auto& c : plus)
    if (c == '-') c = '+';
  for (auto& c : slash)
    if (c == '_') c = '/';
  ASSERT_NE(plus, text);
  ASSERT_NE(slash, text);
  for (const std::string& bad :
       {text + "=", base::EncodeBase64url(testing::Seq(1, 31)),
        base::EncodeBase64url(testing::Seq(1, 33)), plus, slash, std::string()})
    EXPECT_RESULT_ERROR(decode32(bad), ErrSecretRejected) << bad;

  const auto boot = testing::Boot(0x10);
  auto b = decode16(base::EncodeBase64url(boot));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, boot);
  EXPECT_RESULT_ERROR(decode16(base::EncodeBase64url(testing::Seq(1, 32))),
                      ErrBootGenerationRejected);
  EXPECT_RESULT_ERROR(decode16(base::EncodeBase64url(boot) + "="), ErrBootGenerationRejected);
}

TEST(DescriptorAttachmentID, RefusesAllZero) {
  Descriptor d = FixedDescriptor();
  auto id = DescriptorAttachmentID(d);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(base::Bytes(id->begin(), id->end()), testing::Seq(1, 32));
  d.AttachmentID = base::EncodeBase64url(base::Bytes(32, 0));
  EXPECT_TRUE(decode32(d.AttachmentID));
  EXPECT_RESULT_ERROR(DescriptorAttachmentID(d), ErrAttachmentIDRejected);
  d.AttachmentID = "not base64url!";
  EXPECT_RESULT_ERROR(DescriptorAttachmentID(d), ErrAttachmentIDRejected);
}

TEST(Descriptor, PrintsWithoutItsSecret) {
  const Descriptor d = FixedDescriptor();
  const std::string printed = ::testing::PrintToString(d);
  EXPECT_EQ(printed.find(d.Secret), std::string::npos) << printed;
  EXPECT_NE(printed.find("[redacted]"), std::string::npos);
  Descriptor wiped = d;
  wiped.WipeSecret();
  EXPECT_TRUE(wiped.Secret.empty());
}

TEST(Instants, MillisecondsTruncate) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(unixMS(Instant(nanoseconds(1999999))), 1u);
  EXPECT_FALSE(validTime(Instant(nanoseconds(999999))));
  EXPECT_FALSE(validTime(Instant(nanoseconds(-5000000))));
  EXPECT_TRUE(validTime(Instant(nanoseconds(1000000))));
}

}  // namespace
}  // namespace cspcurl
