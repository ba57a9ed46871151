#include "upload/ConnectionHooks.h"

#include <exception>

#include "upload/SocketProcess.h"

namespace upload {

void OpenProcessor(TConnectionThread& AThread, const TUploadRoot& root,
                   const TUploadReport* report) {
  const TGuardSettings* guards = AThread.Guards();
  AThread.Data.Set(std::make_unique<TSocketProcesser>(AThread.Connection(), root, report,
                                                      guards ? guards->Disk : TDiskLimits{}));
}

void RunProcessorStep(TConnectionThread& AThread) {
  auto* processor = AThread.Data.Get<TSocketProcesser>();
  if (!processor) return;
  try {
    processor->RecvData();
  } catch (const std::exception& error) {
    // A refused name, a full disk, damaged compressed data, a file held
    // elsewhere, a failed replace, bad input: this connection ends, and the
    // upload under way ends incomplete with the reason.
    processor->EndConnection(error.what());
    AThread.Connection().Disconnect();
  }
}

void CloseProcessor(TConnectionThread& AThread) {
  if (auto* processor = AThread.Data.Get<TSocketProcesser>()) processor->ConnectionClosed();
  AThread.Data.Reset();
}

void BindUploadHooks(TTcpServer& server, const TUploadRoot& root, const TUploadReport* report) {
  server.OnConnect = [&root, report](TConnectionThread& thread) {
    OpenProcessor(thread, root, report);
  };
  server.OnExecute = RunProcessorStep;
  server.OnDisconnect = CloseProcessor;
}

}  // namespace upload
