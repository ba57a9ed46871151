// TMetrics: the server's counters and gauges, which the layers count into as
// things happen and the telemetry listener writes out in the Prometheus text
// format (FormatMetrics) when it is scraped.
//
// Counting costs a relaxed atomic add: no lock, no allocation. The counters
// that move per chunk (the bytes, the chunk histogram) sit on cache lines of
// their own, so the connection threads that add to them do not also fight
// over their neighbours. A scrape reads each value once; values read together
// may be a few events apart, as any scrape of a running server is.
//
// One registry per process (Metrics()), as a process has one /metrics: the
// window and upload-serverd run one server each, and in-process tests read
// differences. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "upload/base/Error.h"
#include "upload/base/TlsOutcome.h"

namespace upload {

// A monotonic count, or a gauge that goes up and down (Add with a negative
// delta through Sub).
class TCounter {
 public:
  void Add(std::uint64_t n = 1) { FValue.fetch_add(n, std::memory_order_relaxed); }
  void Sub(std::uint64_t n = 1) { FValue.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return FValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> FValue{0};
};

// A histogram of durations with fixed buckets (seconds, upper bounds); the
// buckets are kept apart and added up when written.
class TDurationHistogram {
 public:
  static constexpr std::array<double, 14> kBounds = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
  void Observe(std::chrono::nanoseconds duration);
  // Cumulative counts per bound, then the count of all (+Inf).
  std::array<std::uint64_t, kBounds.size() + 1> Cumulative() const;
  double SumSeconds() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> FBuckets{};
  std::atomic<std::uint64_t> FSumNs{0};
};

// How an upload ended: complete, or why not, as a value beside the reason's
// text. A small fixed set: the incomplete ones label
// upload_uploads_incomplete_total.
enum class TUploadEnd {
  Disconnected,  // the client closed or vanished
  Silent,        // the client fell silent, or took no reply
  Replaced,      // a new cmdBeginFile on the same connection
  Short,         // cmdEndFile before the announced length
  Limit,         // MaxFileSize, MinFreeSpace or a client's quota
  Stopping,      // the server stopped
  Failed,        // anything else: a refused name, damaged data, a full disk
  Complete,
};
inline constexpr std::size_t kIncompleteEnds = 7;  // the ones before Complete
// "disconnected", "timeout", "replaced", "short", "limit", "stopping",
// "failed"; "complete".
std::string_view UploadEndLabel(TUploadEnd end);
// How an upload ends when an error of this kind ends it.
TUploadEnd UploadEndOf(TErrorKind kind);

// Why a connection was refused at the door.
// PerClient: MaxConnectionsPerClient, once the client's name is known.
enum class TRefusal { MaxConnections, PerAddress, Deny, NotAllowed, Proxy, PerClient };
inline constexpr std::size_t kRefusals = 6;
std::string_view RefusalLabel(TRefusal refusal);

// The outcome of one run of the upload hook.
enum class THookOutcome { Ok, Failed, Timeout, Dropped };
inline constexpr std::size_t kHookOutcomes = 4;
std::string_view HookOutcomeLabel(THookOutcome outcome);
// How a check before an upload ended (UploadCheckHook): "admitted",
// "refused", "timeout", "busy" (every job running).
enum class TCheckResult { Admitted, Refused, Timeout, Busy };
inline constexpr std::size_t kCheckResults = 4;
std::string_view CheckResultLabel(TCheckResult result);

// When each certificate and revocation list of the TLS files in use ends
// (upload_tls_certificate_expiry_timestamp_seconds{kind,subject}): replaced
// whenever the files load, read when a scrape asks. Thread-safe.
class TTlsExpiryGauges {
 public:
  struct TGauge {
    std::string Kind;      // server_certificate, client_ca, crl
    std::string Subject;   // a certificate's subject, a list's issuer
    std::int64_t End = 0;  // seconds since 1970
  };
  // One gauge per kind and subject: of two with the same, the earlier end;
  // warning: TlsExpiryWarning in seconds, told beside them
  // (upload_tls_expiry_warning_seconds) so that an alert warns when the
  // server does.
  void Set(const std::vector<TGauge>& gauges, std::int64_t warning = 0);
  std::vector<TGauge> Get() const;
  std::int64_t Warning() const;

