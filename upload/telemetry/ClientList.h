// Each client's usage, limits and connections as the ledger has them
// (ClientLedger.h), for GET /clients (upload-serverd --clients) and for
// /metrics. Plain functions; any thread.
//
// Json: {"counting":true,"clients":[{"name":"anonymous","folder":"",
//   "bytes":1024,"files":3,"reserved_bytes":0,"quota_bytes":10737418240,
//   "quota_files":null,"rate_bytes_per_second":null,"exempt":false,
//   "connections":1,"refusals":{"quota":0,"files":0,"connections":0}}, ...]}
// A limit that is not set is null; "unlimited" is null too; the folder of a
// name that cannot be a folder's is null. counting: a
// quota is set, so that usage is counted (without, bytes and files are 0).
// Table: one line per client under a heading, sizes as 1.5G, and the name
// and the folder escaped as the event log escapes them.
//
// Metrics, one series per client and a label client="NAME" (a backslash, a
// quote and a line feed escaped as the text format has them, any other byte
// outside printable ASCII as '?', so that no name ends its line):
//   upload_client_bytes, upload_client_files                 gauges: usage
//   upload_client_quota_bytes, upload_client_quota_files     gauges: limits that are set
//   upload_client_connections                                gauge
//   upload_client_refusals_total{client,reason="quota|files|connections"}  counter
#pragma once

#include <string>
#include <vector>

#include "upload/guard/ClientLedger.h"

namespace upload {

enum class TClientListFormat { Json, Table };

std::string ClientListText(const std::vector<TClientRow>& rows, bool counting,
                           TClientListFormat format);

// Appends the per-client metrics, with HELP and TYPE.
void AppendClientMetrics(const std::vector<TClientRow>& rows, std::string& out);

// A Prometheus label value's text for name.
std::string MetricLabelText(std::string_view name);

}  // namespace upload
