// Where an upload's bytes go, behind one interface: the connection processor
// speaks the wire and hands what happens to the bytes to a store.
//
//   Begin      cmdBeginFile: place the upload, open the upload file   -> offset, rename number
//   Wrote      a chunk's bytes reached the upload file
//   Continues  the client goes on after this chunk
//   Received   the client's last chunk, before rpAllReceived: what it says is kept
//   Complete   cmdEndFile with the announced length reached: the file is whole at its name
//              (when the client sent its digest, only once the file matches it)
//   Abandon    the upload ends unfinished: what is on disk stays, to be continued
//   Close      the upload is over: everything of it is let go
//
// The stores (each in its own file):
//   TInPlaceStore    the upload grows at its own name (PartialUploads=in-place)
//   TStagedStore     it grows in the staging folder, and moves to its name whole (hidden)
//   TInflatingStore  wraps either: a zlib stream or a zstd frame decoded as it arrives, put in
//                    place at the end
//
// A store keeps the durability policy of what it writes (the file's sync, its
// folder's shared sync: TFolderSync), so the order in which a reply follows its
// sync is decided in one place. Every operation throws TError when it fails;
// the connection then ends, and the store is told Abandon and Close.
//
// The upload file is the processor's own (it owns it for the connection's
// life); Begin opens it, and the store acts on it until Close. A store belongs
// to one processor and is used by its thread; its memory is fixed when it is
// made.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "upload/files/DiskGuard.h"
#include "upload/files/FolderSync.h"
#include "upload/files/PosixFile.h"
#include "upload/files/UploadTree.h"
#include "upload/session/UploadTarget.h"

namespace upload {

// What cmdBeginFile asks besides the target.
struct TUploadStart {
  bool Restart = false;  // an existing shorter file is rewritten from its start
  bool Keep = false;  // an existing file at least as long stays; the upload takes a numbered name
  // Why the last cmdMakeDir could not make the target's folder (errno); 0: it could. A file
  // then cannot be created there, and the upload is told this reason rather than ENOENT.
  int FolderError = 0;
  std::string_view Client{};      // the peer's address, for what the store writes down
  std::string_view ClientName{};  // its name (certificate, balancer); empty: none
  // The client sends the file's digest with cmdEndFile (file checks): the
  // file reaches its name only at the completion, once the digest matches.
  bool DigestFollows = false;
  // The client knows the kinds of compressed uploads (zstd agreed): a partial
  // whose bytes cannot begin a stream of the upload's kind (another kind's,
  // or a plain file's) is not continued but rewritten from its start.
  bool KindChecked = false;
};

// The file's digest at the completion (file checks): the client's CRC32C of
// the file as it is to be stored, and the server's own of the bytes received
// (the stream's, when they travelled compressed: the store that inflates them
// checks its own of the inflated bytes).
struct TFileCheck {
  std::uint32_t Expected = 0;
  std::uint32_t Received = 0;
};

// The name of the extended attribute that keeps a checked file's digest, as
// 8 lowercase hex digits.
inline constexpr const char* kDigestAttribute = "user.upload.crc32c";

// Where the upload continues: rpFileReady's fields.
struct TPlacement {
  std::uint64_t Offset = 0;        // where the client sends from
  std::uint32_t RenameNumber = 0;  // n of the numbered name; 0: the target keeps its name
  // What the placement did to the disk, for the client's quota: the bytes of
  // an existing upload file it cut (a rewrite, an older upload's staged
  // file), whether the upload file is new, and with hidden partials the
  // length of the file at the target's name that the completion replaces.
  std::uint64_t Cut = 0;
  bool Created = false;
  std::optional<std::uint64_t> AtName{};
};

class TUploadStore {
 public:
  virtual ~TUploadStore() = default;

  // Places the upload at target and opens file, positioned where the next
  // bytes go. The keep case renames target.
  virtual TPlacement Begin(TFile& file, TUploadTarget& target, const TUploadStart& start) = 0;
  // n bytes of a chunk reached the file.
  virtual void Wrote(std::size_t n) = 0;
  virtual void Continues() = 0;
  virtual void Received() = 0;
  // The file is whole at its name already, before Complete.
  virtual bool Final() const = 0;
  // Returns the file's final length (inflated, when it travelled compressed).
  // check (null: none) must match first: a file that does not throws TError
  // of the kind Damaged, and stays as it is (not moved, nor inflated into
  // place); one that matches keeps its digest in kDigestAttribute.
  virtual std::uint64_t Complete(const TFileCheck* check) = 0;
  virtual void Abandon() = 0;
  virtual void Close() = 0;
};

// Keeps digest on file (kDigestAttribute), where its file system keeps
// extended attributes.
void KeepDigest(TFile& file, std::uint32_t digest);

// A store that keeps the upload's bytes in a file of its own (in place or
// staged), which TInflatingStore can wrap: the part both share, the
// durability of the upload file.
class TFileStore : public TUploadStore {
 public:
  void Wrote(std::size_t n) override;
  void Close() override;

  // The folder that holds the upload file's entry while the upload runs; a
  // file made there can replace the target with one rename.
  virtual std::string_view EntryFolder() const = 0;
  // Puts the content of temporary at the target in place of the bytes
  // received, while the upload's lock is held.
  virtual void ReplaceWith(TTemporaryFile& temporary) = 0;
  // The bytes and the file's entry as they stand, on stable storage (with
  // TDurability::Sync); once, until more bytes arrive.
  void MakeDurable();
  // Throws TError (Damaged) when check (null: none) does not match the bytes
  // received; otherwise keeps the digest on the upload file, or on file when
  // given (the file that will take the target's place).
  void Verify(const TFileCheck* check, TFile* file = nullptr);

  TDiskGuard& Disk() { return FDisk; }
  TFile& File() { return *FFile; }
  const TUploadTarget& Target() const { return *FTarget; }

 protected:
  TFileStore(TUploadTree& files, TDiskGuard& disk) : FFiles(files), FDisk(disk) {}
  // Begin has the upload file open: its entry is in EntryFolder now, and a
  // folder sync that begins from here on covers it.
  void Opened(TFile& file, TUploadTarget& target);
  // The target's folder synced, after a new name was put there.
  void SyncTargetFolder();

  TUploadTree& FFiles;
  TDiskGuard& FDisk;
  TFile* FFile = nullptr;  // the upload file, from Begin to Close
  TUploadTarget* FTarget = nullptr;

 private:
  TFolderSync::TTicket FTicket;
  static constexpr std::uint64_t kNotSynced = ~std::uint64_t{0};
  std::uint64_t FSyncedAt = kNotSynced;  // the file's length when it was last made durable
};

}  // namespace upload
