// Group commit of folder entries: an upload whose file name must be durable
// before its reply syncs the file's folder, and one fsync of a folder serves
// every upload whose entry was made (or found) before that fsync began. Files
// finishing together in one folder so share one folder sync instead of each
// paying for its own; a sync already running when a ticket is taken does not
// count for it, as it may have begun before the entry was made.
//
// One process-wide table of folders by host path, fixed in size: a folder
// whose slot another folder holds is synced on its own, which costs time and
// never durability. Any thread; a slot's state is guarded by its mutex.
#pragma once

#include <cstdint>
#include <string_view>

namespace upload {

class TFolderSync {
 public:
  // What a sync must cover: taken after the entry was made or found.
  struct TTicket {
    int Slot = -1;  // -1: the folder's slot was taken, sync on its own
    std::uint64_t Epoch = 0;
    std::uint64_t Entry = 0;
  };

  // The table of this process.
  static TFolderSync& Instance();

  // A ticket for an entry of folder (a host path, no trailing separator).
  TTicket Note(std::string_view folder);
  // Returns once a sync of folder that began after the ticket was taken has
  // ended, running one when none is under way. Throws TSystemError when the
  // sync fails.
  void Sync(std::string_view folder, const TTicket& ticket);

  // Folders whose every level was durable once (by device and inode): a
  // folder asked for again and again, as each connection of a client names
  // its folder, is synced the first time only. Fixed in size: a folder pushed
  // out is synced again, which costs time and never durability.
  static bool KnownDurable(std::uint64_t device, std::uint64_t inode);
  static void MarkDurable(std::uint64_t device, std::uint64_t inode);

 private:
  TFolderSync() = default;
};

}  // namespace upload
