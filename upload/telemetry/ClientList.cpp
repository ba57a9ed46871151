/*
 * Turns a snapshot of client rows into text in three shapes: JSON and a fixed-width table through
 * ClientListText, and Prometheus series through AppendClientMetrics. The helpers append to a
 * string the caller owns, so one answer is built up in a single buffer. Names are escaped by the
 * rules of their destination: JSON strings, log text in the table, label text in the metrics.
 */
#include "upload/telemetry/ClientList.h"

#include <cstdio>

#include "upload/base/EventLog.h"
#include "upload/base/JsonText.h"

namespace upload {

namespace {

void AppendNumber(std::string& out, std::uint64_t value) {
  out += std::to_string(value);
}

void AppendLimit(std::string& out, const std::optional<std::uint64_t>& limit) {
  // No limit and an explicit kUnlimited read the same to a client of the list, so both become null
  // and the large number behind kUnlimited is not shown.
  if (limit && *limit != kUnlimited)
    AppendNumber(out, *limit);
  else
    out += "null";
}

// 1023, 1.5K, 20.0G: powers of 1024, as the settings take them.
std::string SizeText(std::uint64_t bytes) {
  static constexpr const char* kUnits = "KMGTPE";
  if (bytes < 1024) return std::to_string(bytes);
  double value = static_cast<double>(bytes);
  int unit = -1;
  // unit starts at -1 because the first division already gives K: 1536 becomes 1.5 with unit 0,
  // "1.5K", and 20 GiB takes three divisions to 20.0 with unit 2, "20.0G". Stopping at 5 keeps the
  // index inside kUnits.
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%c", value, kUnits[unit]);
  return text;
}

std::string LimitText(const std::optional<std::uint64_t>& limit, bool size) {
  if (!limit || *limit == kUnlimited) return "-";
  return size ? SizeText(*limit) : std::to_string(*limit);
}

void AppendJsonRow(std::string& out, const TClientRow& row) {
  out += "{\"name\":";
  AppendJsonString(out, row.Name);
  out += ",\"folder\":";
  if (row.Folder)
    AppendJsonString(out, *row.Folder);
  else
    out += "null";
  out += ",\"bytes\":";
  AppendNumber(out, row.Used.Bytes);
  out += ",\"files\":";
  AppendNumber(out, row.Used.Files);
  out += ",\"reserved_bytes\":";
  AppendNumber(out, row.Reserved);
  out += ",\"quota_bytes\":";
  AppendLimit(out, row.Policy.Quota);
  out += ",\"quota_files\":";
  AppendLimit(out, row.Policy.Files);
  out += ",\"rate_bytes_per_second\":";
  AppendLimit(out, row.Policy.Rate);
  out += row.Policy.Exempt ? ",\"exempt\":true" : ",\"exempt\":false";
  out += ",\"connections\":";
  AppendNumber(out, row.Connections);
  out += ",\"refusals\":{";
  // The index is cast to TClientRefusal for the label and also picks the counter, so Refusals must
  // stay in the enum's order.
  for (std::size_t i = 0; i < 3; ++i) {
    out += i == 0 ? "\"" : ",\"";
    out += ClientRefusalLabel(static_cast<TClientRefusal>(i));
    out += "\":";
    AppendNumber(out, row.Refusals[i]);
  }
  out += "}}";
}

void AppendTableRow(std::string& out, const TClientRow& row) {
  const auto column = [&out](const std::string& text, std::size_t width) {
    out += text;
    // A text as wide as its column or wider still gets one space, so it cannot run into the next:
    // 9 characters in 24 are followed by 15 spaces, 30 characters by one.
    out.append(text.size() < width ? width - text.size() : 1, ' ');
  };
  column(EscapeLogText(row.Name), 24);
  // "-" stands for a row without a folder, while an empty folder, the root itself, prints as "/".
  column(!row.Folder ? std::string("-") : "/" + EscapeLogText(*row.Folder), 24);
  char numbers[160];
  // The c_str() pointers come from temporaries that live until the whole call has ended, so they
  // are valid while snprintf reads them.
  std::snprintf(
      numbers, sizeof numbers, "%9s %9s %9llu %9s %9s %5u\n", SizeText(row.Used.Bytes).c_str(),
      LimitText(row.Policy.Quota, true).c_str(), static_cast<unsigned long long>(row.Used.Files),
      LimitText(row.Policy.Files, false).c_str(),
      row.Policy.Rate ? (SizeText(*row.Policy.Rate) + "/s").c_str() : "-", row.Connections);
  out += numbers;
  // The row already ends in a line feed, so the note goes in just before it to stay on the same
  // line.
  if (row.Policy.Exempt) out.insert(out.size() - 1, "  (exempt: AnonymousLimits=no)");
}

}  // namespace

std::string MetricLabelText(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += byte >= 0x20 && byte < 0x7f ? c : '?';
  }
  return out;
}

