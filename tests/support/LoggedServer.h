// An upload server in this process with its logs: the event log and the
// transfer log in files of a temporary folder, and an upload hook when a test
// asks for one. Used by one test thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "support/ServerFixture.h"
#include "upload/base/EventLog.h"
#include "upload/report/HookRunner.h"
#include "upload/report/TransferLog.h"
#include "upload/report/UploadReport.h"

namespace testing_support {

class TLoggedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot = FreshRoot(FDir.Path());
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
  // How long an event is waited for: a hook that is killed 5 s after its
  // SIGTERM on a machine with every core busy can take longer than 10 s.
  static constexpr std::chrono::seconds kEventWait{30};

  // The lines of path once it has at least count of them, waiting up to kEventWait.
  static std::vector<std::string> WaitForLines(const fs::path& path, std::size_t count) {
    std::vector<std::string> lines;
    WaitUntil(
        [&] {
          lines = Lines(path);
          return lines.size() >= count;
        },
        kEventWait);
    return lines;
  }
  // An event line that holds text, waiting up to kEventWait; empty when none.
  std::string WaitForEvent(std::string_view text) const {
    std::string found;
    WaitUntil(
        [&] {
          for (const auto& line : Lines(EventPath()))
            if (line.find(text) != std::string::npos) found = line;
          return !found.empty();
        },
        kEventWait);
    return found;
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

}  // namespace testing_support
