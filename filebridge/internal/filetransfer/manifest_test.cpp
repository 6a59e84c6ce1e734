#include "filebridge/internal/filetransfer/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "testkit/error_assert.h"
#include "testkit/file_service_peer.h"

namespace filetransfer {
namespace {

TEST(RFC3339, KeepsTheOffsetAndTrimsTheFraction) {
  struct Case {
    std::string text;
    std::string formatted;
    std::int64_t unix;
  } cases[] = {
      {"2024-05-01T12:30:00Z", "2024-05-01T12:30:00Z", 1714566600},
      {"2024-05-01T12:30:00.50+02:00", "2024-05-01T12:30:00.5+02:00", 1714559400},
      {"2024-05-01T12:30:00.123456789-07:30", "2024-05-01T12:30:00.123456789-07:30", 1714593600},
      {"2024-05-01T12:30:00.000+00:00", "2024-05-01T12:30:00Z", 1714566600},
      {"2024-05-01T12:30:00-00:00", "2024-05-01T12:30:00Z", 1714566600},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800},
      {"2024-02-29T23:59:59.000000001Z", "2024-02-29T23:59:59.000000001Z", 1709251199},
  };
  for (const Case& c : cases) {
    Time t = ASSERT_VALUE(ParseRFC3339(c.text));
    EXPECT_EQ(FormatRFC3339(t), c.formatted) << c.text;
    EXPECT_EQ(t.UnixSeconds(), c.unix) << c.text;
  }
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  for (const char* bad :
       {"2024-05-01 12:30:00Z", "2024-05-01T12:30:00", "2023-02-29T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z", "2024-05-01T12:30:60Z",
        "2024-05-01T12:30:00.Z", "2024-05-01T12:30:00.1234567890Z", "2024-05-01T12:30:00+2:00",
        "2024-05-01T12:30:00+24:00", "24-05-01T12:30:00Z", "2024-05-01t12:30:00Z",
        "2024-05-01T12:30:00Zjunk", ""})
    EXPECT_RESULT_ERROR(ParseRFC3339(bad), ErrInvalidTime) << bad;
}

// The manifest as the file service sends it, and the fingerprint of the
// service's own python3 encoder (testkit/testdata/file_service_peer.py).
constexpr const char* kEntries = R"([
  {"path": ".", "directory": true, "size": 0,
   "metadata": {"created": "2024-05-01T12:30:00.50+02:00", "modified": "2024-05-01T10:30:00.123456789Z",
                "mode": 493}},
  {"path": "a <b> & c\u2028d\u2029.txt", "directory": false, "size": 1234567890123,
   "metadata": {"created": "2024-05-01T12:30:00.000+00:00", "accessed": "2001-02-03T04:05:06-07:00",
                "modified": "2024-05-01T12:30:00Z", "mode": 420, "hidden": true, "readOnly": true}},
  {"Path": "caps/\"quoted\"\\\t\u0001\u00e9", "DIRECTORY": false, "Size": 5,
   "Metadata": {"Hidden": false, "readonly": true, "MODE": 4294967295}},
  {"path": "plain", "size": 0}
])";

TEST(Manifest, FingerprintEqualsTheServicesEncoder) {
  TESTKIT_REQUIRE_PYTHON3();
  testkit::FileBridgeTempDir dir;
  const std::string path = dir.path() + "/entries.json";
  std::ofstream(path) << kEntries;
  auto lines = testkit::RunPythonLines(
      std::string(QS_SOURCE_ROOT) + "/testkit/testdata/file_service_peer.py fingerprint " + path);
  ASSERT_EQ(lines["exit"], "0");
  ASSERT_EQ(lines.size(), 2u);
  const std::string want = lines.begin()->first;

  base::ClassicValue list = ASSERT_VALUE(base::ReadClassicJSON(kEntries));
  std::vector<ManifestEntry> entries;
  for (const base::ClassicValue& v : *list.AsArray())
    entries.push_back(ASSERT_VALUE(DecodeManifestEntry(v)));
  EXPECT_EQ(entries[2].Path, "caps/\"quoted\"\\\t\x01\xc3\xa9");
  EXPECT_TRUE(entries[2].Meta.ReadOnly);
  EXPECT_FALSE(entries[3].Meta.Created.Set);
  EXPECT_EQ(ASSERT_VALUE(manifestFingerprint(entries)), want);
  EXPECT_TRUE(
      ASSERT_VALUE(EncodeManifest(entries))
          .starts_with(
              R"([{"path":".","directory":true,"size":0,"metadata":{"created":"2024-05-01T12:30:00.5+02:00",)"
              R"("accessed":"0001-01-01T00:00:00Z","modified":"2024-05-01T10:30:00.123456789Z","mode":493}},)"
              R"({"path":"a \u003cb\u003e \u0026 c\u2028d\u2029.txt",)"));
}

TEST(Manifest, EntriesOfTheWrongShapeAreRefused) {
  for (const char* bad :
       {R"({"path": 1})", R"({"size": 1.5})", R"({"size": "1"})", R"({"metadata": {"mode": -1}})",
        R"({"metadata": {"mode": 4294967296}})", R"({"metadata": {"created": "yesterday"}})",
        R"({"directory": "yes"})", "[]"}) {
    auto value = ASSERT_VALUE(base::ReadClassicJSON(bad));
    EXPECT_FALSE(DecodeManifestEntry(value)) << bad;
  }
  auto nulls = ASSERT_VALUE(base::ReadClassicJSON(R"({"path": null, "metadata": null})"));
  EXPECT_EQ(ASSERT_VALUE(DecodeManifestEntry(nulls)), ManifestEntry{});
}

}  // namespace
}  // namespace filetransfer
