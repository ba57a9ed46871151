/*
 * Turns FUSE low-level requests into calls on the TInodeStore and its errno-style results into
 * replies. Each handler must answer its request exactly once, which is why error branches return
 * or exclude the success reply. Opening a file or folder puts the store's handle number into
 * fi->fh, the kernel brings it back with later requests, and the release handlers give it up.
 * Replies that carry an entry also give the kernel a reference to the inode, counted by the store
 * and handed back through Forget.
 */
#include "powercut/FuseOps.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>
#include <vector>

#include "powercut/InodeStore.h"

namespace powercut {

namespace {

// The session must be created with a TFsState as its user data; the cast has no way to check it.
TFsState& State(fuse_req_t req) {
  return *static_cast<TFsState*>(fuse_req_userdata(req));
}

TInodeStore& Store(fuse_req_t req) {
  return State(req).Store;
}

// attr is taken by reference because callers fill it in the same expression that passes it: the
// store call is another argument, and the order of arguments is unspecified. A copy could be made
// before the store has written it.
void ReplyEntry(fuse_req_t req, int error, const TAttr& attr) {
  if (error) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_entry_param entry{};
  // This reply gives the kernel one reference to the inode. The store has already counted it, in
  // Lookup, Make or Link, so nothing is counted here.
  entry.ino = attr.Ino;
  entry.attr = attr.Stat();
  entry.attr_timeout = 0;
  entry.entry_timeout = 0;
  fuse_reply_entry(req, &entry);
}

void ReplyAttr(fuse_req_t req, int error, const TAttr& attr) {
  if (error) {
    fuse_reply_err(req, error);
    return;
  }
  const struct stat info = attr.Stat();
  fuse_reply_attr(req, &info, 0);
}

void Init(void*, fuse_conn_info* conn) {
  // Writes go straight to the store, never through a kernel cache that a cut
  // would have to reach.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  TAttr attr;
  ReplyEntry(req, Store(req).Lookup(parent, name, attr), attr);
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t lookups) {
  Store(req).Forget(ino, lookups);
  // A forget has no answer, but the request must still be ended, and this call does it.
  // ForgetMulti ends its whole batch with one.
  fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) Store(req).Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  TAttr attr;
  ReplyAttr(req, Store(req).GetAttr(ino, attr), attr);
}

// Only the fields named in set get a pointer; a null one tells the store to leave that attribute
// alone. The pointers lead into given and to locals here, which is enough because the store is
// done with them when SetAttr returns.
void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* given, int set, fuse_file_info*) {
  TAttrChange change;
  const std::uint64_t size = static_cast<std::uint64_t>(given->st_size);
  // UTIME_NOW in the nanoseconds is a marker, not a time: the store puts its own clock's time in
  // its place. The _NOW flags are tested after the plain ones, so they win when both are set.
  timespec now{0, UTIME_NOW};
  if (set & FUSE_SET_ATTR_MODE) change.Mode = &given->st_mode;
  if (set & FUSE_SET_ATTR_UID) change.Uid = &given->st_uid;
  if (set & FUSE_SET_ATTR_GID) change.Gid = &given->st_gid;
  if (set & FUSE_SET_ATTR_SIZE) change.Size = &size;
  if (set & FUSE_SET_ATTR_ATIME) change.Atime = &given->st_atim;
  if (set & FUSE_SET_ATTR_ATIME_NOW) change.Atime = &now;
  if (set & FUSE_SET_ATTR_MTIME) change.Mtime = &given->st_mtim;
  if (set & FUSE_SET_ATTR_MTIME_NOW) change.Mtime = &now;
  TAttr attr;
  ReplyAttr(req, Store(req).SetAttr(ino, change, attr), attr);
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
  std::string target;
  const int error = Store(req).ReadLink(ino, target);
  if (error)
    fuse_reply_err(req, error);
  else
    fuse_reply_readlink(req, target.c_str());
}

void MakeNode(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  // Device nodes are refused with EPERM, and so is any other type not listed.
  if (!S_ISREG(mode) && !S_ISFIFO(mode) && !S_ISSOCK(mode)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  // The owner is the process that made the request, not the one serving the file system.
  const fuse_ctx* ctx = fuse_req_ctx(req);
  TAttr attr;
  ReplyEntry(req, Store(req).Make(parent, name, mode, ctx->uid, ctx->gid, {}, attr), attr);
}

void MakeDir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  TAttr attr;
  // The type bit is added because the store tells folders by it; 07777 keeps the permission bits
  // with setuid, setgid and sticky.
  ReplyEntry(req,
             Store(req).Make(parent, name, S_IFDIR | (mode & 07777), ctx->uid, ctx->gid, {}, attr),
             attr);
}

void Symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  TAttr attr;
  ReplyEntry(req, Store(req).Make(parent, name, S_IFLNK | 0777, ctx->uid, ctx->gid, target, attr),
             attr);
}

void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
  TAttr attr;
  ReplyEntry(req, Store(req).Link(ino, parent, name, attr), attr);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  // fuse_reply_err with 0 is the success reply, so the store's result goes through as it is. The
  // other handlers with nothing to return do the same.
  fuse_reply_err(req, Store(req).Unlink(parent, name));
}

