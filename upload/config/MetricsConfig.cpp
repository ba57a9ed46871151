/*
 * Trims MetricsListen and hands it to ParseEndpoint, so that blank text means no endpoint while
 * text that does not parse throws instead of being ignored.
 */
#include "upload/config/MetricsConfig.h"

#include <cctype>

#include "upload/base/Error.h"

namespace upload {

std::optional<TEndpoint> ParseMetricsListen(const TSettings& settings) {
  std::string_view text = settings.MetricsListen;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  const auto endpoint = ParseEndpoint(text);
  // The message quotes the setting as written, not the trimmed text.
  if (!endpoint)
    throw TError("MetricsListen '" + settings.MetricsListen +
                 "': not ADDRESS:PORT (an IPv4 address, or an IPv6 one in brackets, and a port "
                 "from 0 to 65535)");
  return endpoint;
}

}  // namespace upload