std::string ClientListText(const std::vector<TClientRow>& rows, bool counting,
                           TClientListFormat format) {
  std::string out;
  if (format == TClientListFormat::Json) {
    out += counting ? "{\"counting\":true,\"clients\":[" : "{\"counting\":false,\"clients\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out += i == 0 ? "\n" : ",\n";
      AppendJsonRow(out, rows[i]);
    }
    // With no rows no line feed was written after the bracket, so the list closes as "[]".
    out += rows.empty() ? "]}\n" : "\n]}\n";
    return out;
  }
  char heading[200];
  std::snprintf(heading, sizeof heading, "%-24s%-24s%9s %9s %9s %9s %9s %5s\n", "CLIENT", "FOLDER",
                "USED", "QUOTA", "FILES", "MAX FILES", "RATE", "CONNS");
  out += heading;
  for (const TClientRow& row : rows) AppendTableRow(out, row);
  out += std::to_string(rows.size()) + (rows.size() == 1 ? " client" : " clients");
  out += counting ? "\n" : "; no quota is set, so usage is not counted\n";
  return out;
}

void AppendClientMetrics(const std::vector<TClientRow>& rows, std::string& out) {
  // Writes one metric's header and then its samples for the rows, because the text format wants a
  // metric's samples together under its HELP and TYPE. has is asked before value is called, as
  // some value functions dereference an optional that may be unset.
  const auto series = [&](const char* name, const char* type, const char* help, auto value,
                          bool (*has)(const TClientRow&)) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    for (const TClientRow& row : rows) {
      if (!has(row)) continue;
      out += name;
      out += "{client=\"";
      out += MetricLabelText(row.Name);
      out += "\"} ";
      AppendNumber(out, value(row));
      out += '\n';
    }
  };
  const auto always = [](const TClientRow&) { return true; };
  series(
      "upload_client_bytes", "gauge", "Bytes the client's folder holds (anonymous: the rest).",
      [](const TClientRow& row) { return row.Used.Bytes; }, always);
  series(
      "upload_client_files", "gauge", "Files the client's folder holds.",
      [](const TClientRow& row) { return row.Used.Files; }, always);
  series(
      "upload_client_quota_bytes", "gauge", "The client's quota of bytes, where one is set.",
      [](const TClientRow& row) { return *row.Policy.Quota; },
      [](const TClientRow& row) {
        // Also the guard for the dereference in the value function above; an exempt client gets no
        // quota series even if its policy holds a number.
        return !row.Policy.Exempt && row.Policy.Quota && *row.Policy.Quota != kUnlimited;
      });
  series(
      "upload_client_quota_files", "gauge", "The client's quota of files, where one is set.",
      [](const TClientRow& row) { return *row.Policy.Files; },
      [](const TClientRow& row) {
        return !row.Policy.Exempt && row.Policy.Files && *row.Policy.Files != kUnlimited;
      });
  series(
      "upload_client_connections", "gauge", "The client's connections open now.",
      [](const TClientRow& row) { return std::uint64_t{row.Connections}; }, always);
  // Written out by hand because these samples carry a second label, reason, which series has no
  // place for.
  out +=
      "# HELP upload_client_refusals_total Uploads and connections of the client refused by "
      "its limits.\n# TYPE upload_client_refusals_total counter\n";
  for (const TClientRow& row : rows)
    for (std::size_t i = 0; i < 3; ++i) {
      out += "upload_client_refusals_total{client=\"";
      out += MetricLabelText(row.Name);
      out += "\",reason=\"";
      out += ClientRefusalLabel(static_cast<TClientRefusal>(i));
      out += "\"} ";
      AppendNumber(out, row.Refusals[i]);
      out += '\n';
    }
}

}  // namespace upload
