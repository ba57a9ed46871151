#include "upload/ConnectionHooks.h"

#include "upload/SocketProcess.h"

namespace upload {

void OpenProcessor(TConnectionThread& AThread, const TUploadRoot& root) {
  AThread.Data.Set(std::make_unique<TSocketProcesser>(AThread.Connection(), root));
}

void RunProcessorStep(TConnectionThread& AThread) {
  if (auto* processor = AThread.Data.Get<TSocketProcesser>()) processor->RecvData();
}

void CloseProcessor(TConnectionThread& AThread) { AThread.Data.Reset(); }

void BindUploadHooks(TTcpServer& server, const TUploadRoot& root) {
  server.OnConnect = [&root](TConnectionThread& thread) { OpenProcessor(thread, root); };
  server.OnExecute = RunProcessorStep;
  server.OnDisconnect = CloseProcessor;
}

}  // namespace upload
