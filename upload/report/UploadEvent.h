// TUploadEvent: how one upload ended. The connection processor emits one when
// an upload ends: its connection closes, or a new cmdBeginFile on the same
// connection replaces it. The transfer log, the event log and the upload hook
// are all fed from it (UploadReport.h).
//
// An event is a view: its texts point into the processor, which keeps them in
// fields fixed at its creation, and are valid only during the call that hands
// the event on. Whoever keeps something copies it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "upload/metrics/Metrics.h"

namespace upload {

struct TUploadEvent {
  std::chrono::system_clock::time_point Start;  // when cmdBeginFile arrived
  std::chrono::system_clock::time_point End;
  std::string_view Client;          // the peer's address
  std::string_view ClientName;      // the client's name (certificate, balancer); empty: none
  std::string_view Root;            // the upload root, absolute
  std::string_view HostPath;        // absolute; empty when the client's path was refused
  std::string_view ClientPath;      // the bytes the client named (folder + name), code page as sent
  std::uint64_t BytesReceived = 0;  // chunk bytes written on this connection
  std::uint64_t FinalSize = 0;      // the file's length at the end (inflated when complete)
  bool Compressed = false;          // travelled as one zlib stream
  TUploadEnd Ending = TUploadEnd::Failed;
  // The complete file's CRC32C, checked against the client's (file checks);
  // none when unchecked.
  std::optional<std::uint32_t> Crc32c;
  std::string_view Reason;  // why it is incomplete, in words; empty when complete
  // The error number when the storage failed it (StorageErrorOf: EIO,
  // ENOTCONN, ENOSPC...); 0 otherwise.
  int StorageError = 0;

  bool Complete() const { return Ending == TUploadEnd::Complete; }

  // HostPath below the root, starting with '/'; empty when refused.
  std::string_view RelativePath() const {
    if (HostPath.size() <= Root.size()) return {};
    return HostPath.substr(Root.size());
  }
};

}  // namespace upload
