// A loopback port that was free a moment ago, outside the range the kernel hands out to outgoing
// connections: a client redialling a stopped test server could otherwise be given the server's
// own port, connect to itself and keep the port taken. Nothing listens on it until a test
// starts something there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

inline int free_loopback_port() {
  int low = 32768;
  int high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  std::vector<std::pair<int, int>> ranges;
  // 20000-31999 belong to scripts/run-cluster, which keeps its ports bound while it runs.
  const int below = std::min(low - 1, 19999);
  if (below - 10000 > 1000) ranges.emplace_back(10000, below);
  if (65535 - (high + 1) > 1000) ranges.emplace_back(high + 1, 65535);
  if (ranges.empty()) ranges.emplace_back(0, 0);  // no room outside it: let the kernel choose
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto [first, last] = ranges[rng() % ranges.size()];
    const int port = first == 0 ? 0 : std::uniform_int_distribution<int>(first, last)(rng);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      close(fd);
      return ntohs(a.sin_port);
    }
    close(fd);
  }
  return 0;
}
