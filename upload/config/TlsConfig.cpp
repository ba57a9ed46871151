/*
 * Turns yes/no text into a bool and the TLS settings into a loaded server context, so that each
 * failure names the key at fault.
 */
#include "upload/config/TlsConfig.h"

#include <strings.h>

#include "upload/base/Error.h"
#include "upload/config/ConfigProblem.h"

namespace upload {

bool ParseYesNo(const char* key, const std::string& text, bool fallback) {
  if (text.empty()) return fallback;
  if (strcasecmp(text.c_str(), "yes") == 0) return true;
  if (strcasecmp(text.c_str(), "no") == 0) return false;
  throw TError(std::string(key) + " '" + text + "' is neither yes nor no");
}

std::shared_ptr<const TTlsContext> LoadTlsContext(const TTlsSettings& tls) {
  if (tls.Port == 0) return nullptr;
  try {
    return TTlsContext::Server(tls.Files);
  } catch (const TTlsFileError& error) {
    // Only TTlsFileError carries a key to report; any other exception passes through unchanged.
    throw TConfigError({error.Key(), 0, error.what(), TProblemKind::Invalid});
  }
}

}  // namespace upload
