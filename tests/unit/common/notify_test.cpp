// Notifications to a service manager: the socket names it takes and refuses, and what arrives.
#include "common/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "common/fd.h"
#include "support/scratch.h"

namespace qm {
namespace {

// A bound datagram socket for `name` as NOTIFY_SOCKET gives it, reading without waiting.
UniqueFd bindNotifySocket(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  const bool abstract = name.front() == '@';
  if (abstract) address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return {};
  return fd;
}

std::string received(const UniqueFd& fd) {
  char buf[256];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  return n < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(n));
}

TEST(NotifyServiceManager, EachMessageIsOneDatagramToAPathOrAnAbstractName) {
  test::ScratchDir scratch;
  const std::string names[] = {scratch / "notify", "@quillmoor-unit-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const UniqueFd listening = bindNotifySocket(name);
    ASSERT_TRUE(listening.valid());
    EXPECT_FALSE(notifyServiceManager(name, "READY=1"));
    EXPECT_FALSE(notifyServiceManager(name, "STOPPING=1"));
    EXPECT_EQ(received(listening), "READY=1");
    EXPECT_EQ(received(listening), "STOPPING=1");
    EXPECT_EQ(received(listening), "(nothing)");
  }
}

TEST(NotifyServiceManager, NoSocketSendsNothingAndBadNamesAreErrors) {
  EXPECT_FALSE(notifyServiceManager("", "READY=1"));
  const std::string longest(sizeof(sockaddr_un{}.sun_path), 'x');
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"relative/notify", "notify socket relative/notify: neither an absolute path nor @name"},
      {"/" + longest.substr(1), "notify socket /" + longest.substr(1) + ": name too long"},
      {"/no/such/notify/socket", "send to notify socket /no/such/notify/socket: No such file or directory"},
  };
  for (const auto& c : cases) {
    const Error err = notifyServiceManager(c.name, "READY=1");
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(err.text(), c.error);
  }
  // An abstract name has no NUL at its end, so it may fill the whole field.
  EXPECT_NE(notifyServiceManager("@" + longest.substr(1), "READY=1").text().find("Connection refused"),
            std::string::npos);
}

}  // namespace
}  // namespace qm
