/*
 * Holds a file tree in memory with two states for each inode, the live one that programs see and
 * the durable one that a power cut leaves. Operations change the live state; Fsync, FsyncDir and
 * SyncAll copy it to the durable one. Cut throws the live state away, rebuilds the tree from the
 * durable names and leaves the store refusing work until PowerOn. Load fills both states from a
 * real folder and Save writes the durable one back. The operations lock FMutex themselves, while
 * helpers such as Find, Collect and AttrOf rely on the caller's lock.
 */
#include "powercut/InodeStore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <time.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

namespace powercut {

namespace {

// Files in these tests are a few tens of MiB at most; a write beyond this is
// a fault of the caller, not a file to hold in memory.
constexpr std::uint64_t kMaxFileSize = 1ull << 30;

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool IsFolder(mode_t mode) {
  return S_ISDIR(mode);
}

}  // namespace

struct stat TAttr::Stat() const {
  struct stat info {};
  info.st_ino = Ino;
  info.st_mode = Mode;
  info.st_nlink = Links;
  info.st_size = static_cast<off_t>(Size);
  info.st_uid = Uid;
  info.st_gid = Gid;
  info.st_blksize = 4096;
  // Counted in units of 512 bytes, rounded up: 1 byte gives 1 block, 513 bytes give 2.
  info.st_blocks = static_cast<blkcnt_t>((Size + 511) / 512);
  info.st_atim = Atime;
  info.st_mtim = Mtime;
  info.st_ctim = Ctime;
  return info;
}

TInodeStore::TInodeStore() {
  TInode& root = FInodes[kRootIno];
  root.Mode = root.DurableMode = S_IFDIR | 0755;
  root.Atime = root.Mtime = root.Ctime = Now();
  // The root is its own parent, so ".." stays there and Rename's walks upwards have an end.
  root.Parent = kRootIno;
  root.Links = root.DurableLinks = 1;  // the mount holds it for good
}

TInodeStore::TInode* TInodeStore::Find(TIno ino) {
  const auto found = FInodes.find(ino);
  return found == FInodes.end() ? nullptr : &found->second;
}

// Sets error in every case and returns null exactly when it is not 0, so callers test error alone.
// The power comes first: while it is off, even a missing folder gives EIO.
TInodeStore::TInode* TInodeStore::FindFolder(TIno ino, int& error) {
  TInode* inode = Find(ino);
  error = !FPowered ? EIO : !inode ? ENOENT : !IsFolder(inode->Mode) ? ENOTDIR : 0;
  return error ? nullptr : inode;
}

// A handle is good only while the power is on, in the epoch it was opened in, and while its inode
// exists. Callers may therefore use FInodes.at(open->Ino) after a success without another check.
TInodeStore::THandle* TInodeStore::FindHandle(std::uint64_t handle, int& error) {
  const auto found = FHandles.find(handle);
  if (!FPowered || found == FHandles.end() || found->second.Epoch != FEpoch ||
      !Find(found->second.Ino)) {
    error = EIO;
    return nullptr;
  }
  error = 0;
  return &found->second;
}

TAttr TInodeStore::AttrOf(TIno ino, const TInode& inode) const {
  TAttr attr;
  attr.Ino = ino;
  attr.Mode = inode.Mode;
  attr.Links = inode.Links;
  // A folder's own Links counts only the name in its parent. Programs expect 2, for that name and
  // ".", and one more for the ".." of each subfolder: three files and two subfolders give 4.
  if (IsFolder(inode.Mode)) {
    attr.Links = 2;
    for (const auto& [name, child] : inode.Entries) {
      const auto found = FInodes.find(child);
      if (found != FInodes.end() && IsFolder(found->second.Mode)) ++attr.Links;
    }
  }
  attr.Size = inode.Data.size();
  attr.Uid = inode.Uid;
  attr.Gid = inode.Gid;
  attr.Atime = inode.Atime;
  attr.Mtime = inode.Mtime;
  attr.Ctime = inode.Ctime;
  return attr;
}

TIno TInodeStore::NewInode(mode_t mode, uid_t uid, gid_t gid) {
  // Numbers only go up, so one that the kernel still remembers from before a cut cannot come to
  // mean a new inode.
  const TIno ino = FNextIno++;
  TInode& inode = FInodes[ino];
  // The mode an inode is made with is part of making it: it is durable with
  // the inode, which is durable once a name reaches it.
  inode.Mode = inode.DurableMode = mode;
  inode.Uid = uid;
  inode.Gid = gid;
  inode.Atime = inode.Mtime = inode.Ctime = Now();
  return ino;
}

void TInodeStore::Touch(TInode& inode) {
  inode.Mtime = inode.Ctime = Now();
}

// Takes away a live name only. DurableLinks stays until the folder is synced, and so keeps the
// inode for a cut that brings the name back.
void TInodeStore::Unname(TInode& inode) {
  if (inode.Links > 0) --inode.Links;
  inode.Ctime = Now();
}

// Forgets an inode that nothing reaches any more: no live or durable name, no
// reference from the kernel, no open handle.
void TInodeStore::Collect(TIno ino) {
  TInode* inode = Find(ino);
  if (!inode || ino == kRootIno || inode->Links > 0 || inode->DurableLinks > 0 ||
      inode->Lookups > 0 || inode->Opens > 0)
    return;
  // Moved out first because the erase destroys the inode, and its durable names are still needed
  // below.
  const auto durable = std::move(inode->DurableEntries);
  FInodes.erase(ino);
  for (const auto& [name, child] : durable) {
    // A folder that is gone no longer holds its durable children. Each loses that link and may go
    // too, down the whole subtree.
    if (TInode* c = Find(child); c && c->DurableLinks > 0) --c->DurableLinks;
    Collect(child);
  }
}

// Replaces a folder's durable names and keeps the children's DurableLinks in step. New names are
// counted before old ones are dropped, and nothing is collected until both are done: a child in
// both sets goes 1, 2, 1 and stays, while one only in the old set goes 1, 0 and is collected if
// nothing else holds it.
void TInodeStore::SetDurableEntries(TIno folder, std::map<std::string, TIno, std::less<>> entries) {
  TInode& inode = FInodes.at(folder);
  for (const auto& [name, child] : entries)
    if (TInode* c = Find(child)) ++c->DurableLinks;
  // From here on entries holds the old names.
  std::swap(inode.DurableEntries, entries);
  for (const auto& [name, child] : entries)
    if (TInode* c = Find(child); c && c->DurableLinks > 0) --c->DurableLinks;
  for (const auto& [name, child] : entries) Collect(child);
}

TCutReport TInodeStore::Cut() {
  std::lock_guard lock(FMutex);
  TCutReport report;
  // First every inode goes back to its durable state, being counted before it is overwritten. A
  // file whose name was synced but which was not synced itself comes back empty.
  for (auto& [ino, inode] : FInodes) {
    if (inode.Data != inode.DurableData) ++report.FilesReverted;
    if (inode.Entries != inode.DurableEntries) ++report.FoldersReverted;
    inode.Data = inode.DurableData;
    inode.Mode = inode.DurableMode;
    inode.Entries = inode.DurableEntries;
    // The counts restart at 0 because the walk below finds out afresh which names are left.
    inode.Links = inode.DurableLinks = 0;
    // No handle outlives the cut. Lookups is kept, since the kernel still holds its references and
    // will forget them one day.
    inode.Opens = 0;
  }
  // What the durable names reach from the root survives. A folder that two
  // durable names reach (its rename was synced on one side only) keeps the
  // first: a folder has one parent.
  std::set<TIno> reached{kRootIno};
  std::deque<TIno> folders{kRootIno};
  while (!folders.empty()) {
    const TIno folder = folders.front();
    folders.pop_front();
    auto& entries = FInodes.at(folder).Entries;
    for (auto entry = entries.begin(); entry != entries.end();) {
      TInode* child = Find(entry->second);
      // Only folders are refused a second time; a file may be reached by several names, as hard
      // links are.
      const bool again = child && IsFolder(child->Mode) && reached.count(entry->second);
      if (!child || again) {
        entry = entries.erase(entry);
        continue;
      }
      // The insert succeeds only on the first visit, so a folder is queued once, while Links grows
      // with every name: a file with two durable names ends with 2.
      if (reached.insert(entry->second).second && IsFolder(child->Mode)) {
        child->Parent = folder;
        folders.push_back(entry->second);
      }
      ++child->Links;
      ++entry;
    }
    // The names dropped above leave the durable state too, or the next cut would find them again.
    FInodes.at(folder).DurableEntries = entries;
  }
  // What the walk did not reach is lost, even if the kernel still refers to it; Forget and Release
  // accept that the inode is gone.
  for (auto inode = FInodes.begin(); inode != FInodes.end();) {
    if (reached.count(inode->first)) {
      inode->second.DurableLinks = inode->second.Links;
      ++inode;
    } else {
      ++report.InodesLost;
      inode = FInodes.erase(inode);
    }
  }
  // No entry names the root, so the walk leaves it at 0 and its standing link is put back.
  FInodes.at(kRootIno).Links = FInodes.at(kRootIno).DurableLinks = 1;
  // FNextHandle is not reset, so a number from before the cut cannot match a file opened later.
  FHandles.clear();
  ++FEpoch;
  FPowered = false;
  return report;
}

void TInodeStore::PowerOn() {
  std::lock_guard lock(FMutex);
  FPowered = true;
}

bool TInodeStore::PoweredOn() const {
  std::lock_guard lock(FMutex);
  return FPowered;
}

// Makes the whole tree durable at once. The link counts can be copied because live and durable
// names are now the same.
int TInodeStore::SyncAll() {
  std::lock_guard lock(FMutex);
  if (!FPowered) return EIO;
  for (auto& [ino, inode] : FInodes) {
    inode.DurableData = inode.Data;
    inode.DurableMode = inode.Mode;
    inode.DurableEntries = inode.Entries;
    inode.DurableLinks = inode.Links;
  }
  return 0;
}

int TInodeStore::Lookup(TIno parent, std::string_view name, TAttr& attr) {
  std::lock_guard lock(FMutex);
  int error = 0;
  TInode* folder = FindFolder(parent, error);
  if (error) return error;
  TIno ino = 0;
  if (name == ".") {
    // "." and ".." are not in Entries, so they are answered from the folder itself.
    ino = parent;
  } else if (name == "..") {
    ino = folder->Parent;
  } else {
    const auto found = folder->Entries.find(name);
    if (found == folder->Entries.end()) return ENOENT;
    ino = found->second;
  }
  TInode* inode = Find(ino);
  if (!inode) return ENOENT;
  // Counts the reference that the entry reply gives the kernel. It is taken only on success, as a
  // failed lookup is never forgotten.
  ++inode->Lookups;
  attr = AttrOf(ino, *inode);
  return 0;
}

// Works with the power off too, since the kernel drops its references at any time. The count stops
// at 0, and the last reference to an inode without names or handles frees it.
void TInodeStore::Forget(TIno ino, std::uint64_t lookups) {
  std::lock_guard lock(FMutex);
  TInode* inode = Find(ino);
  if (!inode) return;  // removed by a cut
  inode->Lookups -= std::min(inode->Lookups, lookups);
  Collect(ino);
}

int TInodeStore::GetAttr(TIno ino, TAttr& attr) {
  std::lock_guard lock(FMutex);
  if (!FPowered) return EIO;
  TInode* inode = Find(ino);
  // The kernel may still ask for an inode that a cut removed; ESTALE tells it that the number
  // means nothing now.
  if (!inode) return ESTALE;
  attr = AttrOf(ino, *inode);
  return 0;
}

int TInodeStore::SetAttr(TIno ino, const TAttrChange& change, TAttr& attr) {
  std::lock_guard lock(FMutex);
  if (!FPowered) return EIO;
  TInode* inode = Find(ino);
  if (!inode) return ESTALE;
  // The size comes first because only it can be refused, so a failed call changes nothing. Growing
  // fills with zeros.
  if (change.Size) {
    if (IsFolder(inode->Mode)) return EISDIR;
    if (*change.Size > kMaxFileSize) return EFBIG;
    inode->Data.resize(*change.Size);
    Touch(*inode);
  }
  // The type bits are kept and only the permissions replaced: a regular file of 0644 given 0600
  // stays a regular file. The new mode is lost in a cut unless Fsync or FsyncDir follows.
  if (change.Mode) inode->Mode = (inode->Mode & S_IFMT) | (*change.Mode & 07777);
  if (change.Uid) inode->Uid = *change.Uid;
  if (change.Gid) inode->Gid = *change.Gid;
  const auto time = [](const timespec* given) {
    return given->tv_nsec == UTIME_NOW ? Now() : *given;
  };
  if (change.Atime) inode->Atime = time(change.Atime);
  if (change.Mtime) inode->Mtime = time(change.Mtime);
  inode->Ctime = Now();
  attr = AttrOf(ino, *inode);
  return 0;
}

int TInodeStore::ReadLink(TIno ino, std::string& target) {
  std::lock_guard lock(FMutex);
  if (!FPowered) return EIO;
  TInode* inode = Find(ino);
  if (!inode) return ESTALE;
  if (!S_ISLNK(inode->Mode)) return EINVAL;
  target = inode->Data;
  return 0;
}

// Makes a live name and its inode. DurableLinks stays 0, so a cut loses both until the parent
// folder is synced. A target that is not empty makes a symlink whatever mode says.
int TInodeStore::Make(TIno parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid,
                      std::string_view target, TAttr& attr) {
  std::lock_guard lock(FMutex);
  int error = 0;
  TInode* folder = FindFolder(parent, error);
  if (error) return error;
  if (name.empty() || name == "." || name == "..") return EEXIST;
  if (folder->Entries.count(name)) return EEXIST;
  if (!target.empty()) mode = S_IFLNK | 0777;
  const TIno ino = NewInode(mode, uid, gid);
  TInode& inode = FInodes.at(ino);
  // A link's target is durable from the start, so a link whose name was synced does not come back
  // empty.
  if (!target.empty()) inode.Data = inode.DurableData = std::string(target);
  if (IsFolder(mode)) inode.Parent = parent;
  inode.Links = 1;
  // The caller answers with an entry, so the kernel's reference is counted here, as Lookup does.
  inode.Lookups = 1;
  // Looked up again because NewInode has added to FInodes since.
  folder = Find(parent);
  folder->Entries.emplace(std::string(name), ino);
  Touch(*folder);
  attr = AttrOf(ino, inode);
  return 0;
}

int TInodeStore::Link(TIno ino, TIno parent, std::string_view name, TAttr& attr) {
  std::lock_guard lock(FMutex);
  int error = 0;
  TInode* folder = FindFolder(parent, error);
  if (error) return error;
  TInode* inode = Find(ino);
  if (!inode) return ESTALE;
  // A folder has one parent, which Rename and ".." depend on, so it can have no second name.
  if (IsFolder(inode->Mode)) return EPERM;
  if (folder->Entries.count(name)) return EEXIST;
  folder->Entries.emplace(std::string(name), ino);
  Touch(*folder);
  ++inode->Links;
  ++inode->Lookups;
  inode->Ctime = Now();
  attr = AttrOf(ino, *inode);
  return 0;
}

int TInodeStore::Unlink(TIno parent, std::string_view name) {
  std::lock_guard lock(FMutex);
  int error = 0;
  TInode* folder = FindFolder(parent, error);
  if (error) return error;
  const auto found = folder->Entries.find(name);
  if (found == folder->Entries.end()) return ENOENT;
  const TIno ino = found->second;
  TInode& inode = FInodes.at(ino);
  if (IsFolder(inode.Mode)) return EISDIR;
  folder->Entries.erase(found);
  Touch(*folder);
  Unname(inode);
  // Frees the inode only if this was its last hold: an open file can still be read and written,
  // and a durable name can still bring it back.
  Collect(ino);
  return 0;
}

int TInodeStore::RemoveDir(TIno parent, std::string_view name) {
  std::lock_guard lock(FMutex);
  int error = 0;
  TInode* folder = FindFolder(parent, error);
  if (error) return error;
  if (name == ".") return EINVAL;
  const auto found = folder->Entries.find(name);
  if (found == folder->Entries.end()) return ENOENT;
  const TIno ino = found->second;
  TInode& inode = FInodes.at(ino);
  if (!IsFolder(inode.Mode)) return ENOTDIR;
  // Only the live names count. Durable ones may remain, and a cut can bring back the folder
  // together with them.
  if (!inode.Entries.empty()) return ENOTEMPTY;
  folder->Entries.erase(found);
  Touch(*folder);
  Unname(inode);
  Collect(ino);
  return 0;
}

// Moves a live name. Each folder's side becomes durable by its own FsyncDir: with only the new
// folder synced, a cut leaves both names; with only the old one synced, it leaves neither, and a
// file with no other name is lost.
int TInodeStore::Rename(TIno parent, std::string_view name, TIno newParent,
                        std::string_view newName, unsigned flags) {
  std::lock_guard lock(FMutex);
  // The two flags contradict each other, one demanding that the target is missing and the other
  // that it exists, so both together are refused like unknown ones.
  if ((flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) != 0 ||
      flags == (RENAME_NOREPLACE | RENAME_EXCHANGE))
    return EINVAL;
  int error = 0;
  TInode* from = FindFolder(parent, error);
  if (error) return error;
  TInode* to = FindFolder(newParent, error);
  if (error) return error;
  const auto source = from->Entries.find(name);
  if (source == from->Entries.end()) return ENOENT;
  const TIno ino = source->second;
  TInode& moved = FInodes.at(ino);
  // A folder cannot move below itself.
  if (IsFolder(moved.Mode))
    for (TIno up = newParent;; up = FInodes.at(up).Parent) {
      // Climbs from the new parent to the root. Moving /a into /a/b starts at b, goes up to a,
      // which is the folder being moved, and gives EINVAL; otherwise a would hang below itself,
      // cut off from the root.
      if (up == ino) return EINVAL;
      if (up == kRootIno) break;
    }
  const auto target = to->Entries.find(newName);
  // 0 stands for no such name.
  const TIno replaced = target == to->Entries.end() ? 0 : target->second;
  if (flags & RENAME_EXCHANGE) {
    if (!replaced) return ENOENT;
    TInode& other = FInodes.at(replaced);
    // In an exchange the other folder moves as well, so it needs the same check against the old
    // parent.
    if (IsFolder(other.Mode))
      for (TIno up = parent;; up = FInodes.at(up).Parent) {
        if (up == replaced) return EINVAL;
        if (up == kRootIno) break;
      }
    // The two names only trade their inodes, so no link count changes and nothing is collected.
    source->second = replaced;
    target->second = ino;
    if (IsFolder(moved.Mode)) moved.Parent = newParent;
    if (IsFolder(other.Mode)) other.Parent = parent;
    Touch(*from);
    Touch(*to);
    return 0;
  }
  // Both names are links to one inode already; a rename then does nothing and leaves both in
  // place.
  if (replaced == ino) return 0;
  if (replaced) {
    if (flags & RENAME_NOREPLACE) return EEXIST;
    TInode& old = FInodes.at(replaced);
    if (IsFolder(moved.Mode) && !IsFolder(old.Mode)) return ENOTDIR;
    if (!IsFolder(moved.Mode) && IsFolder(old.Mode)) return EISDIR;
    if (IsFolder(old.Mode) && !old.Entries.empty()) return ENOTEMPTY;
  }
  // Every check is behind, so a rename that fails has changed nothing.
  const std::string key(newName);
  from->Entries.erase(source);
  if (replaced) {
    Unname(FInodes.at(replaced));
    to->Entries[key] = ino;
  } else {
    to->Entries.emplace(key, ino);
  }
  if (IsFolder(moved.Mode)) moved.Parent = newParent;
  moved.Ctime = Now();
  Touch(*from);
  Touch(*to);
  // Comes last, when no name or count is still to be changed. A replaced file that a folder still
  // names durably survives this and returns if the power is cut before the sync.
  if (replaced) Collect(replaced);
  return 0;
}

int TInodeStore::Open(TIno ino, bool folder, std::uint64_t& handle) {
  std::lock_guard lock(FMutex);
  if (!FPowered) return EIO;
  TInode* inode = Find(ino);
  if (!inode) return ESTALE;
  if (folder != IsFolder(inode->Mode)) return folder ? ENOTDIR : EISDIR;
  handle = FNextHandle++;
  THandle& open = FHandles[handle];
  open.Ino = ino;
  open.Epoch = FEpoch;
  // The listing is copied at open, so that ReadDir can use indexes into it while the folder
  // changes: "." is 0, ".." is 1 and the names follow.
  if (folder) {
    open.Listing.push_back({".", ino, S_IFDIR});
    open.Listing.push_back({"..", inode->Parent, S_IFDIR});
    for (const auto& [name, child] : inode->Entries)
      if (const TInode* c = Find(child)) open.Listing.push_back({name, child, c->Mode});
  }
  // Holds the inode until Release, even after its last name is gone.
  ++inode->Opens;
  return 0;
}

// Needs no power. For a file already unlinked, closing the last handle is what frees it.
void TInodeStore::Release(std::uint64_t handle) {
  std::lock_guard lock(FMutex);
  const auto found = FHandles.find(handle);
  if (found == FHandles.end()) return;  // from before a cut
  const TIno ino = found->second.Ino;
  FHandles.erase(found);
  if (TInode* inode = Find(ino); inode && inode->Opens > 0) --inode->Opens;
  Collect(ino);
}

int TInodeStore::Read(std::uint64_t handle, std::uint64_t offset, std::size_t size,
                      std::string& out) {
  std::lock_guard lock(FMutex);
  int error = 0;
  THandle* open = FindHandle(handle, error);
  if (error) return error;
  const std::string& data = FInodes.at(open->Ino).Data;
  out.clear();
  // At or past the end the result is empty and still a success. substr stops at the end of the
  // data: from a file of 10 bytes, 4 at offset 8 give 2.
  if (offset < data.size()) out = data.substr(offset, size);
  return 0;
}

int TInodeStore::Write(std::uint64_t handle, std::uint64_t offset, const char* data,
                       std::size_t size) {
  std::lock_guard lock(FMutex);
  int error = 0;
  THandle* open = FindHandle(handle, error);
  if (error) return error;
  if (offset + size > kMaxFileSize) return EFBIG;
  TInode& inode = FInodes.at(open->Ino);
  // A write beyond the end leaves a gap of zeros: 2 bytes at offset 8 in a file of 5 make it 10
  // long, with bytes 5 to 7 zero. The replace then swaps equal lengths, so it cannot change the
  // size.
  if (inode.Data.size() < offset + size) inode.Data.resize(offset + size);
  inode.Data.replace(offset, size, data, size);
  Touch(inode);
  return 0;
}

int TInodeStore::Allocate(std::uint64_t handle, std::uint64_t offset, std::uint64_t length) {
  std::lock_guard lock(FMutex);
  int error = 0;
  THandle* open = FindHandle(handle, error);
  if (error) return error;
  if (offset + length > kMaxFileSize) return EFBIG;
  TInode& inode = FInodes.at(open->Ino);
  // Only grows the file, with zeros; a range inside it leaves the data alone.
  if (inode.Data.size() < offset + length) inode.Data.resize(offset + length);
  Touch(inode);
  return 0;
}

// Makes the contents and mode durable but not the name: a new file is still lost in a cut if its
// folder was not synced.
int TInodeStore::Fsync(std::uint64_t handle) {
  std::lock_guard lock(FMutex);
  int error = 0;
  THandle* open = FindHandle(handle, error);
  if (error) return error;
  TInode& inode = FInodes.at(open->Ino);
  inode.DurableData = inode.Data;
  inode.DurableMode = inode.Mode;
  return 0;
}

int TInodeStore::FsyncDir(std::uint64_t handle) {
  std::lock_guard lock(FMutex);
  int error = 0;
  THandle* open = FindHandle(handle, error);
  if (error) return error;
  TInode& inode = FInodes.at(open->Ino);
  inode.DurableMode = inode.Mode;
  // Covers the folder's own list of names, neither the contents of the files in it nor the
  // folder's name in its parent. The names are passed as a copy.
  SetDurableEntries(open->Ino, inode.Entries);
  return 0;
}

int TInodeStore::List(std::uint64_t handle, std::vector<TDirEntry>*& entries) {
  std::lock_guard lock(FMutex);
  int error = 0;
  THandle* open = FindHandle(handle, error);
  if (error) return error;
  // Points into the handle itself, so it holds only until Release or Cut removes the handle.
  entries = &open->Listing;
  return 0;
}

void TInodeStore::LoadTree(const std::filesystem::path& path, TIno folder) {
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    struct stat info;
    // lstat looks at a link itself rather than at what it points to. Entries that cannot be read
    // this way are skipped, as are devices, FIFOs and sockets.
    if (lstat(entry.path().c_str(), &info) != 0) continue;
    std::string target;
    if (S_ISLNK(info.st_mode)) {
      target = std::filesystem::read_symlink(entry.path()).string();
    } else if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
      continue;
    }
    // Each name gets an inode of its own, so hard links in the real folder become separate files
    // here.
    const TIno ino = NewInode(info.st_mode, info.st_uid, info.st_gid);
    TInode& inode = FInodes.at(ino);
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      inode.Data.assign(std::istreambuf_iterator<char>(in), {});
    } else {
      inode.Data = target;
    }
    inode.DurableData = inode.Data;
    inode.Links = inode.DurableLinks = 1;
    inode.Parent = folder;
    TInode& parent = FInodes.at(folder);
    parent.Entries.emplace(entry.path().filename().string(), ino);
    // What is loaded counts as on disk already, so a cut right after Load changes nothing.
    parent.DurableEntries = parent.Entries;
    if (S_ISDIR(info.st_mode)) LoadTree(entry.path(), ino);
  }
}

