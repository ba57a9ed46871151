// The three hooks that bind a TTcpServer's connection events to one
// TSocketProcesser per connection; the window and the headless server both
// bind them. Each runs on the connection's own thread.
#pragma once

#include "upload/TcpServer.h"
#include "upload/UploadTree.h"

namespace upload {

// Creates the connection's processor and keeps it in the data slot.
void OpenProcessor(TConnectionThread& AThread, const TUploadRoot& root);
// One receive step of the processor in the data slot.
void RunProcessorStep(TConnectionThread& AThread);
// Frees the processor, which closes an upload file that is still open.
void CloseProcessor(TConnectionThread& AThread);

// Binds the three hooks of server to root, which must outlive the server's activity.
void BindUploadHooks(TTcpServer& server, const TUploadRoot& root);

}  // namespace upload
