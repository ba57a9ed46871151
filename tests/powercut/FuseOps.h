// The FUSE low-level operations of the power-cut file system: each request is
// answered from the TInodeStore given as the session's user data. Entries and
// attributes are never cached by the kernel (timeouts 0) and files are opened
// for direct I/O, so that after a cut and the power's return the kernel shows
// what the store holds, with no page or dentry cache from before.
//
// flock has no operation here: the kernel then keeps flock locks itself, per
// open file, which excludes two opens of one file as on a local file system.
// O_TMPFILE has none either: the kernel answers it with EOPNOTSUPP.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <string>

#include "powercut/InodeStore.h"

namespace powercut {

// The session's user data: the store, and the folder whose figures statfs
// gives (the store lives in memory, but a program that checks for free space
// should see the disk's). Owned by the program's main, outliving the session.
struct TFsState {
  TInodeStore Store;
  std::string Backing;
};

const fuse_lowlevel_ops& FuseOps();

}  // namespace powercut
