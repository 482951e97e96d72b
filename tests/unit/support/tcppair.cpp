/*
 * Builds TCP connections within one process over 127.0.0.1. A listener records the address it was
 * really given, clients connect to that address, and a pair is made by accepting one such client.
 * Failed socket steps are recorded as test failures without stopping the caller.
 */
#include "support/tcppair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace qm::test {

LoopbackListener loopbackListener(int backlog) {
  LoopbackListener listener{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_in& addr = listener.address;
  // The port stays 0, so bind picks a free one; getsockname below writes it back for port() and
  // connectTo.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener.fd.get(), backlog), 0);
  EXPECT_EQ(::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return listener;
}

UniqueFd connectTo(const LoopbackListener& to) {
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address), 0);
  return client;
}

std::pair<UniqueFd, UniqueFd> loopbackPair(std::chrono::seconds bound) {
  const LoopbackListener listener = loopbackListener(1);
  UniqueFd peer = connectTo(listener);
  // The kernel completes the connect through the backlog, so one thread can connect first and
  // accept afterwards.
  UniqueFd ours(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  EXPECT_TRUE(ours.valid());
  // A bound of zero would mean no time-out at all.
  const timeval limit{bound.count(), 0};
  ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int on = 1;
  ::setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The listener closes on return; the accepted connection does not depend on it.
  return {std::move(ours), std::move(peer)};
}

}  // namespace qm::test
