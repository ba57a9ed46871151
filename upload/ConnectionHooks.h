// The three hooks that bind a TTcpServer's connection events to one
// TSocketProcesser per connection; the window and the headless server both
// bind them. Each runs on the connection's own thread.
#pragma once

#include "upload/SocketProcess.h"
#include "upload/TcpServer.h"
#include "upload/UploadTree.h"

namespace upload {

// Creates the connection's processor and keeps it in the data slot; a
// processor that this thread's last connection left is used again.
void OpenProcessor(TConnectionThread& AThread, const TUploadRoot& root,
                   TPayloadPath path = TPayloadPath::Direct);
// One receive step of the processor in the data slot.
void RunProcessorStep(TConnectionThread& AThread);
// Releases the processor, which closes an upload file that is still open, and
// keeps its memory for the thread's next connection.
void CloseProcessor(TConnectionThread& AThread);

// How a server serves its connections: the current design, or the earlier
// one (payloads through the receive area, a new thread and processor for every
// connection, inflation at the end) that the benchmark compares it with.
enum class TServerDesign { Current, Previous };

// Binds the three hooks of server to root, which must outlive the server's
// activity, and sets the server up for design.
void BindUploadHooks(TTcpServer& server, const TUploadRoot& root,
                     TServerDesign design = TServerDesign::Current);

}  // namespace upload
