/*
 * Trims the MetricsListen text, takes a blank one as no endpoint and throws for one that
 * ParseEndpoint does not accept; the overload for settings hands its stored value to the text
 * form.
 */
#include "upload/config/MetricsConfig.h"

#include <string>

#include "upload/base/Error.h"
#include "upload/base/Text.h"

namespace upload {

std::optional<TEndpoint> ParseMetricsListen(std::string_view text) {
  const std::string_view trimmed = Trim(text);
  if (trimmed.empty()) return std::nullopt;
  const auto endpoint = ParseEndpoint(trimmed);
  // The message quotes the untrimmed text, as it was given.
  if (!endpoint)
    throw TError("MetricsListen '" + std::string(text) +
                 "': not ADDRESS:PORT (an IPv4 address, or an IPv6 one in brackets, and a port "
                 "from 0 to 65535)");
  return endpoint;
}

std::optional<TEndpoint> ParseMetricsListen(const TSettings& settings) {
  return ParseMetricsListen(settings["MetricsListen"]);
}

}  // namespace upload
