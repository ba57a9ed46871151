// The server cannot start a thread for a connection (its address space is
// held to what it has, so no stack can be mapped): the connection is closed,
// the event log says why, and the server serves again once threads can start.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Process.h"
#include "support/Requests.h"

namespace upload {
namespace {

using namespace testing_support;

// The address space of process pid in bytes (VmSize), 0 when unknown.
rlim_t AddressSpace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

TEST(ThreadStartTest, AConnectionWithoutAThreadIsClosedAndTold) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs the address space this test takes away";
#endif
  TTempDir dir;
  TServerd server(ServerdArgs(dir.Path() / "root"));
  ASSERT_GT(server.Port(), 0);
  // A fresh server has no thread waiting for a connection: the first one
  // needs a new thread, whose stack (256 KiB) no longer fits.
  const rlim_t space = AddressSpace(server.Pid());
  ASSERT_GT(space, 0u);
  server.SetLimit(RLIMIT_AS, space + 64 * 1024);
  {
    TClient client(server.Port());
    client.Send(Ping());
    EXPECT_TRUE(client.ClosedByServer(5000));
  }
  EXPECT_TRUE(server.Process().WaitForErr("connection closed, no thread to serve it"));
  server.SetLimit(RLIMIT_AS, RLIM_INFINITY);
  TClient client(server.Port());
  EXPECT_EQ(client.Expect(Ping()).Header.Command, rpPingAck);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.Process().Err().find("warning: 127.0.0.1: connection closed, no thread to serve "
                                        "it: Resource temporarily unavailable"),
            std::string::npos)
      << server.Process().Err();
}

}  // namespace
}  // namespace upload
