#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "testkit/error_assert.h"

namespace instancelease {
namespace {

const std::string kArtifact =
    std::string("0123456789abcdef") + "0123456789abcdef" + "0123456789abcdef" + "0123456789abcdef";
const std::string kToken =
    std::string("fedcba9876543210") + "fedcba9876543210" + "fedcba9876543210" + "fedcba9876543210";

std::string Testdata(const std::string& name) {
  std::ifstream in(std::string(qs_test::SourceRoot()) + "/companion/cmd/qs-companion/testdata/" +
                   name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Record(std::string_view format, std::string_view artifact, std::string_view token,
                   std::string_view endpoint, std::string_view pid) {
  return "{\"format\":\"" + std::string(format) + "\",\"artifact_set\":\"" + std::string(artifact) +
         "\",\"token\":\"" + std::string(token) + "\",\"endpoint\":\"" + std::string(endpoint) +
         "\",\"pid\":" + std::string(pid) + "}\n";
}

TEST(InstanceRecordTest, EncodesTheKnownAnswer) {
  const canonicalInstanceRecord record{std::string(kInstanceRecordFormat), kArtifact, kToken,
                                       "127.0.0.1:40123", 4242};
  const std::string want = Testdata("instance_record.json");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(*encodeCanonicalInstanceRecord(record), want);
  auto back = parseCanonicalInstanceRecord(want);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->token, kToken);
  EXPECT_EQ(back->pid, 4242);

  canonicalInstanceRecord large = record;
  large.endpoint = std::string(5000, 'x');
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(encodeCanonicalInstanceRecord(large)),
                               ErrInstanceMetadataTooLarge));
}

TEST(InstanceRecordTest, ReaderChecks) {
  const std::string f(kInstanceRecordFormat);
  const std::string valid = Record(f, kArtifact, kToken, "127.0.0.1:5", "1");
  struct Case {
    std::string name;
    std::string bytes;
    const base::Error* err;  // null: valid
  };
  const Case cases[] = {
      {"valid", valid, nullptr},
      {"upper-case names",
       "{\"FORMAT\":\"" + f + "\",\"Artifact_Set\":\"" + kArtifact + "\",\"TOKEN\":\"" + kToken +
           "\",\"Endpoint\":\"127.0.0.1:5\",\"PID\":9}",
       nullptr},
      {"unknown member", "{\"extra\":[1,2]," + valid.substr(1), nullptr},
      {"upper-case token", Record(f, kArtifact, std::string(64, 'F'), "127.0.0.1:5", "1"), nullptr},
      {"IPv6 loopback", Record(f, kArtifact, kToken, "[::1]:5", "1"), nullptr},
      {"31 bytes", std::string("{\"format\":\"x\",\"pid\":1234567890}").substr(0, 31),
       &ErrInstanceMetadataInvalid},
      {"4096 bytes",
       valid.substr(0, valid.size() - 1) + std::string(4096 - valid.size(), ' ') + "\n", nullptr},
      {"4097 bytes",
       valid.substr(0, valid.size() - 1) + std::string(4097 - valid.size(), ' ') + "\n",
       &ErrInstanceMetadataInvalid},
      {"other format",
       Record("quorvel-stack-companion-instance-v2", kArtifact, kToken, "127.0.0.1:5", "1"),
       &ErrInstanceMetadataInvalid},
      {"63-character token", Record(f, kArtifact, kToken.substr(1), "127.0.0.1:5", "1"),
       &ErrInstanceMetadataInvalid},
      {"non-hex token", Record(f, kArtifact, "g" + kToken.substr(1), "127.0.0.1:5", "1"),
       &ErrInstanceMetadataInvalid},
      {"upper-case artifact", Record(f, std::string(64, 'A'), kToken, "127.0.0.1:5", "1"),
       &ErrInstanceMetadataInvalid},
      {"zero artifact", Record(f, std::string(64, '0'), kToken, "127.0.0.1:5", "1"),
       &ErrInstanceMetadataInvalid},
      {"pid 0", Record(f, kArtifact, kToken, "127.0.0.1:5", "0"), &ErrInstanceMetadataInvalid},
      {"pid 1.5", Record(f, kArtifact, kToken, "127.0.0.1:5", "1.5"), &ErrInstanceMetadataInvalid},
      {"pid text", Record(f, kArtifact, kToken, "127.0.0.1:5", "\"1\""),
       &ErrInstanceMetadataInvalid},
      {"not JSON", std::string(40, 'x'), &ErrInstanceMetadataInvalid},
      {"localhost", Record(f, kArtifact, kToken, "localhost:5", "1"), &ErrInstanceEndpointNotLocal},
      {"other host", Record(f, kArtifact, kToken, "10.0.0.1:5", "1"), &ErrInstanceEndpointNotLocal},
      {"no port", Record(f, kArtifact, kToken, "127.0.0.1", "1"), &ErrInstanceEndpointNotLocal},
  };
  for (const Case& c : cases) {
    auto got = parseCanonicalInstanceRecord(c.bytes);
    if (c.err == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(testkit::IsError(got.error(), *c.err)) << c.name;
    }
  }
}

}  // namespace
}  // namespace instancelease
