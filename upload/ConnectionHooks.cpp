#include "upload/ConnectionHooks.h"

#include "upload/SocketProcess.h"

namespace upload {

void OpenProcessor(TConnectionThread& AThread, const TUploadRoot& root, TPayloadPath path) {
  AThread.Data.Set(std::make_unique<TSocketProcesser>(AThread.Connection(), root, path));
}

void RunProcessorStep(TConnectionThread& AThread) {
  if (auto* processor = AThread.Data.Get<TSocketProcesser>()) processor->RecvData();
}

void CloseProcessor(TConnectionThread& AThread) { AThread.Data.Reset(); }

void BindUploadHooks(TTcpServer& server, const TUploadRoot& root, TServerDesign design) {
  const bool previous = design == TServerDesign::Previous;
  const TPayloadPath path = previous ? TPayloadPath::ReceiveArea : TPayloadPath::Direct;
  if (previous) server.SetPipePoolSize(0);
  server.OnConnect = [&root, path](TConnectionThread& thread) {
    OpenProcessor(thread, root, path);
  };
  server.OnExecute = RunProcessorStep;
  server.OnDisconnect = CloseProcessor;
}

}  // namespace upload
