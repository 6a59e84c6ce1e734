// How the protocol host tells what a directly connected controller wants:
// by the first byte of its stream.
//
//   0x31  "link_login_v1"            one whole login intent frame is read and
//                                    replayed to the Login host
//   0xF0  "lan_bootstrap_v1"         the byte is consumed; the bootstrap
//                                    carries a join inside
//   0x01  "link_join_v1" or          one whole join intent frame is read,
//         "link_join_reconcile_v1"   its intent's mode decides, and the frame
//                                    is replayed to the Join host
//
// Anything else is refused. The caller bounds the reads with a deadline, so
// that it holds until every flow's first frame is in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/cspcarrier/conn.h"

namespace cspsessionhosts {

inline constexpr std::string_view kProtocolJoin = "link_join_v1";
inline constexpr std::string_view kProtocolJoinReconcile = "link_join_reconcile_v1";
inline constexpr std::string_view kProtocolLogin = "link_login_v1";
inline constexpr std::string_view kProtocolLANBootstrap = "lan_bootstrap_v1";

inline constexpr unsigned char kProtocolByteJoin = 0x01;
inline constexpr unsigned char kProtocolByteLogin = 0x31;
inline constexpr unsigned char kProtocolByteLANBootstrap = 0xF0;

inline const base::FixedError ErrProtocolConnectionUnavailable{"protocol connection unavailable"};
inline const base::FixedError ErrJoinModeClassification{"Join mode classification rejected"};
inline const base::FixedError ErrProtocolFirstFrame{"protocol first frame rejected"};

struct ClassifiedConnection {
  std::string Protocol;
  // The connection the flow reads from: it replays what classification read,
  // except the bootstrap's 0xF0, which is the given connection itself.
  std::shared_ptr<cspcarrier::Conn> Connection;
};

// Reads the first byte (and for a join or a login the whole first frame). A
// read error comes back unchanged; a join frame whose intent does not decode or names
// another mode is ErrJoinModeClassification; any other first byte
// ErrProtocolFirstFrame.
base::Result<ClassifiedConnection> classifyProtocolConnection(
    std::shared_ptr<cspcarrier::Conn> connection);

}  // namespace cspsessionhosts