 private:
  mutable std::mutex FMutex;
  std::vector<TGauge> FGauges;  // guarded by FMutex
  std::int64_t FWarning = 0;    // guarded by FMutex
};

struct TMetrics {
  // Per chunk: each on a line of its own.
  alignas(64) TCounter BytesReceived;
  alignas(64) TDurationHistogram ChunkWrite;  // a chunk's last byte to its reply

  // Per connection or per upload.
  alignas(64) TCounter ConnectionsOpen;  // gauge
  TCounter ConnectionsServed;
  TCounter ConnectionsRefused;
  std::array<TCounter, kRefusals> Refusals;
  TCounter UploadsActive;                                   // gauge
  std::array<TCounter, 2> UploadsCompleted;                 // [compressed]
  std::array<TCounter, kIncompleteEnds> UploadsIncomplete;  // by TUploadEnd
  TCounter UploadsResumed;
  TCounter ChunksRejected;  // chunks whose check failed, sent again
  TCounter DirsCreated;
  std::array<TCounter, kHookOutcomes> HookRuns;
  TCounter HookQueueLength;  // gauge
  std::array<TCounter, kCheckResults> UploadChecks;
  TCounter TransferLogErrors;
  // Uploads, folders and connections that the storage failed, by its error
  // number (kStorageErrors, StorageErrorIndex).
  std::array<TCounter, kStorageErrors> StorageErrors;
  // Hidden partial uploads: removed by the expiry sweep, and staged at its
  // last pass (a gauge).
  TCounter PartialsExpired;
  TCounter PartialsStaged;
  // The TLS port's handshakes: done ([resumed]), failed by reason, and the
  // client certificates among those refused by reason.
  std::array<TCounter, 2> TlsHandshakesDone;
  std::array<TCounter, kTlsFailures> TlsHandshakesFailed;
  std::array<TCounter, kCertificateRefusals> TlsCertificatesRefused;
  TTlsExpiryGauges TlsExpiry;

  void Refused(TRefusal refusal) {
    ConnectionsRefused.Add();
    Refusals[static_cast<std::size_t>(refusal)].Add();
  }
  // errorNumber: one of kStorageErrors' (others are not counted).
  void StorageFailed(int errorNumber) {
    const std::size_t index = StorageErrorIndex(errorNumber);
    if (index < kStorageErrors) StorageErrors[index].Add();
  }
  void HookRan(THookOutcome outcome) { HookRuns[static_cast<std::size_t>(outcome)].Add(); }
  void UploadChecked(TCheckResult result) { UploadChecks[static_cast<std::size_t>(result)].Add(); }
  void TlsHandshakeDone(bool resumed) { TlsHandshakesDone[resumed ? 1 : 0].Add(); }
  void TlsHandshakeFailed(TTlsFailure failure, TCertificateRefusal refusal) {
    TlsHandshakesFailed[static_cast<std::size_t>(failure)].Add();
    if (failure == TTlsFailure::ClientCertificate)
      TlsCertificatesRefused[static_cast<std::size_t>(refusal)].Add();
  }
};

TMetrics& Metrics();

// What a scrape adds to the registry's own values: read when it is asked.
struct TScrapeExtras {
  bool Listening = false;  // the upload listener takes connections
  bool HaveDisk = false;
  std::uint64_t DiskFreeBytes = 0;
  std::uint64_t DiskFreeInodes = 0;
  std::uint64_t DiskFloorBytes = 0;  // MinFreeSpace in bytes on that file system; 0: none
  std::string_view Version;
};

// Every metric in the Prometheus text format 0.0.4, with HELP and TYPE, the
// process_* metrics included (ProcessStats.h). Appends to out.
void FormatMetrics(const TMetrics& metrics, const TScrapeExtras& extras, std::string& out);

}  // namespace upload
