#include "upload/ConnectionHooks.h"

#include "upload/SocketProcess.h"

namespace upload {

namespace {
// The processor that this thread's last connection left, kept for its next
// connection: a processor is half a megabyte, and making one anew for every
// connection maps and faults in fresh memory each time. It goes with the thread.
thread_local std::unique_ptr<TSocketProcesser> tSpare;
}  // namespace

void OpenProcessor(TConnectionThread& AThread, const TUploadRoot& root, TPayloadPath path) {
  if (path == TPayloadPath::Direct && tSpare && &tSpare->Root() == &root) {
    tSpare->Reattach(AThread.Connection());
    AThread.Data.Set(std::move(tSpare));
    return;
  }
  tSpare.reset();
  AThread.Data.Set(std::make_unique<TSocketProcesser>(AThread.Connection(), root, path));
}

void RunProcessorStep(TConnectionThread& AThread) {
  if (auto* processor = AThread.Data.Get<TSocketProcesser>()) processor->RecvData();
}

void CloseProcessor(TConnectionThread& AThread) {
  std::unique_ptr<TSocketProcesser> processor = AThread.Data.Take<TSocketProcesser>();
  if (!processor) return;
  processor->Release();
  if (processor->PayloadPath() == TPayloadPath::Direct) tSpare = std::move(processor);
}

void BindUploadHooks(TTcpServer& server, const TUploadRoot& root, TServerDesign design) {
  const bool previous = design == TServerDesign::Previous;
  const TPayloadPath path = previous ? TPayloadPath::ReceiveArea : TPayloadPath::Direct;
  server.SetPipePoolSize(previous ? 0 : TTcpServer::DefaultPipePoolSize());
  server.SetThreadReuse(!previous);
  server.OnConnect = [&root, path](TConnectionThread& thread) {
    OpenProcessor(thread, root, path);
  };
  server.OnExecute = RunProcessorStep;
  server.OnDisconnect = CloseProcessor;
}

}  // namespace upload
