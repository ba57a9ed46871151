/*
 * Turns the process's counters into the text a scrape returns, and holds the parts of counting
 * that need more than one atomic add. Durations go into separate buckets that are summed only at
 * scrape time, and enum values become label text through tables indexed by the enum. Certificate
 * end times are the exception to lock-free counting: they are replaced as a set under a mutex and
 * copied out. Formatting walks the registry once, family by family, and appends to the caller's
 * string.
 */
#include "upload/metrics/Metrics.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "upload/metrics/ProcessStats.h"

namespace upload {

void TDurationHistogram::Observe(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  // Bounds are inclusive, as the le label means: the search stops at the first bound not below the
  // duration. 3 ms passes 0.0025 and lands under 0.005, index 5; anything over 2.5 s ends at index
  // 14, the extra bucket past the last bound.
  std::size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  FBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration falls in the first bucket above but adds nothing here, since the cast to
  // unsigned would turn it into an enormous sum.
  FSumNs.fetch_add(static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count()),
                   std::memory_order_relaxed);
}

std::array<std::uint64_t, TDurationHistogram::kBounds.size() + 1> TDurationHistogram::Cumulative()
    const {
  std::array<std::uint64_t, kBounds.size() + 1> counts{};
  // Buckets holding 2, 0 and 3 come out as 2, 2 and 5. Because the running total is built from one
  // load per bucket, the results cannot decrease from bound to bound even while other threads go
  // on counting.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    total += FBuckets[i].load(std::memory_order_relaxed);
    counts[i] = total;
  }
  return counts;
}

double TDurationHistogram::SumSeconds() const {
  // The sum is kept in whole nanoseconds so that adding is an integer atomic; only here does it
  // become seconds.
  return static_cast<double>(FSumNs.load(std::memory_order_relaxed)) / 1e9;
}

std::string_view UploadEndLabel(TUploadEnd end) {
  // The order must follow TUploadEnd, as the value is the index and is not range checked. A new
  // reason goes before Complete, together with its label here and a larger kIncompleteEnds, which
  // also sizes the counters.
  static constexpr std::string_view kLabels[kIncompleteEnds + 1] = {
      "disconnected", "timeout", "replaced", "short", "limit", "stopping", "failed", "complete"};
  return kLabels[static_cast<std::size_t>(end)];
}

TUploadEnd UploadEndOf(TErrorKind kind) {
  switch (kind) {
    case TErrorKind::Silent: return TUploadEnd::Silent;
    case TErrorKind::Disconnected: return TUploadEnd::Disconnected;
    case TErrorKind::Stopping: return TUploadEnd::Stopping;
    case TErrorKind::TooLarge:
    case TErrorKind::BelowFloor:
    case TErrorKind::OverQuota: return TUploadEnd::Limit;
    // Kinds without a case of their own, including ones added later, count as Failed.
    default: break;
  }
  return TUploadEnd::Failed;
}

std::string_view RefusalLabel(TRefusal refusal) {
  // Indexed by TRefusal, so a new refusal needs its label at the same position and kRefusals
  // raised. The text becomes a label value in the scrape, and changing it starts a different time
  // series.
  static constexpr std::string_view kLabels[kRefusals] = {
      "max_connections", "per_address", "deny", "not_allowed", "proxy", "per_client"};
  return kLabels[static_cast<std::size_t>(refusal)];
}

std::string_view HookOutcomeLabel(THookOutcome outcome) {
  static constexpr std::string_view kLabels[kHookOutcomes] = {"ok", "failed", "timeout", "dropped"};
  return kLabels[static_cast<std::size_t>(outcome)];
}

std::string_view CheckResultLabel(TCheckResult result) {
  static constexpr std::string_view kLabels[kCheckResults] = {"admitted", "refused", "timeout",
                                                              "busy"};
  return kLabels[static_cast<std::size_t>(result)];
}

