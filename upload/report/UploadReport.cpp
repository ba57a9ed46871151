/*
 * Tells what happened to uploads and connections, each as one line of text on the event log, and
 * passes an ended upload on to the transfer log and the hook queue. The methods that tell a
 * refusal or a failure first ask whether their level is enabled, so that no text is built for
 * nothing, and those that can meet a storage failure finish through LogEnding. The transfer log,
 * hooks and check can be swapped at any time: a caller copies the shared pointers under FMutex and
 * works on the copies after letting go of it.
 */
#include "upload/report/UploadReport.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "upload/base/Crc32c.h"
#include "upload/base/Error.h"
#include "upload/report/HookRunner.h"
#include "upload/report/TransferLog.h"

namespace upload {

// Bytes from 0x20 to 0x7e stay and the rest are escaped, so a newline in a name can't split the
// log line. A backslash is not escaped itself, so the text can't be turned back into the bytes
// with certainty.
std::string ClientPathText(std::string_view clientPath) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const char c : clientPath) {
    // Where char is signed, a byte such as 0xe9 would be negative and make a bad index into kHex
    // below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      text += c;
    } else {
      text += "\\x";
      // High half first: 0xe9 gives 14 and 9, written "e9".
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    }
  }
  return text;
}

// Fills FFields from the start and returns the part in use. A second call overwrites the buffers
// the first result points into. There are nine add calls at most, which is the size of FFields: a
// new field needs a larger array.
std::span<const TLogField> TUploadFields::Of(const TUploadEvent& event) {
  std::size_t count = 0;
  const auto add = [&](std::string_view name, std::string_view value) {
    FFields[count++] = {name, value};
  };
  add("UPLOAD_PATH", event.HostPath);
  add("UPLOAD_RELATIVE_PATH", event.RelativePath());
  // The largest 64-bit value has 20 digits, so with its final zero it fits the 24-byte buffers and
  // snprintf's result is the true length.
  const auto number = [](char* out, std::size_t size, std::uint64_t value) {
    return std::string_view(out, static_cast<std::size_t>(std::snprintf(
                                     out, size, "%llu", static_cast<unsigned long long>(value))));
  };
  add("UPLOAD_SIZE", number(FSize, sizeof FSize, event.FinalSize));
  add("UPLOAD_BYTES_RECEIVED", number(FReceived, sizeof FReceived, event.BytesReceived));
  add("UPLOAD_COMPRESSED", event.Compressed ? "1" : "0");
  if (event.Crc32c) {
    FormatCrc32c(*event.Crc32c, FCrc32c);
    add("UPLOAD_CRC32C", {FCrc32c, 8});
  }
  // The times come from the system clock, which can be set back during an upload; a negative span
  // is written as "0.000".
  const double seconds = std::chrono::duration<double>(event.End - event.Start).count();
  add("UPLOAD_SECONDS",
      {FSeconds, static_cast<std::size_t>(std::snprintf(FSeconds, sizeof FSeconds, "%.3f",
                                                        seconds > 0 ? seconds : 0.0))});
  add("CLIENT", event.Client);
  if (!event.ClientName.empty()) add("CLIENT_NAME", event.ClientName);
  return {FFields, count};
}

namespace {
// An index of kStorageErrors or more stands for a number that is not one of the known storage
// errors.
bool IsStorageError(int storageError) {
  return StorageErrorIndex(storageError) < kStorageErrors;
}

// Ends line with the reason and logs it: a warning of kind, or, when the
// storage failed, an error of the kind "storage" with "storage error EIO: "
// before the reason, whose floods are counted by the error's number.
void LogEnding(TEventLog& events, std::string& line, std::string_view reason, int storageError,
               std::string_view kind) {
  if (IsStorageError(storageError)) {
    const std::string_view name = StorageErrorName(StorageErrorIndex(storageError));
    line += "storage error ";
    line += name;
    line += ": ";
    line += reason;
    events.Log(TLogLevel::Error, "storage", line, name);
    return;
  }
  line += reason;
  events.Log(TLogLevel::Warning, kind, line);
}

// Must give the level LogEnding will use, as callers test it with Enabled before they build the
// line.
TLogLevel EndingLevel(int storageError) {
  return IsStorageError(storageError) ? TLogLevel::Error : TLogLevel::Warning;
}

// Wraps a borrowed pointer with a deleter that does nothing, so lent and shared objects fit the
// same fields. A null pointer still tests as false, which the callers rely on.
template <class T>
std::shared_ptr<T> Lent(T* object) {
  return std::shared_ptr<T>(object, [](T*) {});
}
}  // namespace

TUploadReport::TUploadReport(TEventLog& events, TTransferLog* transfers, THookRunner* hooks)
    : FEvents(events), FTransfers(Lent(transfers)), FHooks(Lent(hooks)) {}

void TUploadReport::SetTransferLog(std::shared_ptr<TTransferLog> transfers) {
  std::lock_guard lock(FMutex);
  FTransfers = std::move(transfers);
}

void TUploadReport::SetHooks(std::shared_ptr<THookRunner> hooks) {
  std::lock_guard lock(FMutex);
  FHooks = std::move(hooks);
}

void TUploadReport::SetCheck(std::shared_ptr<TUploadCheck> check) {
  std::lock_guard lock(FMutex);
  FCheck = std::move(check);
}

