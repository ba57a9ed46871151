// The client's TLS for one run: the authorities that the server's
// certificate must chain to (--ca, else the system's), an optional client
// certificate (--cert, --key), the name the server's certificate must carry
// (--server-name, else the host), and the last session the server gave, so
// that the run's next connections (of every --jobs worker) resume instead of
// a full handshake. The server's certificate and name are always checked.
//
// Shared by the run's connections: Session and Remember are guarded by FMutex;
// the rest is fixed at construction.
#pragma once

#include <mutex>
#include <string>

#include "client/Report.h"
#include "upload/net/TlsHandles.h"

namespace upload::client {

struct TClientTlsFiles {
  std::string Ca;    // empty: the system's authorities
  std::string Cert;  // empty: no client certificate
  std::string Key;
  std::string ServerName;  // what the server's certificate must name
};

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

 private:
  TSslContextHandle FContext;
  std::string FServerName;
  mutable std::mutex FMutex;
  TSslSessionHandle FLast;  // guarded by FMutex
  TSummary FSummary;        // guarded by FMutex
};

}  // namespace upload::client
