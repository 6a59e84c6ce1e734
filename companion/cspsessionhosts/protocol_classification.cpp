#include "companion/cspsessionhosts/protocol_classification.h"

#include <array>
#include <cstdint>

#include "base/io.h"
#include "companion/cspsessionhosts/prefixed_connection.h"
#include "companion/cspwire/frame.h"
#include "companion/cspwire/join.h"

namespace cspsessionhosts {
namespace {

constexpr std::size_t kJoinIntentFrameLimit = 8192;

std::shared_ptr<cspcarrier::Conn> replaying(std::shared_ptr<cspcarrier::Conn> connection,
                                            base::Bytes prefix) {
  return std::make_shared<prefixedConnection>(std::move(connection), std::move(prefix));
}

// The rest of a join intent frame after its kind byte, read, checked and
// encoded again whole.
base::Result<ClassifiedConnection> classifyJoin(std::shared_ptr<cspcarrier::Conn> connection) {
  std::array<std::uint8_t, 4> header{};
  if (auto read = base::ReadFull(*connection, header); read.err) return base::Fail(read.err);
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length == 0 || length > kJoinIntentFrameLimit) return base::Fail(ErrJoinModeClassification);
  base::Bytes payload(length);
  if (auto read = base::ReadFull(*connection, payload); read.err) return base::Fail(read.err);
  auto intent = cspwire::DecodeJoinIntent(payload);
  if (!intent) return base::Fail(ErrJoinModeClassification);
  std::string protocol;
  if (intent->body.Mode == cspwire::kJoinModeEnroll) {
    protocol = kProtocolJoin;
  } else if (intent->body.Mode == cspwire::kJoinModeReconcilePrepared) {
    protocol = kProtocolJoinReconcile;
  } else {
    return base::Fail(ErrJoinModeClassification);
  }
  auto frame = cspwire::EncodeFrame(cspwire::KindJoinIntent, payload);
  if (!frame) return base::Fail(frame.error());
  return ClassifiedConnection{std::move(protocol),
                              replaying(std::move(connection), std::move(*frame))};
}

// The rest of a login intent frame after its kind byte, read whole and
// replayed from its kind byte as it came. A length no login intent may have
// is not waited on: the header alone is replayed, and the Login host refuses
// it as it would have.
base::Result<ClassifiedConnection> classifyLogin(std::shared_ptr<cspcarrier::Conn> connection) {
  base::Bytes frame(cspwire::kFrameHeaderSize);
  frame[0] = kProtocolByteLogin;
  if (auto read = base::ReadFull(*connection, base::MutableByteView(frame).subspan(1)); read.err)
    return base::Fail(read.err);
  const std::uint32_t length = (std::uint32_t{frame[1]} << 24) | (std::uint32_t{frame[2]} << 16) |
                               (std::uint32_t{frame[3]} << 8) | std::uint32_t{frame[4]};
  if (cspwire::payloadLengthValid(cspwire::KindLoginIntent, length)) {
    frame.resize(cspwire::kFrameHeaderSize + length);
    auto payload = base::MutableByteView(frame).subspan(cspwire::kFrameHeaderSize);
    if (auto read = base::ReadFull(*connection, payload); read.err) return base::Fail(read.err);
  }
  return ClassifiedConnection{std::string(kProtocolLogin),
                              replaying(std::move(connection), std::move(frame))};
}

}  // namespace

base::Result<ClassifiedConnection> classifyProtocolConnection(
    std::shared_ptr<cspcarrier::Conn> connection) {
  if (!connection) return base::Fail(ErrProtocolConnectionUnavailable);
  std::array<std::uint8_t, 1> first{};
  if (auto read = base::ReadFull(*connection, first); read.err) return base::Fail(read.err);
  switch (first[0]) {
    case kProtocolByteLogin:
      return classifyLogin(std::move(connection));
    case kProtocolByteLANBootstrap:
      return ClassifiedConnection{std::string(kProtocolLANBootstrap), std::move(connection)};
    case kProtocolByteJoin:
      return classifyJoin(std::move(connection));
    default:
      return base::Fail(ErrProtocolFirstFrame);
  }
}

}  // namespace cspsessionhosts
