// The commands that carry relay credentials leave no copy of the password in
// freed memory once the caller has wiped them.
#include <gtest/gtest.h>

#include "companion/cspmediaworker/target_internal.h"
#include "testkit/freedmemory/freed_memory.h"

namespace cspmediaworker {
namespace {

constexpr std::string_view kPassword = "RelayPasswordMarker-0123456789abcdef";

icehandoff::Participant WithPassword() {
  icehandoff::Participant p;
  p.Mode = "relay-udp";
  const std::string credentials =
      R"({"node_id":"turn-1.eu","urls":["turn:127.0.0.1:3478?transport=udp"],)"
      R"("username":"1767226200:grant","password":")" +
      std::string(kPassword) +
      R"(","expires_at_seconds":1767226200,"renew_after_seconds":1767226000})";
  p.Credentials = base::SecretBytes(base::AsBytes(credentials));
  p.Time = {1767225610000000000, 5000000000, 600000000000};
  return p;
}

TEST(EncodeTest, CredentialsLeaveNothingInFreedMemory) {
  icehandoff::Participant p = WithPassword();
  cspapplication::MediaSignalRequest r;
  r.Action = "start";
  r.StreamID = "00112233445566778899aabbccddeeff";
  r.Kind = "files";
  r.SDP = "v=0 offer " + std::string(2000, 'o');
  r.Codec = "vp8";
  r.Capture = "native-dxgi";
  r.FPS = 30;
  r.BitrateMbps = 8;
  r.MediaNode = "turn-1.eu";
  r.ICE = "relay-udp";
  const std::optional<cspapplication::MediaFileRoots> roots =
      cspapplication::MediaFileRoots{"/srv/source", "/srv/receive", false, true, {}, {"/run/qs"}};

  testkit::FreedMemoryWatch watch(base::AsBytes(kPassword));
  EXPECT_EQ(credentialsNode(p.Credentials.view()), "turn-1.eu");
  std::string start = encodeStartCommand(r, &p, roots);
  EXPECT_NE(start.find(kPassword), std::string::npos);
  wipe(start);
  std::string ice = encodeIceCommand(p);
  EXPECT_NE(ice.find(kPassword), std::string::npos);
  wipe(ice);
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

}  // namespace
}  // namespace cspmediaworker
