// TServerFixture: an upload server in the test's process, on a free loopback
// port, over a fresh upload root, for the core's suites that talk to it over
// real sockets, and UploadOver, a whole upload that expects every reply. Used
// by the test's thread; the server's own threads serve it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Requests.h"
#include "support/UploadLoop.h"
#include "support/UploadRoots.h"
#include "support/Wait.h"
#include "upload/server/ConnectionHooks.h"
#include "upload/server/TcpServer.h"

namespace testing_support {

// Uploads data as name in chunks of chunkSize from the offset the server
// names, and ends the upload, expecting every reply the protocol promises.
// Returns the rpFileReady reply.
inline TReply UploadOver(TClient& client, std::string_view name, const std::string& data,
                         std::size_t chunkSize = 65536, bool restart = false, bool keep = false,
                         bool compressed = false) {
  const TUploadRun run = Upload(client, name, data,
                                {.Restart = restart,
                                 .Keep = keep,
                                 .Compressed = compressed,
                                 .ChunkSize = chunkSize,
                                 .ReplyWaitMs = 3000});
  EXPECT_TRUE(run.Completed) << run.Failure;
  return run.ReadyReply.value_or(TReply{});
}

class TServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot = FreshRoot(FDir.Path());
    upload::BindUploadHooks(FServer, FRoot);
    FServer.SetDefaultPort(0);
    FServer.SetActive(true);
  }
  void TearDown() override { FServer.SetActive(false); }

  int Port() const { return FServer.BoundPort(); }
  fs::path Root() const { return FRoot.Path; }

  TReply Upload(TClient& client, std::string_view name, const std::string& data,
                std::size_t chunkSize = 65536, bool restart = false, bool keep = false,
                bool compressed = false) {
    return UploadOver(client, name, data, chunkSize, restart, keep, compressed);
  }

  TTempDir FDir;
  upload::TUploadRoot FRoot;
  upload::TTcpServer FServer;
};

}  // namespace testing_support
