// MetricsListen turned from text into the telemetry listener's endpoint.
// Plain functions; any thread.
#pragma once

#include <optional>

#include "upload/config/Settings.h"
#include "upload/telemetry/TelemetryListener.h"

namespace upload {

// Nothing when MetricsListen is empty or absent; throws TError naming the key
// and its value when it is not ADDRESS:PORT (IPv6 in brackets).
std::optional<TEndpoint> ParseMetricsListen(const TSettings& settings);

}  // namespace upload
