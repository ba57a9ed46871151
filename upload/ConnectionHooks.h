// The three hooks that bind a TTcpServer's connection events to one
// TSocketProcesser per connection; the window and the headless server both
// bind them. Each runs on the connection's own thread.
#pragma once

#include "upload/TcpServer.h"
#include "upload/UploadReport.h"
#include "upload/UploadTree.h"

namespace upload {

// Creates the connection's processor and keeps it in the data slot. report
// (may be null) is where its uploads are told.
void OpenProcessor(TConnectionThread& AThread, const TUploadRoot& root,
                   const TUploadReport* report = nullptr);
// One receive step of the processor in the data slot. An error that leaves it
// ends this connection, and is told with the peer, the path and the reason.
void RunProcessorStep(TConnectionThread& AThread);
// Ends an upload still under way and frees the processor, which closes an
// upload file that is still open.
void CloseProcessor(TConnectionThread& AThread);

// Binds the three hooks of server to root and report (may be null), which
// must outlive the server's activity.
void BindUploadHooks(TTcpServer& server, const TUploadRoot& root,
                     const TUploadReport* report = nullptr);

}  // namespace upload