void TTlsExpiryGauges::Set(const std::vector<TGauge>& gauges, std::int64_t warning) {
  std::vector<TGauge> kept;
  // The list is merged into a local copy first, so that the lock below covers only the swap and a
  // scrape does not wait for the search.
  for (const TGauge& gauge : gauges) {
    // Kind and Subject are the only labels of the series, so two gauges alike in both would be
    // written as the same series twice. Ends of 500 and 300 for one pair leave a single gauge with
    // 300.
    auto same = std::find_if(kept.begin(), kept.end(), [&gauge](const TGauge& other) {
      return other.Kind == gauge.Kind && other.Subject == gauge.Subject;
    });
    if (same == kept.end())
      kept.push_back(gauge);
    else
      same->End = std::min(same->End, gauge.End);
  }
  std::lock_guard lock(FMutex);
  // Both fields change under one lock, and the new list replaces the old one whole: a certificate
  // no longer in use disappears from the next scrape.
  FGauges = std::move(kept);
  FWarning = warning;
}

std::int64_t TTlsExpiryGauges::Warning() const {
  std::lock_guard lock(FMutex);
  return FWarning;
}

std::vector<TTlsExpiryGauges::TGauge> TTlsExpiryGauges::Get() const {
  std::lock_guard lock(FMutex);
  return FGauges;
}

TMetrics& Metrics() {
  // Built on the first call, which the language makes safe when several threads arrive at once.
  static TMetrics metrics;
  return metrics;
}

