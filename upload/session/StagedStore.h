// TStagedStore: hidden partials (PartialUploads=hidden, PartialStore.h). The
// upload file is a staged file in the staging folder, never the target, and a
// file at the target's name is always complete, so it is never continued:
//
//   a staged partial shorter than announced, of  -> continued from its length
//   the same length and compression by its         (or cut and rewritten: restart)
//   record
//   otherwise, keep flag and a complete file at  -> a staged file of the first free
//   least as long as the upload                     numbered name, reserved now
//   otherwise                                    -> a staged file from offset 0; the
//                                                   complete file, if any, is replaced
//                                                   when this one is whole
//
// A plain upload moves into place at its last chunk, after the sync and
// before rpAllReceived (Received); a compressed one is inflated by the
// TInflatingStore around this one into a file of the staging folder, which
// replaces the target at the completion (ReplaceWith). The staged file's lock
// is the upload's throughout.
//
// The staged upload's record is written once the upload outlasts its first
// chunk, or ends unfinished: an upload whole in one chunk never pays for it,
// and a crash before it loses at most that chunk's bytes.
//
// Belongs to one processor; used by its thread. Its paths are reserved when
// it is made, for a root with hidden partials (no other root uses it); the
// record's buffer is lent by the processor.
#pragma once

#include <cstdint>
#include <string>

#include "upload/files/PartialStore.h"
#include "upload/session/UploadStore.h"

namespace upload {

class TStagedStore final : public TFileStore {
 public:
  // record: kMaxPartialRecord bytes, for the record as it is read and written.
  TStagedStore(TUploadTree& files, TDiskGuard& disk, char* record);

  TPlacement Begin(TFile& file, TUploadTarget& target, const TUploadStart& start) override;
  void Continues() override;
  // Whole: moved into place (unless a digest is to be checked first);
  // otherwise kept as it stands, durable.
  void Received() override;
  bool Final() const override { return FPublished; }
  std::uint64_t Complete(const TFileCheck* check) override;
  void Abandon() override;
  void Close() override;

  std::string_view EntryFolder() const override { return FFiles.Root().PartialFolder; }
  void ReplaceWith(TTemporaryFile& temporary) override;

 private:
  // The keep case: reserves the first free numbered name with a staged file of
  // its own, as file; returns its number.
  std::uint32_t CreateNumbered(TFile& file, TUploadTarget& target);
  // Writes the upload's record, from FStarted to now.
  void WriteRecord();
  // Removes it, when there is one.
  void RemoveRecord();
  // Moves the complete staged file into place at the target.
  void Publish();

  std::string FStagedPath;  // reserved
  std::string FRecordPath;  // reserved
  char* FRecord;
  std::string_view FClient;  // who the record names
  std::string_view FClientName;
  std::int64_t FStarted = 0;  // Unix seconds
  std::uint64_t FLength = 0;  // the file's length when it moved into place
  // The record: there on disk (this upload's or an older one's), and due to
  // be written.
  bool FRecordOnDisk = false;
  bool FRecordDue = false;
  bool FPublished = false;  // the whole file is at the target
  bool FDigestFollows = false;
};

}  // namespace upload
