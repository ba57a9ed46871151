// The three hooks that bind a TTcpServer's connection events to one
// TSocketProcesser per connection; the window and the headless server both
// bind them. Each runs on the connection's own thread.
#pragma once

#include "upload/files/UploadTree.h"
#include "upload/report/UploadReport.h"
#include "upload/server/TcpServer.h"
#include "upload/session/SocketProcess.h"

namespace upload {

// Creates the connection's processor and keeps it in the data slot; a
// processor that this thread's last connection left is used again. report
// (may be null) is where its uploads are told. With ClientFolders a named
// client is held to <root>/NAME; a name that cannot be a folder's, or no name
// where only named clients are served, is told on report and throws TError,
// which ends the connection before its first request.
// clients (may be null) is where its uploads count against their client's
// quota, and where it takes a seat among its client's connections: one past
// MaxConnectionsPerClient is refused the same way.
void OpenProcessor(TConnectionThread& AThread, const TUploadRoot& root,
                   const TUploadReport* report = nullptr, TClientLedger* clients = nullptr);
// One receive step of the processor in the data slot. An error that leaves it
// ends this connection, and is told with the peer, the path and the reason.
void RunProcessorStep(TConnectionThread& AThread);
// Ends an upload still under way and releases the processor, which closes an
// upload file that is still open, and keeps its memory for the thread's next
// connection.
void CloseProcessor(TConnectionThread& AThread);

// Binds the three hooks of server to root, report and clients (may be null), which
// must outlive the server's activity.
void BindUploadHooks(TTcpServer& server, const TUploadRoot& root,
                     const TUploadReport* report = nullptr, TClientLedger* clients = nullptr);

}  // namespace upload
