#include "companion/cspbulk/messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/hash.h"
#include "testkit/error_assert.h"

namespace cspbulk {
namespace {

const std::string kID16 = "abcdefghijklmnop";
const std::string kID = "transfer-0001.x:y_z";

base::Bytes Sha(std::string_view text) {
  base::crypto::Digest32 d = base::crypto::Sha256(base::AsBytes(text));
  return base::Bytes(d.begin(), d.end());
}

std::map<std::string, base::Bytes> LoadVectors() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) + "/companion/cspbulk/testdata/messages_kat.txt");
  std::map<std::string, base::Bytes> out;
  std::string name, hex;
  while (in >> name >> hex) out[name] = base::FromHex(hex).value_or(base::Bytes{});
  return out;
}

Message Msg(Kind kind, std::string id, Direction dir) {
  Message m;
  m.Kind = kind;
  m.TransferID = std::move(id);
  m.Direction = dir;
  return m;
}

Message Terminal(Kind kind, Direction dir, std::uint64_t total, base::Bytes sha) {
  Message m = Msg(kind, kID, dir);
  m.TotalSize = total;
  m.SHA256 = std::move(sha);
  return m;
}

Message Cancel(std::string code) {
  Message m = Msg(KindCancel, kID16, DirectionUpload);
  m.CancelCode = std::move(code);
  return m;
}

Message Chunk(std::uint64_t offset, std::size_t size) {
  Message m = Msg(KindChunk, kID, DirectionUpload);
  m.Offset = offset;
  m.Data.assign(size, 0x5a);
  return m;
}

TEST(BulkMessages, EncodingMatchesIndependentKnownAnswers) {
  std::map<std::string, base::Bytes> vectors = LoadVectors();
  base::Bytes chunkData;
  for (int i = 0; i < 300; ++i) chunkData.push_back(static_cast<std::uint8_t>(i % 251));
  Message chunk = Chunk(49152, 0);
  chunk.Data = chunkData;
  Message first = Msg(KindChunk, kID, DirectionDownload);
  first.Data = {'x'};

  const std::map<std::string, Message> cases = {
      {"cancel_worked", Cancel("io_failed")},
      {"open", Terminal(KindOpen, DirectionDownload, MaxTransferSize, Sha("hello"))},
      {"open_empty", Terminal(KindOpen, DirectionUpload, 0, Sha(""))},
      {"chunk", chunk},
      {"chunk_first", first},
      {"finish", Terminal(KindFinish, DirectionDownload, 5, Sha("hello"))},
      {"ack", Terminal(KindAck, DirectionUpload, 5, Sha("hello"))},
      {"ready", Terminal(KindReady, DirectionDownload, 5, Sha("hello"))},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(vectors.contains(name));
    EXPECT_EQ(ASSERT_VALUE(Encode(message)), vectors[name]);
    EXPECT_EQ(ASSERT_VALUE(Decode(vectors[name])), message);
  }
}

TEST(BulkMessages, WorkedCancelEncodingByteForByte) {
  base::Bytes want = {0xA6, 0x01, 0x01, 0x02, 0x6C};
  for (char c : std::string_view("link_bulk_v1")) want.push_back(static_cast<std::uint8_t>(c));
  want.insert(want.end(), {0x03, 0x04, 0x04, 0x70});
  for (char c : kID16) want.push_back(static_cast<std::uint8_t>(c));
  want.insert(want.end(), {0x05, 0x01, 0x0A, 0x69});
  for (char c : std::string_view("io_failed")) want.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(ASSERT_VALUE(Encode(Cancel("io_failed"))), want);
}

TEST(BulkMessages, DecodeRefusals) {
  std::map<std::string, base::Bytes> vectors = LoadVectors();
  base::Bytes trailing = vectors["cancel_worked"];
  trailing.push_back(0x00);
  base::Bytes garbage = {0xff, 0x00};
  struct Case {
    std::string name;
    base::Bytes input;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ErrBoundedMessage},
      {"61441 bytes", base::Bytes(MaxMessageSize + 1, 0xA6), ErrBoundedMessage},
      {"key 6 present with 0", vectors["bad_key6_zero"], ErrMessageEncoding},
      {"trailing byte", trailing, ErrMessageEncoding},
      {"not CBOR", garbage, ErrMessageEncoding},
      {"foreign profile", vectors["bad_profile"], ErrMessageContract},
      {"version 2", vectors["bad_version2"], ErrMessageContract},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_RESULT_ERROR(Decode(c.input), c.want);
  }
}

