// What the TLS keys of config.ini become: the TLS port, whether the plain port
// listens, the certificate files (absolute) and client folders, and the
// context loaded from the files. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "upload/net/TlsContext.h"

namespace upload {

struct TTlsSettings {
  int Port = 0;  // 0: no TLS port
  bool ListenPlain = true;
  TTlsFiles Files;
  bool ClientFolders = false;
  // TlsExpiryWarning: how long before a certificate's or a revocation list's
  // end its warning comes (seconds).
  std::int64_t ExpiryWarning = 14 * 86400;
};

// The files loaded (null without a TLS port). Throws TConfigError naming the
// key of the file that does not load.
std::shared_ptr<const TTlsContext> LoadTlsContext(const TTlsSettings& tls);

// "yes" or "no" (case ignored); empty: fallback. Throws naming key.
bool ParseYesNo(const char* key, const std::string& text, bool fallback);

}  // namespace upload