void RemoveDir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, Store(req).RemoveDir(parent, name));
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
            const char* newName, unsigned int flags) {
  fuse_reply_err(req, Store(req).Rename(parent, name, newParent, newName, flags));
}

// The false passed to the store demands something other than a folder; a folder gets EISDIR.
void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  std::uint64_t handle = 0;
  const int error = Store(req).Open(ino, false, handle);
  if (error) {
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = handle;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

// Two store calls, each with its own lock, so a cut can fall between them. Open then fails and the
// program gets the error.
void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  TAttr attr;
  TInodeStore& store = Store(req);
  int error = store.Make(parent, name, S_IFREG | (mode & 07777), ctx->uid, ctx->gid, {}, attr);
  std::uint64_t handle = 0;
  if (!error) {
    error = store.Open(attr.Ino, false, handle);
    // Make counted a reference for an entry reply that will not be sent, so the kernel will not
    // forget it; it is given back here.
    if (error) store.Forget(attr.Ino, 1);
  }
  if (error) {
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = handle;
  fi->direct_io = 1;
  // The timeouts stay 0 from the initialisation, as ReplyEntry sets them.
  fuse_entry_param entry{};
  entry.ino = attr.Ino;
  entry.attr = attr.Stat();
  fuse_reply_create(req, &entry, fi);
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  std::string out;
  const int error = Store(req).Read(fi->fh, static_cast<std::uint64_t>(offset), size, out);
  if (error)
    fuse_reply_err(req, error);
  else
    fuse_reply_buf(req, out.data(), out.size());
}

void Write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset,
           fuse_file_info* fi) {
  const int error = Store(req).Write(fi->fh, static_cast<std::uint64_t>(offset), data, size);
  if (error)
    fuse_reply_err(req, error);
  else
    fuse_reply_write(req, size);
}

void Allocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length,
              fuse_file_info* fi) {
  // A non-zero mode asks for things such as punching holes or keeping the size, which the store
  // cannot do; mode 0 only makes the file long enough.
  if (mode != 0) {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  fuse_reply_err(req, Store(req).Allocate(fi->fh, static_cast<std::uint64_t>(offset),
                                          static_cast<std::uint64_t>(length)));
}

// The result reaches the program as that of its close(), so a close while the power is off reports
// EIO.
void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  // A close makes nothing durable.
  fuse_reply_err(req, Store(req).PoweredOn() ? 0 : EIO);
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Store(req).Release(fi->fh);
  // Succeeds even after a cut, when the store no longer knows the handle and ignores it.
  fuse_reply_err(req, 0);
}

// The unnamed int asks for data only; it is ignored, so fdatasync syncs the mode as well.
void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  fuse_reply_err(req, Store(req).Fsync(fi->fh));
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  std::uint64_t handle = 0;
  const int error = Store(req).Open(ino, true, handle);
  if (error) {
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = handle;
  fuse_reply_open(req, fi);
}

// An offset is an index into the listing made when the folder was opened, so names added or
// removed meanwhile do not shift it. Each entry carries the index after its own: once entries 0 to
// 2 are sent, the kernel goes on with offset 3.
void ReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  std::vector<TDirEntry>* entries = nullptr;
  const int error = Store(req).List(fi->fh, entries);
  if (error) {
    fuse_reply_err(req, error);
    return;
  }
  std::string buffer(size, '\0');
  std::size_t used = 0;
  for (auto i = static_cast<std::size_t>(offset); i < entries->size(); ++i) {
    const TDirEntry& entry = (*entries)[i];
    struct stat info {};
    info.st_ino = entry.Ino;
    info.st_mode = entry.Mode;
    // Returns the size the entry needs even when it does not fit, and then stores nothing, so the
    // check must come before used grows. An entry left out comes first in the next call. A reply
    // of 0 bytes ends the listing.
    const std::size_t need =
        fuse_add_direntry(req, buffer.data() + used, size - used, entry.Name.c_str(), &info,
                          static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Store(req).Release(fi->fh);
  fuse_reply_err(req, 0);
}

void FsyncDir(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  fuse_reply_err(req, Store(req).FsyncDir(fi->fh));
}

void StatFs(fuse_req_t req, fuse_ino_t) {
  if (!Store(req).PoweredOn()) {
    fuse_reply_err(req, EIO);
    return;
  }
  struct statvfs info {};
  // Free space is the real disk's, while the files themselves are held in memory.
  if (statvfs(State(req).Backing.c_str(), &info) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_statfs(req, &info);
}

fuse_lowlevel_ops MakeOps() {
  // Operations not set below stay null, which tells libfuse that they are not supported.
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.forget = Forget;
  ops.forget_multi = ForgetMulti;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.readlink = ReadLink;
  ops.mknod = MakeNode;
  ops.mkdir = MakeDir;
  ops.symlink = Symlink;
  ops.link = Link;
  ops.unlink = Unlink;
  ops.rmdir = RemoveDir;
  ops.rename = Rename;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.fallocate = Allocate;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FsyncDir;
  ops.statfs = StatFs;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& FuseOps() {
  // Built on the first call and kept until the program ends, so the session may hold on to the
  // reference.
  static const fuse_lowlevel_ops ops = MakeOps();
  return ops;
}

}  // namespace powercut