TEST(BulkMessages, DecodeRefusesCanonicalMessageThatBreaksItsKind) {
  // A chunk carrying a cancel code encodes canonically but breaks the contract.
  Message m = Chunk(0, 4);
  base::Bytes good = ASSERT_VALUE(Encode(m));
  // Replace the kind (3 02) by a cancel (3 04): canonical, wrong fields.
  for (std::size_t i = 0; i + 1 < good.size(); ++i) {
    if (good[i] == 0x03 && good[i + 1] == 0x02) {
      good[i + 1] = 0x04;
      break;
    }
  }
  EXPECT_RESULT_ERROR(Decode(good), ErrMessageContract);
}

TEST(BulkMessages, LargestMessageFitsTheDecodeBound) {
  Message m = Chunk(MaxTransferSize - MaxChunkSize, MaxChunkSize);
  m.TransferID = std::string(MaxTransferIDSize, 'z');
  base::Bytes wire = ASSERT_VALUE(Encode(m));
  EXPECT_LT(wire.size(), MaxMessageSize);
  EXPECT_EQ(ASSERT_VALUE(Decode(wire)), m);
}

TEST(BulkMessages, ValidateIdentityAndBounds) {
  struct Case {
    std::string name;
    Message message;
    base::Error want;
  };
  auto withID = [](std::string id) {
    Message m = Cancel("io_failed");
    m.TransferID = std::move(id);
    return m;
  };
  auto withDirection = [](std::uint64_t d) {
    Message m = Cancel("io_failed");
    m.Direction = static_cast<Direction>(d);
    return m;
  };
  std::vector<Case> cases = {
      {"id 15", withID(std::string(15, 'a')), ErrIdentityOrBounds},
      {"id 16", withID(std::string(16, 'a')), base::Error()},
      {"id 128", withID(std::string(128, 'a')), base::Error()},
      {"id 129", withID(std::string(129, 'a')), ErrIdentityOrBounds},
      {"id blank", withID("abcdefgh ijklmnop"), ErrIdentityOrBounds},
      {"id slash", withID("abcdefgh/ijklmnop"), ErrIdentityOrBounds},
      {"id non-ASCII", withID("abcdefgh\xc3\xa9ijklmnop"), ErrIdentityOrBounds},
      {"id all symbols", withID("AZaz09._:-AZaz09._:-"), base::Error()},
      {"direction 0", withDirection(0), ErrIdentityOrBounds},
      {"direction 3", withDirection(3), ErrIdentityOrBounds},
      {"kind 0", Msg(static_cast<Kind>(0), kID, DirectionUpload), ErrMessageKind},
      {"kind 7", Msg(static_cast<Kind>(7), kID, DirectionUpload), ErrMessageKind},
  };
  // 2^40 + 1 is out of bounds whatever the kind, before its own rules.
  for (std::uint64_t kind = 0; kind <= 7; ++kind) {
    Message m = Terminal(static_cast<Kind>(kind), DirectionUpload, MaxTransferSize + 1, Sha("x"));
    cases.push_back({"total 2^40+1 kind " + std::to_string(kind), m, ErrIdentityOrBounds});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(Validate(c.message), c.want);
  }
}

