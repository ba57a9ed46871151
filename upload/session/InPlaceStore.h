// TInPlaceStore: an upload grows at its own name, as the protocol first had
// it (PartialUploads=in-place). cmdBeginFile finds one of four cases:
//
//   no file at the target                      -> a new file, from offset 0
//   a file shorter than the announced length   -> continued at its end (restart: cut, from 0;
//                                                 the same when the client knows the kinds of
//                                                 compression and the file cannot begin a
//                                                 stream of the upload's kind)
//   a file at least as long, no keep flag      -> rewritten: cut, from 0
//   a file at least as long, keep flag         -> the file stays; a new file at the first
//                                                 free numbered name, from 0
//
// Files are held for exclusive use (flock) from Begin to Close, so two
// connections never write one file. With TDurability::Sync the last chunk's
// reply follows the sync of the file's bytes and of its folder's entry.
//
// Belongs to one processor; used by its thread.
#pragma once

#include "upload/session/UploadStore.h"

namespace upload {

class TInPlaceStore final : public TFileStore {
 public:
  TInPlaceStore(TUploadTree& files, TDiskGuard& disk) : TFileStore(files, disk) {}

  TPlacement Begin(TFile& file, TUploadTarget& target, const TUploadStart& start) override;
  void Continues() override {}
  void Received() override { MakeDurable(); }
  bool Final() const override { return false; }
  std::uint64_t Complete(const TFileCheck* check) override;
  void Abandon() override {}

  std::string_view EntryFolder() const override { return FTarget->HostFolder(); }
  void ReplaceWith(TTemporaryFile& temporary) override;

 private:
  // Whether existing's first bytes can begin the upload's stream (MayBegin).
  static bool BeginsStream(TFile& existing, const TUploadTarget& target);
  // The keep case: creates the first free numbered file as file; returns its number.
  std::uint32_t CreateNumbered(TFile& file, TUploadTarget& target);
};

}  // namespace upload
