// The TLS keys of config.ini turned into what the server uses: the TLS port,
// whether the plain port listens, the certificate files (relative paths taken
// from the folder of config.ini) and client folders. Plain functions; any
// thread.
#pragma once

#include <memory>
#include <string>

#include "upload/config/Settings.h"
#include "upload/net/TlsContext.h"

namespace upload {

struct TTlsSettings {
  int Port = 0;  // 0: no TLS port
  bool ListenPlain = true;
  TTlsFiles Files;
  bool ClientFolders = false;
};

// Throws TError naming the key and its value when one does not parse, or when
// TlsPort comes without TlsCertificate and TlsKey, ListenPlain=no without
// TlsPort, TlsClientCRL without TlsClientCA, or ClientFolders=yes with
// ListenPlain=no and neither TlsClientCA nor ProxyProtocolFrom (no client
// could have a name, and a client without one is then refused).
TTlsSettings ParseTlsSettings(const TSettings& settings, const std::string& configPath);

// The files loaded (null without a TLS port). Throws TError naming the key
// of the file that does not load.
std::shared_ptr<const TTlsContext> LoadTlsContext(const TTlsSettings& tls);

// "yes" or "no" (case ignored); empty: fallback. Throws naming key.
bool ParseYesNo(const char* key, const std::string& text, bool fallback);

}  // namespace upload