namespace {

class TWriter {
 public:
  // Holds a reference to the caller's string, which must outlive the writer.
  explicit TWriter(std::string& out) : FOut(out) {}
  // Has to come before the first sample of its family, and the samples of one family must follow
  // it without another family between them.
  void Head(std::string_view name, std::string_view type, std::string_view help) {
    FOut.append("# HELP ").append(name).append(" ").append(help).append("\n");
    FOut.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void Value(std::string_view name, std::uint64_t value, std::string_view labels = {}) {
    Line(name, labels, std::to_string(value));
  }
  void Value(std::string_view name, double value, std::string_view labels = {}) {
    char text[64];
    // to_chars writes the shortest text that reads back as the same double and ignores the locale,
    // so the decimal sign is a point. The buffer is ample for that, and the text is not
    // null-terminated, hence the explicit length.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    Line(name, labels, {text, static_cast<std::size_t>(end - text)});
  }

 private:
  void Line(std::string_view name, std::string_view labels, std::string_view value) {
    FOut.append(name);
    // labels is the finished inside of the braces: one Label result, or several joined with commas
    // by the caller.
    if (!labels.empty()) FOut.append("{").append(labels).append("}");
    FOut.append(" ").append(value).append("\n");
  }
  std::string& FOut;
};

// key="value", the value escaped as the text format asks (\\, \", \n).
std::string Label(std::string_view key, std::string_view value) {
  std::string text(key);
  text.append("=\"");
  for (const char c : value) {
    // The backslash goes in ahead of the character, which is then added below as usual, so a"b
    // becomes a\"b. A newline is replaced altogether, because a raw one would end the sample line.
    if (c == '\\' || c == '"') text += '\\';
    if (c == '\n') {
      text += "\\n";
      continue;
    }
    text += c;
  }
  text.append("\"");
  return text;
}

}  // namespace

void FormatMetrics(const TMetrics& m, const TScrapeExtras& extras, std::string& out) {
  TWriter w(out);
  w.Head("upload_connections_open", "gauge", "Connections being served now.");
  w.Value("upload_connections_open", m.ConnectionsOpen.Value());
  w.Head("upload_connections_total", "counter",
         "Connections accepted, by whether they were served or refused at the door.");
  w.Value("upload_connections_total", m.ConnectionsServed.Value(), Label("result", "served"));
  w.Value("upload_connections_total", m.ConnectionsRefused.Value(), Label("result", "refused"));
  w.Head("upload_guard_refusals_total", "counter", "Connections refused, by the guard that did.");
  // Loops like this one cast the index back to the enum for its label, which relies on the enum
  // counting from 0 without gaps, in step with its array. Values still at zero are written too, so
  // each series exists before its first event.
  for (std::size_t i = 0; i < kRefusals; ++i)
    w.Value("upload_guard_refusals_total", m.Refusals[i].Value(),
            Label("guard", RefusalLabel(static_cast<TRefusal>(i))));
  w.Head("upload_bytes_received_total", "counter", "Upload bytes written to files.");
  w.Value("upload_bytes_received_total", m.BytesReceived.Value());
  w.Head("upload_uploads_active", "gauge", "Uploads under way.");
  w.Value("upload_uploads_active", m.UploadsActive.Value());
  w.Head("upload_uploads_completed_total", "counter",
         "Uploads complete, by whether they travelled compressed.");
  w.Value("upload_uploads_completed_total", m.UploadsCompleted[0].Value(),
          Label("compressed", "0"));
  w.Value("upload_uploads_completed_total", m.UploadsCompleted[1].Value(),
          Label("compressed", "1"));
  w.Head("upload_uploads_incomplete_total", "counter", "Uploads that ended incomplete, by reason.");
  // Stops before Complete, whose uploads are counted in UploadsCompleted instead.
  for (std::size_t i = 0; i < kIncompleteEnds; ++i)
    w.Value("upload_uploads_incomplete_total", m.UploadsIncomplete[i].Value(),
            Label("reason", UploadEndLabel(static_cast<TUploadEnd>(i))));
  w.Head("upload_uploads_resumed_total", "counter",
         "Uploads that continued a file from where an earlier one stopped.");
  w.Value("upload_uploads_resumed_total", m.UploadsResumed.Value());
  w.Head("upload_chunks_rejected_total", "counter",
         "Chunks whose CRC32C did not match (chunk checks), asked for again.");
  w.Value("upload_chunks_rejected_total", m.ChunksRejected.Value());
  w.Head("upload_dirs_created_total", "counter", "Folders made by cmdMakeDir.");
  w.Value("upload_dirs_created_total", m.DirsCreated.Value());
  w.Head("upload_hook_runs_total", "counter", "Runs of the upload hook, by outcome.");
  for (std::size_t i = 0; i < kHookOutcomes; ++i)
    w.Value("upload_hook_runs_total", m.HookRuns[i].Value(),
            Label("result", HookOutcomeLabel(static_cast<THookOutcome>(i))));
  w.Head("upload_hook_queue_length", "gauge", "Upload hooks waiting to run.");
  w.Value("upload_hook_queue_length", m.HookQueueLength.Value());
  w.Head("upload_storage_errors_total", "counter",
         "Uploads, folders and connections ended because the storage failed, by its error "
         "number.");
  for (std::size_t i = 0; i < kStorageErrors; ++i)
    w.Value("upload_storage_errors_total", m.StorageErrors[i].Value(),
            Label("errno", StorageErrorName(i)));
  w.Head("upload_checks_total", "counter",
         "Checks before an upload began (UploadCheckHook), by result.");
  for (std::size_t i = 0; i < kCheckResults; ++i)
    w.Value("upload_checks_total", m.UploadChecks[i].Value(),
            Label("result", CheckResultLabel(static_cast<TCheckResult>(i))));
  w.Head("upload_transfer_log_errors_total", "counter", "Transfer log lines that failed to write.");
  w.Value("upload_transfer_log_errors_total", m.TransferLogErrors.Value());
  w.Head("upload_partials_expired_total", "counter",
         "Staged partial uploads removed after PartialExpiry without a write.");
  w.Value("upload_partials_expired_total", m.PartialsExpired.Value());
  w.Head("upload_partials_staged", "gauge",
         "Staged partial uploads at the last pass of the expiry sweep.");
  w.Value("upload_partials_staged", m.PartialsStaged.Value());
  w.Head("upload_tls_handshakes_total", "counter",
         "TLS handshakes on the TLS port: ok (a full one, or a resumed session), or failed, by "
         "reason.");
  // Index 0 is a full handshake and 1 a resumed one, as TlsHandshakeDone files them. Failures
  // share the family and both label names, so a sum over result gives totals.
  w.Value("upload_tls_handshakes_total", m.TlsHandshakesDone[0].Value(),
          Label("result", "ok") + "," + Label("reason", "full"));
  w.Value("upload_tls_handshakes_total", m.TlsHandshakesDone[1].Value(),
          Label("result", "ok") + "," + Label("reason", "resumed"));
  for (std::size_t i = 0; i < kTlsFailures; ++i)
    w.Value("upload_tls_handshakes_total", m.TlsHandshakesFailed[i].Value(),
            Label("result", "failed") + "," +
                Label("reason", TlsFailureLabel(static_cast<TTlsFailure>(i))));
  w.Head("upload_tls_client_certificates_refused_total", "counter",
         "Client certificates refused in the TLS handshake, by reason.");
  for (std::size_t i = 0; i < kCertificateRefusals; ++i)
    w.Value("upload_tls_client_certificates_refused_total", m.TlsCertificatesRefused[i].Value(),
            Label("reason", CertificateRefusalLabel(static_cast<TCertificateRefusal>(i))));
  // Get returns a copy, so the loop below runs without the lock and a reload meanwhile does not
  // disturb it.
  const auto expiry = m.TlsExpiry.Get();
  // With no gauges the heads are left out as well, and so is the warning time, which means nothing
  // without them.
  if (!expiry.empty()) {
    w.Head("upload_tls_certificate_expiry_timestamp_seconds", "gauge",
           "When each certificate (notAfter) and revocation list (nextUpdate) of the TLS files in "
           "use ends, in seconds since 1970.");
    // End is signed but is written as unsigned: the floor of 0 keeps a time before 1970 from
    // wrapping to one far in the future.
    for (const auto& gauge : expiry)
      w.Value("upload_tls_certificate_expiry_timestamp_seconds",
              static_cast<std::uint64_t>(std::max<std::int64_t>(gauge.End, 0)),
              Label("kind", gauge.Kind) + "," + Label("subject", gauge.Subject));
    w.Head("upload_tls_expiry_warning_seconds", "gauge",
           "TlsExpiryWarning: how long before a certificate's or list's end the server warns.");
    w.Value("upload_tls_expiry_warning_seconds",
            static_cast<std::uint64_t>(std::max<std::int64_t>(m.TlsExpiry.Warning(), 0)));
  }
  // Without a disk reading the family is absent; writing zeros would look like a full disk.
  if (extras.HaveDisk) {
    w.Head("upload_disk_free_bytes", "gauge",
           "Bytes an unprivileged writer may still use on the upload root's file system.");
    w.Value("upload_disk_free_bytes", extras.DiskFreeBytes);
    w.Head("upload_disk_free_inodes", "gauge",
           "Files and folders that can still be made on the upload root's file system.");
    w.Value("upload_disk_free_inodes", extras.DiskFreeInodes);
    w.Head("upload_disk_min_free_bytes", "gauge",
           "The free space MinFreeSpace keeps on that file system, in bytes; 0: no floor.");
    w.Value("upload_disk_min_free_bytes", extras.DiskFloorBytes);
  }
  w.Head("upload_chunk_write_seconds", "histogram",
         "Time from a chunk's last byte to its reply (written, inflated, synced when final).");
  // Taken once for all the lines below, so that the +Inf bucket and the count are the same number,
  // as the format requires. The sum is loaded separately and may include an observation the
  // buckets do not.
  const auto counts = m.ChunkWrite.Cumulative();
  for (std::size_t i = 0; i < TDurationHistogram::kBounds.size(); ++i) {
    char bound[32];
    // %g drops trailing zeros, so the labels read 0.00025, 0.5 and 1.
    std::snprintf(bound, sizeof bound, "%g", TDurationHistogram::kBounds[i]);
    w.Value("upload_chunk_write_seconds_bucket", counts[i], Label("le", bound));
  }
  w.Value("upload_chunk_write_seconds_bucket", counts.back(), Label("le", "+Inf"));
  w.Value("upload_chunk_write_seconds_sum", m.ChunkWrite.SumSeconds());
  w.Value("upload_chunk_write_seconds_count", counts.back());
  w.Head("upload_listening", "gauge",
         "1 while the upload listener takes connections, 0 while it is stopped or stopping.");
  // The explicit type picks the integer overload; a plain int would be ambiguous between it and
  // the double one.
  w.Value("upload_listening", std::uint64_t{extras.Listening ? 1u : 0u});
  w.Head("upload_build_info", "gauge", "The server's version, as a label; always 1.");
  w.Value("upload_build_info", std::uint64_t{1}, Label("version", extras.Version));
  FormatProcessMetrics(out);
}

}  // namespace upload
