/*
 * Turns the TLS-related text values of the settings into typed ones and builds the server's TLS
 * context from them. ParseTlsSettings converts the values first and checks their combinations
 * afterwards, so a malformed value is reported before a missing companion key. LoadTlsContext
 * works on the paths already resolved there, so it comes second.
 */
#include "upload/config/TlsConfig.h"

#include <strings.h>

#include "upload/base/Error.h"
#include "upload/files/PosixFile.h"

namespace upload {

namespace {
// An empty path stays empty, so that the checks on absent keys still work after the conversion.
// With configPath "/etc/upload-server/config.ini", "tls/key.pem" becomes
// "/etc/upload-server/tls/key.pem".
std::string FromConfigFolder(const std::string& path, const std::string& configPath) {
  if (path.empty() || path[0] == '/') return path;
  const auto slash = configPath.rfind('/');
  // A configPath without a slash is a bare file name, so the working directory serves as its
  // folder.
  const std::string folder = slash == std::string::npos ? posixfs::AbsolutePath(".")
                             : slash == 0               ? std::string("/")
                                                        : configPath.substr(0, slash);
  return folder + "/" + path;
}
}  // namespace

bool ParseYesNo(const char* key, const std::string& text, bool fallback) {
  if (text.empty()) return fallback;
  if (strcasecmp(text.c_str(), "yes") == 0) return true;
  if (strcasecmp(text.c_str(), "no") == 0) return false;
  throw TError(std::string(key) + " '" + text + "' is neither yes nor no");
}

TTlsSettings ParseTlsSettings(const TSettings& settings, const std::string& configPath) {
  TTlsSettings tls;
  if (!settings.TlsPort.empty()) {
    // Text that ParseInteger rejects leaves -1, which fails the range check below. "abc" and
    // "70000" thus end in the same message, which names the key.
    int port = -1;
    try {
      port = ParseInteger(settings.TlsPort);
    } catch (const TError&) {
    }
    if (port < 0 || port > 65535)
      throw TError("TlsPort '" + settings.TlsPort + "' is not a port (0 to 65535)");
    tls.Port = port;
  }
  tls.ListenPlain = ParseYesNo("ListenPlain", settings.ListenPlain, true);
  tls.ClientFolders = ParseYesNo("ClientFolders", settings.ClientFolders, false);
  tls.Files.Certificate = FromConfigFolder(settings.TlsCertificate, configPath);
  tls.Files.Key = FromConfigFolder(settings.TlsKey, configPath);
  tls.Files.ClientCa = FromConfigFolder(settings.TlsClientCA, configPath);
  tls.Files.ClientCrl = FromConfigFolder(settings.TlsClientCRL, configPath);
  // A TlsPort of 0 counts as no TLS port, like an absent key, so certificate and key are not
  // required then.
  if (tls.Port != 0 && (tls.Files.Certificate.empty() || tls.Files.Key.empty()))
    throw TError("TlsPort '" + settings.TlsPort + "' needs TlsCertificate and TlsKey");
  if (!tls.ListenPlain && tls.Port == 0)
    throw TError("ListenPlain 'no' needs a TlsPort: nothing would listen");
  if (!tls.Files.ClientCrl.empty() && tls.Files.ClientCa.empty())
    throw TError("TlsClientCRL '" + settings.TlsClientCRL + "' needs TlsClientCA");
  // With the plain port closed, a connection without a client name is
  // refused: without a source of names, every one would be.
  if (tls.ClientFolders && !tls.ListenPlain && tls.Files.ClientCa.empty() &&
      settings.ProxyProtocolFrom.find_first_not_of(" \t") == std::string::npos)
    throw TError(
        "ClientFolders 'yes' with ListenPlain 'no' needs TlsClientCA or ProxyProtocolFrom: "
        "no client would have a name, and one without is refused");
  return tls;
}

std::shared_ptr<const TTlsContext> LoadTlsContext(const TTlsSettings& tls) {
  if (tls.Port == 0) return nullptr;
  return TTlsContext::Server(tls.Files);
}

}  // namespace upload
