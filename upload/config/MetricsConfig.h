// MetricsListen turned from text into the telemetry listener's endpoint.
// Plain functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "upload/config/Settings.h"
#include "upload/telemetry/TelemetryListener.h"

namespace upload {

// Nothing when text is empty; throws TError naming MetricsListen and the
// value when it is not ADDRESS:PORT (IPv6 in brackets).
std::optional<TEndpoint> ParseMetricsListen(std::string_view text);
// The same for the value settings hold.
std::optional<TEndpoint> ParseMetricsListen(const TSettings& settings);

}  // namespace upload
