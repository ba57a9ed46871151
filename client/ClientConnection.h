// What one upload needs of its connection to the server: send a request, read
// the next reply, wait for the server to close. TTcpClientConnection implements
// it over a socket; tests implement it over a scripted server. An object
// belongs to one upload and is used by that upload's thread only.
#pragma once

#include <string>

#include "upload/base/Error.h"
#include "upload/session/Packet.h"

namespace upload::client {

// The server closed (or reset) the connection before the exchange was over.
class TConnectionEnded : public TError {
 public:
  explicit TConnectionEnded(const std::string& message, bool reset = false, bool lasting = false)
      : TError(message), FReset(reset), FLasting(lasting) {}
  // Ended with a reset (RST), which also discards the replies not yet read.
  bool Reset() const { return FReset; }
  // The end is the server's refusal of this client (its certificate's name
  // under ClientFolders): another try would meet it again.
  bool Lasting() const { return FLasting; }

 private:
  bool FReset;
  bool FLasting;
};

// No connection could be made: refused (nothing listens: a server stopped
// or restarting), unreachable, or no answer in time. Another try may work.
class TConnectFailed : public TError {
 public:
  using TError::TError;
};

// How the connection ended after cmdEndFile, which has no reply. The server
// closes in order (FIN) only once the upload is complete: every byte in place
// and durable, a compressed upload inflated and put in place. It resets the
// connection (RST) when the completion failed.
enum class TClose {
  Orderly,  // complete
  Reset,    // the completion failed
  Bytes,    // the server sent something where nothing is due: left to be read
  Open,     // still open when the time ran out
};

class TClientConnection {
 public:
  virtual ~TClientConnection() = default;

  // Sends the header followed by header.DataSize bytes of payload, handed to
  // the socket in one call. Throws TConnectionEnded when the server has gone.
  virtual void SendRequest(const THeader& header, const void* payload) = 0;

  // While set, requests may wait in the connection and leave together with
  // the next one sent after it is cleared, as one segment: a burst of small
  // requests then wakes the server once.
  virtual void HoldRequests(bool /*hold*/) {}

  // The next 32-byte reply. Throws TConnectionEnded when the server closes
  // first, TError when nothing arrives in time.
  virtual THeader ReadReply() = 0;

  // Waits up to timeoutMs for the server to end the connection, and says how
  // it ended (or that it had not).
  virtual TClose WaitForClose(int timeoutMs) = 0;
};

}  // namespace upload::client
