// An upload server in this process with its logs: the event log and the
// transfer log in files of a temporary folder, and an upload hook when a test
// asks for one. Used by one test thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "TestSupport.h"
#include "upload/EventLog.h"
#include "upload/HookRunner.h"
#include "upload/TransferLog.h"
#include "upload/UploadReport.h"

namespace testing_support {

class TLoggedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot.Path = FDir.Path() / "root";
    FRoot.CodePage = upload::TCodePage::Gbk;
    fs::create_directories(FRoot.Path);
    FEventFd = open(EventPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Every line written: these tests look for each event.
    FEvents = std::make_unique<upload::TEventLog>(FEventFd, upload::TLogLevel::Debug,
                                                  upload::TLogStyle::Words, FFloodWindow);
    FTransfers = std::make_unique<upload::TTransferLog>(TransferPath().string(), *FEvents);
  }
  void TearDown() override {
    FServer.SetActive(false);
    FHooks.reset();
    FReport.reset();
    FTransfers.reset();
    FEvents.reset();
    close(FEventFd);
  }

  // Starts the listener, with hook as the upload hook when it is not empty.
  void Start(std::vector<std::string> hook = {}, int jobs = 2,
             std::chrono::seconds timeout = std::chrono::seconds(300)) {
    if (!hook.empty())
      FHooks = std::make_unique<upload::THookRunner>(std::move(hook), jobs, timeout, *FEvents);
    FReport = std::make_unique<upload::TUploadReport>(*FEvents, FTransfers.get(), FHooks.get());
    upload::BindUploadHooks(FServer, FRoot, FReport.get());
    FServer.SetDefaultPort(0);
    FServer.SetActive(true);
  }

  int Port() const { return FServer.BoundPort(); }
  fs::path Root() const { return FRoot.Path; }
  fs::path EventPath() const { return FDir.Path() / "events.log"; }
  fs::path TransferPath() const { return FDir.Path() / "xferlog"; }

  static std::vector<std::string> Lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The lines of path once it has at least count of them, waiting up to 10 s.
  static std::vector<std::string> WaitForLines(const fs::path& path, std::size_t count) {
    auto lines = Lines(path);
    for (int i = 0; i < 1000 && lines.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = Lines(path);
    }
    return lines;
  }
  // The first event line that holds text, waiting up to 10 s; empty when none.
  std::string WaitForEvent(std::string_view text) const {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& line : Lines(EventPath()))
        if (line.find(text) != std::string::npos) return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  // Every line written, unless a test sets another window before SetUp: most
  // tests look for each event.
  std::chrono::milliseconds FFloodWindow{0};
  TTempDir FDir;
  upload::TUploadRoot FRoot;
  int FEventFd = -1;
  std::unique_ptr<upload::TEventLog> FEvents;
  std::unique_ptr<upload::TTransferLog> FTransfers;
  std::unique_ptr<upload::THookRunner> FHooks;
  std::unique_ptr<upload::TUploadReport> FReport;
  upload::TTcpServer FServer;  // last: its threads use the parts above
};

// Uploads data as name in chunks of chunkSize from the offset the server
// names, and ends the upload. Returns the rpFileReady reply.
inline TReply UploadOver(TClient& client, std::string_view name, const std::string& data,
                         std::size_t chunkSize = 65536, bool restart = false, bool keep = false,
                         bool compressed = false) {
  auto ready = client.Ask(
      BeginFile(name, static_cast<std::uint32_t>(data.size()), restart, keep, compressed));
  EXPECT_TRUE(ready.has_value());
  if (!ready) return {};
  std::size_t offset = ready->Header.Param1;
  const auto chunks = static_cast<std::uint32_t>(
      (data.size() - std::min(offset, data.size()) + chunkSize - 1) / chunkSize);
  for (std::uint32_t n = 1; offset < data.size(); ++n) {
    const std::size_t size = std::min(chunkSize, data.size() - offset);
    if (!client.Ask(Chunk(n, chunks, data.substr(offset, size)))) return *ready;
    offset += size;
  }
  client.Send(EndFile());
  EXPECT_TRUE(client.ClosedByServer());
  return *ready;
}

}  // namespace testing_support