void TInodeStore::Load(const std::filesystem::path& backing) {
  std::lock_guard lock(FMutex);
  LoadTree(backing, kRootIno);
}

// Writes what a cut would leave, whatever the live state is. Names, types and contents are saved;
// modes, owners and times are not.
void TInodeStore::SaveTree(const std::filesystem::path& path, TIno folder) {
  for (const auto& [name, child] : FInodes.at(folder).DurableEntries) {
    const TInode* inode = Find(child);
    if (!inode) continue;
    const auto target = path / name;
    if (IsFolder(inode->DurableMode)) {
      // The folder has to exist before its children can be written into it.
      std::filesystem::create_directory(target);
      SaveTree(target, child);
    } else if (S_ISLNK(inode->DurableMode)) {
      std::filesystem::create_symlink(inode->DurableData, target);
    } else if (S_ISREG(inode->DurableMode)) {
      std::ofstream(target, std::ios::binary) << inode->DurableData;
    }
  }
}

void TInodeStore::Save(const std::filesystem::path& backing) {
  std::lock_guard lock(FMutex);
  // The folder is emptied first; otherwise files deleted in the store would stay there, and
  // creating a symlink over an old name would fail.
  for (const auto& entry : std::filesystem::directory_iterator(backing))
    std::filesystem::remove_all(entry.path());
  SaveTree(backing, kRootIno);
}

}  // namespace powercut