// The lock covers only the copy. The check may run up to its time limit, and holding FMutex that
// long would stall every other upload's start and end. The copy keeps the check alive if SetCheck
// replaces it meanwhile.
TCheckOutcome TUploadReport::CheckUpload(const TUploadEvent& upload, const TCheckRequest& request,
                                         int stopFd) const {
  std::shared_ptr<TUploadCheck> check;
  {
    std::lock_guard lock(FMutex);
    check = FCheck;
  }
  // A default outcome is Admitted, with no reason.
  if (!check) return {};
  return check->Run(upload, request, stopFd);
}

// The transfer line is written first, then the event log, and the hook is queued last.
void TUploadReport::UploadEnded(const TUploadEvent& event) const {
  std::shared_ptr<TTransferLog> transfers;
  std::shared_ptr<THookRunner> hooks;
  {
    std::lock_guard lock(FMutex);
    transfers = FTransfers;
    hooks = FHooks;
  }
  // An upload whose path was refused has no host path to write, so it shows on the event log
  // alone.
  if (transfers && !event.HostPath.empty()) transfers->Write(event);
  // A complete upload is a debug line, or under systemd an info entry of the
  // journal with its fields; an incomplete one a warning, or an error when
  // the storage failed it.
  const bool journal = event.Complete() && FEvents.HasJournal();
  const TLogLevel level = !event.Complete() ? EndingLevel(event.StorageError)
                          : journal         ? TLogLevel::Info
                                            : TLogLevel::Debug;
  if (FEvents.Enabled(level)) {
    std::string line = event.Complete() ? "upload complete: " : "upload incomplete: ";
    // With no host path, the client's raw bytes are shown, escaped.
    line += event.HostPath.empty() ? "(refused) " + ClientPathText(event.ClientPath)
                                   : std::string(event.HostPath);
    line += " from ";
    line += event.Client;
    if (!event.ClientName.empty()) {
      line += " (";
      line += ClientPathText(event.ClientName);
      line += ')';
    }
    line += ", ";
    line += std::to_string(event.BytesReceived);
    line += " bytes received, ";
    line += std::to_string(event.FinalSize);
    line += event.Compressed ? " bytes on disk, compressed" : " bytes on disk";
    if (event.Crc32c) {
      // Eight hex digits and the final zero that the append below needs.
      char digest[9];
      FormatCrc32c(*event.Crc32c, digest);
      line += ", crc32c ";
      line += digest;
    }
    if (!event.Complete()) {
      line += ": ";
      LogEnding(FEvents, line, event.Reason, event.StorageError, "incomplete");
    } else if (journal) {
      // Holds the texts the entry points to, so it must live until LogEntry returns.
      TUploadFields fields;
      FEvents.LogEntry(level, line, fields.Of(event));
    } else {
      FEvents.Log(TLogLevel::Debug, "", line);
    }
  }
  // Outside the level test: hooks run for complete uploads whatever the log level.
  if (hooks && event.Complete()) hooks->Enqueue(event);
}

// The kind "bad-input" is used only when storageError is no known storage error; otherwise
// LogEnding logs under "storage".
void TUploadReport::ConnectionEnded(std::string_view client, std::string_view reason,
                                    int storageError) const {
  if (!FEvents.Enabled(EndingLevel(storageError))) return;
  std::string line = "connection from ";
  line += client;
  line += " ended: ";
  LogEnding(FEvents, line, reason, storageError, "bad-input");
}

void TUploadReport::FileRefused(std::string_view client, std::string_view reason,
                                int storageError) const {
  if (!FEvents.Enabled(EndingLevel(storageError))) return;
  std::string line = "upload from ";
  line += client;
  line += " refused: ";
  LogEnding(FEvents, line, reason, storageError, "file-refused");
}

// The folder is the client's own bytes and is escaped; client and reason go in as they are given.
void TUploadReport::FolderRefused(std::string_view client, std::string_view clientFolder,
                                  std::string_view reason, int storageError) const {
  if (!FEvents.Enabled(EndingLevel(storageError))) return;
  std::string line = "folder ";
  line += ClientPathText(clientFolder);
  line += " from ";
  line += client;
  line += " not made: ";
  LogEnding(FEvents, line, reason, storageError, "folder-refused");
}

// Always a warning, with the kind "chunk-check". Chunk 7 asked for again from 4096 ends in "asked
// for again from byte 4096".
void TUploadReport::ChunkRejected(std::string_view client, std::string_view hostPath,
                                  std::uint32_t chunk, std::uint64_t offset) const {
  if (!FEvents.Enabled(TLogLevel::Warning)) return;
  std::string line = "chunk ";
  line += std::to_string(chunk);
  line += " of ";
  line += hostPath;
  line += " from ";
  line += client;
  line += " did not match its CRC32C: asked for again from byte ";
  line += std::to_string(offset);
  FEvents.Log(TLogLevel::Warning, "chunk-check", line);
}

// No storage error can be given here, so the line is a plain warning and does not pass through
// LogEnding.
void TUploadReport::ClientRefused(std::string_view client, std::string_view reason) const {
  if (!FEvents.Enabled(TLogLevel::Warning)) return;
  std::string line = "connection from ";
  line += client;
  line += " refused: ";
  line += reason;
  FEvents.Log(TLogLevel::Warning, "client-refused", line);
}

}  // namespace upload
