// A loopback port for a test's server to listen on. Only tests include this
// header.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace testkit {

// A port on 127.0.0.1 that was free a moment ago for both TCP and UDP. It is
// drawn from below the kernel's ephemeral range, so the local ports the kernel
// hands to other tests' outgoing connections and port-0 listeners never take
// it in the moment before the caller binds it; only another test drawing the
// same port could, one chance in thousands. 0 when none was found.
inline int FreeLoopbackPort() {
  int ephemeralLow = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int low = 0, high = 0;
    if (std::fscanf(f, "%d %d", &low, &high) == 2 && low > 0) ephemeralLow = low;
    std::fclose(f);
  }
  constexpr int kLowest = 20000;  // clear of the well-known and registered servers' usual ports
  const bool belowRange = ephemeralLow - kLowest >= 1000;
  std::random_device seed;
  std::minstd_rand draw(seed());
  for (int attempt = 0; attempt < 50; ++attempt) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (belowRange)
      a.sin_port = htons(static_cast<std::uint16_t>(
          std::uniform_int_distribution<int>(kLowest, ephemeralLow - 1)(draw)));
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof a;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(tcp);
      continue;
    }
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool free = ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(udp);
    ::close(tcp);
    if (free) return ntohs(a.sin_port);
  }
  return 0;
}

}  // namespace testkit