TEST(BulkMessages, ValidatePerKindFields) {
  struct Case {
    std::string name;
    Message message;
    base::Error want;
  };
  std::vector<Case> cases = {
      {"chunk 49152", Chunk(0, MaxChunkSize), base::Error()},
      {"chunk 49153", Chunk(0, MaxChunkSize + 1), ErrChunkMessage},
      {"chunk empty", Chunk(0, 0), ErrChunkMessage},
      {"chunk ends at 2^40", Chunk(MaxTransferSize - 10, 10), base::Error()},
      {"chunk ends past 2^40", Chunk(MaxTransferSize - 9, 10), ErrChunkMessage},
      {"chunk at huge offset", Chunk(~std::uint64_t{0}, 10), ErrChunkMessage},
  };
  {
    Message m = Chunk(0, 1);
    m.TotalSize = 1;
    cases.push_back({"chunk with total", m, ErrChunkMessage});
    m = Chunk(0, 1);
    m.SHA256 = Sha("x");
    cases.push_back({"chunk with digest", m, ErrChunkMessage});
    m = Chunk(0, 1);
    m.CancelCode = "io_failed";
    cases.push_back({"chunk with code", m, ErrChunkMessage});
  }
  const std::vector<std::pair<Kind, base::Error>> manifestKinds = {{KindOpen, ErrOpenMessage},
                                                                   {KindFinish, ErrTerminalMessage},
                                                                   {KindAck, ErrTerminalMessage},
                                                                   {KindReady, ErrTerminalMessage}};
  for (const auto& [kind, err] : manifestKinds) {
    const std::string k = std::to_string(kind);
    cases.push_back({k + " total 2^40", Terminal(kind, DirectionUpload, MaxTransferSize, Sha("")),
                     base::Error()});
    cases.push_back(
        {k + " empty file", Terminal(kind, DirectionUpload, 0, Sha("")), base::Error()});
    cases.push_back(
        {k + " digest 31", Terminal(kind, DirectionUpload, 1, base::Bytes(31, 1)), err});
    cases.push_back(
        {k + " digest 33", Terminal(kind, DirectionUpload, 1, base::Bytes(33, 1)), err});
    cases.push_back({k + " no digest", Terminal(kind, DirectionUpload, 1, {}), err});
    Message m = Terminal(kind, DirectionUpload, 1, Sha(""));
    m.Offset = 1;
    cases.push_back({k + " offset", m, err});
    m = Terminal(kind, DirectionUpload, 1, Sha(""));
    m.Data = {1};
    cases.push_back({k + " data", m, err});
    m = Terminal(kind, DirectionUpload, 1, Sha(""));
    m.CancelCode = "io_failed";
    cases.push_back({k + " code", m, err});
  }
  for (std::string_view code :
       {CancelIOFailed, CancelSessionClosed, CancelSourceChanged, CancelCallerCancelled,
        CancelIntegrityFailed, CancelDeadlineExceeded})
    cases.push_back({"cancel " + std::string(code), Cancel(std::string(code)), base::Error()});
  cases.push_back({"cancel IO_FAILED", Cancel("IO_FAILED"), ErrCancelMessage});
  cases.push_back({"cancel unknown", Cancel("timeout"), ErrCancelMessage});
  cases.push_back({"cancel empty", Cancel(""), ErrCancelMessage});
  {
    Message m = Cancel("io_failed");
    m.TotalSize = 1;
    cases.push_back({"cancel with total", m, ErrCancelMessage});
    m = Cancel("io_failed");
    m.Offset = 1;
    cases.push_back({"cancel with offset", m, ErrCancelMessage});
    m = Cancel("io_failed");
    m.Data = {1};
    cases.push_back({"cancel with data", m, ErrCancelMessage});
    m = Cancel("io_failed");
    m.SHA256 = Sha("");
    cases.push_back({"cancel with digest", m, ErrCancelMessage});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(Validate(c.message), c.want);
    // Encode answers the same refusal.
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Encode(c.message)), c.want));
  }
}

TEST(BulkManifest, ValidateAndString) {
  Manifest m;
  m.TransferID = "abcdefghijklmnop";
  m.Direction = DirectionDownload;
  m.TotalSize = 5;
  EXPECT_EQ(m.String(), "abcdefghijklmnop 5 bytes");

  struct Case {
    std::string name;
    Manifest manifest;
    std::uint64_t maximum;
    base::Error want;
  };
  Manifest huge = m;
  huge.TotalSize = MaxTransferSize;
  Manifest over = m;
  over.TotalSize = MaxTransferSize + 1;
  Manifest badID = m;
  badID.TransferID = "short";
  Manifest badDirection = m;
  badDirection.Direction = static_cast<Direction>(0);
  const std::vector<Case> cases = {
      {"maximum 0", m, 0, ErrManifestSize},
      {"maximum below total", m, 4, ErrManifestSize},
      {"maximum equal", m, 5, base::Error()},
      {"maximum above 2^40", m, MaxTransferSize + 1, ErrManifestSize},
      {"total 2^40", huge, MaxTransferSize, base::Error()},
      {"total 2^40+1", over, MaxTransferSize, ErrManifestSize},
      {"bad id", badID, 10, ErrIdentityOrBounds},
      {"bad direction", badDirection, 10, ErrIdentityOrBounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(c.manifest.Validate(c.maximum), c.want);
  }
}

}  // namespace
}  // namespace cspbulk
