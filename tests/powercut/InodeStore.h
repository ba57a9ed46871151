// TInodeStore: the state of the power-cut file system, a tree of inodes in
// memory kept twice over: the live state that programs see while the power is
// on, and the durable state that a machine would find after losing power.
//
// The durable state follows the weakest promise POSIX makes:
//   - a file's content and mode become durable only with an fsync or
//     fdatasync of that file (or a sync of the whole file system);
//   - a name (create, mknod, mkdir, symlink, link, unlink, rmdir, each half of
//     a rename) becomes durable only with an fsync of the folder it is in.
//     A rename between two folders needs both folders synced;
//   - at a cut, every inode takes back its durable content and every folder
//     its durable names; an inode that no durable name reaches is gone.
// A file whose name is durable but whose data was never synced therefore
// comes back empty, and one synced once comes back as it was then.
//
// Every operation answers 0 or an errno value. While the power is off every
// operation but the kernel's own bookkeeping (forget, release) answers EIO.
// Open files and folders are handles that belong to one power period: after
// a cut, a handle from before it answers EIO for good.
//
// Inode numbers are never reused, so the kernel's references to inodes that a
// cut removed stay harmless: they name nothing.
//
// Thread safe: one mutex guards the whole store, so the file system's loop
// may run on many threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace powercut {

using TIno = std::uint64_t;
inline constexpr TIno kRootIno = 1;

// What stat shows of an inode.
struct TAttr {
  TIno Ino = 0;
  mode_t Mode = 0;
  nlink_t Links = 0;
  std::uint64_t Size = 0;
  uid_t Uid = 0;
  gid_t Gid = 0;
  timespec Atime{}, Mtime{}, Ctime{};

  struct stat Stat() const;
};

// Which attributes a SetAttr changes.
struct TAttrChange {
  const mode_t* Mode = nullptr;
  const uid_t* Uid = nullptr;
  const gid_t* Gid = nullptr;
  const std::uint64_t* Size = nullptr;
  const timespec* Atime = nullptr;  // UTIME_NOW is understood
  const timespec* Mtime = nullptr;
};

struct TDirEntry {
  std::string Name;
  TIno Ino = 0;
  mode_t Mode = 0;
};

// What was lost at a cut, for the control's answer.
struct TCutReport {
  std::size_t InodesLost = 0;       // inodes no durable name reached
  std::size_t FilesReverted = 0;    // files whose live content differed from the durable one
  std::size_t FoldersReverted = 0;  // folders whose live names differed from the durable ones
};

class TInodeStore {
 public:
  TInodeStore();

  // Loads the tree below backing as the starting state, durable as a whole.
  // Regular files, folders and symbolic links; anything else is skipped.
  void Load(const std::filesystem::path& backing);
  // Writes the durable state over the contents of backing.
  void Save(const std::filesystem::path& backing);

  // The power.
  TCutReport Cut();
  void PowerOn();
  bool PoweredOn() const;
  // A sync of the whole file system: everything live becomes durable.
  int SyncAll();

  int Lookup(TIno parent, std::string_view name, TAttr& attr);
  void Forget(TIno ino, std::uint64_t lookups);
  int GetAttr(TIno ino, TAttr& attr);
  int SetAttr(TIno ino, const TAttrChange& change, TAttr& attr);
  int ReadLink(TIno ino, std::string& target);

  // Creates name in parent: a file, a folder (S_IFDIR in mode), a symbolic
  // link (target not empty) or a special file. Counts one lookup.
  int Make(TIno parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid,
           std::string_view target, TAttr& attr);
  int Link(TIno ino, TIno parent, std::string_view name, TAttr& attr);
  int Unlink(TIno parent, std::string_view name);
  int RemoveDir(TIno parent, std::string_view name);
  // flags: 0, RENAME_NOREPLACE or RENAME_EXCHANGE.
  int Rename(TIno parent, std::string_view name, TIno newParent, std::string_view newName,
             unsigned flags);

  // Open files and folders. The handle is for Read, Write, Fsync, List and
  // Release.
  int Open(TIno ino, bool folder, std::uint64_t& handle);
  void Release(std::uint64_t handle);
  int Read(std::uint64_t handle, std::uint64_t offset, std::size_t size, std::string& out);
  int Write(std::uint64_t handle, std::uint64_t offset, const char* data, std::size_t size);
  int Allocate(std::uint64_t handle, std::uint64_t offset, std::uint64_t length);
  // Makes the file's content and mode durable (with or without datasync: the
  // size is part of the data here).
  int Fsync(std::uint64_t handle);
  // Makes the folder's names durable.
  int FsyncDir(std::uint64_t handle);
  // The folder's entries as they were when it was opened, "." and ".." first.
  int List(std::uint64_t handle, std::vector<TDirEntry>*& entries);

 private:
  struct TInode {
    mode_t Mode = 0;
    mode_t DurableMode = 0;
    uid_t Uid = 0;
    gid_t Gid = 0;
    timespec Atime{}, Mtime{}, Ctime{};
    std::string Data;                                         // a file's content, a link's target
    std::string DurableData;                                  // the content as of the last sync
    std::map<std::string, TIno, std::less<>> Entries;         // a folder's names
    std::map<std::string, TIno, std::less<>> DurableEntries;  // as of the last sync
    TIno Parent = 0;                                          // a folder's live parent
    std::uint32_t Links = 0;                                  // live names
    std::uint32_t DurableLinks = 0;                           // durable names
    std::uint64_t Lookups = 0;                                // the kernel's references
    std::uint32_t Opens = 0;
  };
  struct THandle {
    TIno Ino = 0;
    std::uint64_t Epoch = 0;
    std::vector<TDirEntry> Listing;
  };

  TInode* Find(TIno ino);
  TInode* FindFolder(TIno ino, int& error);
  THandle* FindHandle(std::uint64_t handle, int& error);
  TAttr AttrOf(TIno ino, const TInode& inode) const;
  TIno NewInode(mode_t mode, uid_t uid, gid_t gid);
  void Unname(TInode& inode);
  void Collect(TIno ino);
  void SetDurableEntries(TIno folder, std::map<std::string, TIno, std::less<>> entries);
  void Touch(TInode& inode);
  void LoadTree(const std::filesystem::path& path, TIno folder);
  void SaveTree(const std::filesystem::path& path, TIno folder);

  mutable std::mutex FMutex;
  std::map<TIno, TInode> FInodes;             // guarded by FMutex
  std::map<std::uint64_t, THandle> FHandles;  // guarded by FMutex
  TIno FNextIno = kRootIno + 1;               // guarded by FMutex
  std::uint64_t FNextHandle = 1;              // guarded by FMutex
  std::uint64_t FEpoch = 0;                   // guarded by FMutex; a cut starts a new one
  bool FPowered = true;                       // guarded by FMutex
};

}  // namespace powercut
