// TUploadReport: where the end of every upload is told, and where the
// operator's check before an upload begins is asked (SetCheck). One event per upload
// (UploadEvent.h) goes to the transfer log (when there is one), to the event
// log (an incomplete upload as a warning with its reason; one that the
// storage failed as an error, of the kind "storage", that names the error
// number: an operator's alert looks for errors; a complete one at debug
// level, or under systemd, where the event log has a journal, at info level
// as a journal entry with the fields of TUploadFields; a named client's name
// in brackets after its address, as ClientPathText writes it), and, when
// complete, to the upload hook's queue.
//
// Owned by whoever starts the server, with the logs and the hook runner it
// lends; shared by every connection. A reload swaps the transfer log and the
// hook runner (SetTransferLog, SetHooks) while uploads end: an upload takes
// both under FMutex, and the ones it took stay alive until it is told.
// Thread-safe: the parts it calls are.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "upload/base/EventLog.h"
#include "upload/report/UploadCheck.h"
#include "upload/report/UploadEvent.h"

namespace upload {

class TTransferLog;
class THookRunner;

class TUploadReport {
 public:
  // transfers and hooks may be null: none configured.
  // Lent: the caller keeps them alive as long as this object.
  explicit TUploadReport(TEventLog& events, TTransferLog* transfers = nullptr,
                         THookRunner* hooks = nullptr);

  // Shared: from the next upload's end on; null: none.
  void SetTransferLog(std::shared_ptr<TTransferLog> transfers);
  void SetHooks(std::shared_ptr<THookRunner> hooks);
  // The check before an upload begins (UploadCheck.h), from the next
  // upload's cmdBeginFile on; null: none.
  void SetCheck(std::shared_ptr<TUploadCheck> check);

  TEventLog& Events() const { return FEvents; }

  // Runs the check of an upload about to begin and waits for its word;
  // admitted when there is none. Its fields as TUploadCheck::Run reads them.
  TCheckOutcome CheckUpload(const TUploadEvent& upload, const TCheckRequest& request,
                            int stopFd) const;
  // An upload ended, complete or not.
  void UploadEnded(const TUploadEvent& event) const;
  // A connection with no upload under way was ended by what client sent,
  // or, with storageError (an error number, StorageErrorOf), by the storage.
  void ConnectionEnded(std::string_view client, std::string_view reason,
                       int storageError = 0) const;
  // With many files on one connection: an upload's cmdBeginFile from client
  // was refused for reason before the upload began (its size, the disk
  // floor, with storageError the storage); the connection goes on.
  void FileRefused(std::string_view client, std::string_view reason, int storageError = 0) const;
  // A cmdMakeDir from client was answered rpDirFailed for reason (the disk
  // guards, a failed sync, with storageError the storage), not for a
  // refused name.
  void FolderRefused(std::string_view client, std::string_view clientFolder,
                     std::string_view reason, int storageError = 0) const;
  // A chunk from client for hostPath did not match its CRC32C (chunk
  // checks): its bytes did not count, and it was asked for again from offset.
  // Something on the way damages data: the operator hears of each, a flood
  // summarised.
  void ChunkRejected(std::string_view client, std::string_view hostPath, std::uint32_t chunk,
                     std::uint64_t offset) const;
  // A connection from client was refused before its first request for
  // reason (its client name has no folder).
  void ClientRefused(std::string_view client, std::string_view reason) const;

 private:
  TEventLog& FEvents;
  mutable std::mutex FMutex;
  std::shared_ptr<TTransferLog> FTransfers;  // guarded by FMutex
  std::shared_ptr<THookRunner> FHooks;       // guarded by FMutex
  std::shared_ptr<TUploadCheck> FCheck;      // guarded by FMutex
};

// A complete upload's fields in the journal, so that journalctl selects on
// them (journalctl UPLOAD_PATH=/srv/upload-server/D/a.txt, CLIENT_NAME=...):
//   UPLOAD_PATH           the file, absolute
//   UPLOAD_RELATIVE_PATH  the same below the upload root, from '/'
//   UPLOAD_SIZE           its length on disk (inflated when it came compressed)
//   UPLOAD_BYTES_RECEIVED the chunk bytes this connection wrote
//   UPLOAD_COMPRESSED     1 when it travelled as one zlib stream, else 0
//   UPLOAD_CRC32C         its CRC32C in 8 hex digits, when it was checked
//   UPLOAD_SECONDS        from cmdBeginFile to the end, to the millisecond
//   CLIENT                the client's address
//   CLIENT_NAME           its name (certificate, balancer), when it has one
// The names are the hook's variables' (HookRunner.h), but CLIENT and
// CLIENT_NAME, the journal's words for who. Of writes into this object's
// buffers: the fields live as long as it and the event.
class TUploadFields {
 public:
  std::span<const TLogField> Of(const TUploadEvent& event);

 private:
  TLogField FFields[9];
  char FSize[24];
  char FReceived[24];
  char FCrc32c[9];
  char FSeconds[32];
};

// The bytes a client named, for a log line: printable ASCII as it is (a
// Windows path keeps its single backslashes), every other byte as \xNN
// (names are in the client's code page, not UTF-8).
std::string ClientPathText(std::string_view clientPath);

}  // namespace upload
