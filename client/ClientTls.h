// The client's TLS for one run: the authorities that the server's
// certificate must chain to (--ca, else the system's), an optional client
// certificate (--cert, --key), the name the server's certificate must carry
// (--server-name, else the host), and the last session the server gave, so
// that the run's next connections (of every --jobs worker) resume instead of
// a full handshake. The server's certificate and name are always checked.
//
// When the server refuses, the client says why in words: the TLS alert the
// server sent ("the server refused the client certificate: revoked"), or,
// for a close before any reply, what its own certificate's name tells
// (a name that ClientFolders cannot take as a folder's).
//
// Shared by the run's connections: Session and Remember are guarded by FMutex;
// the rest is fixed at construction.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "client/Report.h"
#include "upload/base/Error.h"
#include "upload/net/TlsHandles.h"

namespace upload::client {

struct TClientTlsFiles {
  std::string Ca;    // empty: the system's authorities
  std::string Cert;  // empty: no client certificate
  std::string Key;
  std::string ServerName;  // what the server's certificate must name
};

// The server refused this client in its TLS handshake, with an alert: running
// again changes nothing until the certificate (or the server) does.
class TTlsRefused : public TError {
 public:
  TTlsRefused(const std::string& message, int alert) : TError(message), FAlert(alert) {}
  // The TLS alert's number (44: certificate_revoked).
  int Alert() const { return FAlert; }

 private:
  int FAlert;
};

// The alert that OpenSSL's queued errors say the peer sent (its number), or -1;
// the queue is left as it is.
int ReceivedAlert();

class TClientTls {
 public:
  // Throws TError naming the file that does not load.
  explicit TClientTls(const TClientTlsFiles& files);
  ~TClientTls();
  TClientTls(const TClientTls&) = delete;
  TClientTls& operator=(const TClientTls&) = delete;

  // A new session for a connected socket fd, set up to verify the server
  // and to resume the last session.
  TSslHandle NewSession(int fd) const;
  // Called by OpenSSL when the server hands out a session (a ticket); keeps it.
  void Remember(TSslSessionHandle session);
  // Counts a finished handshake: its version, cipher and whether it resumed.
  void Note(ssl_st* ssl);

  // What the run's handshakes negotiated (the last one's version and cipher).
  using TSummary = TTlsReport;
  TSummary Summary() const;

  // The words for alert, sent by server ("HOST:PORT"): "the server HOST:PORT
  // refused the client certificate: revoked". An expired one that is still
  // valid here points at the server's revocation list, which makes the same
  // alert.
  std::string AlertText(int alert, const std::string& server) const;
  // The words for a server that ended the connection in order after the
  // handshake and before any reply: what refused this client, as far as its
  // certificate's name can tell (a control byte, or, under ClientFolders, a
  // name that cannot be a folder's).
  std::string ClosedBeforeReplyText(const std::string& server) const;

 private:
  TSslContextHandle FContext;
  std::string FServerName;
  // The certificate this client presents (--cert): its file, the name it
  // gives the client, and its end (seconds since 1970; 0: none).
  std::string FCertFile;
  bool FHasCert = false;
  std::string FCertName;
  std::int64_t FCertNotAfter = 0;
  mutable std::mutex FMutex;
  TSslSessionHandle FLast;  // guarded by FMutex
  TSummary FSummary;        // guarded by FMutex
};

}  // namespace upload::client
