// Bulk messages as the application server sees them: the records that carry
// large transfers beside the envelopes, in the same secure channel.
//
// The bulk protocol itself (its envelope, its contract per kind, the transfer
// state) belongs to the bulk package; the server only tells a bulk plaintext
// from an envelope, hands inbound messages to a receiver and writes outbound
// ones. It reaches the codec through BulkCodec, which the host supplies.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace cspapplication {

struct BulkMessage {
  std::string Kind;
  std::string TransferID;
  std::string Direction;
  std::uint64_t Offset = 0;
  std::uint64_t TotalSize = 0;
  base::Bytes SHA256;
  base::Bytes Data;
  std::string CancelCode;

  // Wipes the digest and data bytes.
  void Wipe() {
    base::Wipe(SHA256);
    base::Wipe(Data);
    SHA256.clear();
    Data.clear();
  }
};

class BulkCodec {
 public:
  virtual ~BulkCodec() = default;
  // No error when the message keeps the bulk contract of its kind.
  virtual base::Error Validate(const BulkMessage& message) = 0;
  // Validates and encodes; the validation failure otherwise.
  virtual base::Result<base::Bytes> Encode(const BulkMessage& message) = 0;
  // The exact decoding of a plaintext, with its own copies of digest and data.
  virtual base::Result<BulkMessage> Decode(base::ByteView plaintext) = 0;
};

// Takes one inbound bulk message of a channel. The server wipes the message's
// digest and data once this returns, so a receiver copies what it keeps.
class BulkReceiver {
 public:
  virtual ~BulkReceiver() = default;
  virtual base::Error ReceiveBulk(const base::Context& ctx, BulkMessage& message) = 0;
};

}  // namespace cspapplication
