// Backend name look-ups against this machine's own hosts file: the system resolver's addresses in
// its order, no thread started. The slow-server cases run end to end (test_engine_lookups.py).
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/eventloop.h"
#include "tunnel/upstream/resolver.h"

namespace qm {
namespace {

// Addresses as their bytes, to compare.
using Endpoints = std::vector<std::string>;

std::string bytesOf(const void* address, size_t size) { return std::string(static_cast<const char*>(address), size); }

struct Found {
  bool ended = false;
  Endpoints endpoints;
  std::string error;
};

event::Task<void> lookUpOne(const std::string& name, uint16_t port, Found& found) {
  auto result = co_await lookupHost(name, port);
  found.ended = true;
  for (const SocketAddress& address : result.value) found.endpoints.push_back(bytesOf(&address.storage, address.size));
  found.error = result.error.text();
}

// Runs the look-ups of every name at once on one loop, as a worker would.
std::vector<Found> lookUp(const std::vector<std::string>& names, uint16_t port) {
  const std::unique_ptr<event::Loop> loop = test::epollLoop();
  std::vector<Found> found(names.size());
  for (size_t i = 0; i < names.size(); ++i) event::spawn(*loop, lookUpOne(names[i], port, found[i]));
  EXPECT_FALSE(loop->runFor(std::chrono::seconds(30)));
  return found;
}

Endpoints systemLookup(const std::string& name, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  Endpoints endpoints;
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return endpoints;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) endpoints.push_back(bytesOf(entry->ai_addr, entry->ai_addrlen));
  ::freeaddrinfo(list);
  return endpoints;
}

size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(Resolver, HostsFileNamesGiveTheSystemResolversAddresses) {
  const auto found = lookUp({"localhost", "LocalHost"}, 8443);
  const auto expected = systemLookup("localhost", 8443);
  ASSERT_FALSE(expected.empty());
  for (const Found& one : found) {
    ASSERT_TRUE(one.ended);
    EXPECT_EQ(one.error, "");
    EXPECT_EQ(one.endpoints, expected);
  }
}

TEST(Resolver, StartsNoThread) {
  // The daemon forks its workers and must have no thread then; a worker has none either.
  const size_t before = threadCount();
  const auto found = lookUp({"localhost", "localhost", "localhost"}, 80);
  for (const Found& one : found) EXPECT_EQ(one.error, "");
  EXPECT_EQ(threadCount(), before);
}

TEST(Resolver, NamesThatCannotBeLookedUpFailWithTheName) {
  const auto found = lookUp({"bad..name"}, 80);
  ASSERT_TRUE(found[0].ended);
  EXPECT_TRUE(found[0].endpoints.empty());
  EXPECT_EQ(found[0].error, "lookup bad..name: Host not found (authoritative)");
}

}  // namespace
}  // namespace qm
