// TPipePool: a few pipes that the connections of one server share to move a
// chunk's payload from the socket to the upload file with splice(2), so that
// no receive area holds it. A connection borrows a pipe for one transfer
// (bytes already queued on its socket go in and straight out to the file) and
// gives it back before it waits for its peer again, so a slow peer never keeps
// a pipe from a fast one. When every pipe is out, or the system refuses to
// make or enlarge one, the borrower goes without and copies through its own
// small bounce area.
//
// Measured on this machine: a 1 MiB pipe (F_SETPIPE_SZ) moved a single upload
// about 1.15 times as fast as copying through a receive area, a 64 KiB pipe was
// slower than the copy, and one 1 MiB pipe per connection does not scale (an
// unprivileged user gets about 192 of them, then EPERM); hence a small shared
// pool of large pipes.
//
// Owned by the TTcpServer while it is active; Borrow and the lease's return
// may come from any connection thread. The slots are guarded by FMutex; a
// pipe is touched only by the thread that holds its lease.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "upload/base/Fd.h"

namespace upload {

inline constexpr std::size_t kPipeSize = 1024 * 1024;

class TPipePool {
 public:
  // count pipes, made at once (one that cannot be made is tried again when
  // borrowed); pipeSize is asked of F_SETPIPE_SZ.
  explicit TPipePool(std::size_t count, std::size_t pipeSize = kPipeSize);
  TPipePool(const TPipePool&) = delete;
  TPipePool& operator=(const TPipePool&) = delete;

  // One borrowed pipe, given back when the lease ends. A lease that ends with
  // bytes still in its pipe (a failed transfer) has the pipe replaced, so the
  // next borrower finds it empty.
  class TLease {
   public:
    TLease() = default;
    TLease(TLease&& other) noexcept;
    TLease& operator=(TLease&&) = delete;
    ~TLease();
    explicit operator bool() const { return FPool != nullptr; }
    int ReadFd() const;
    int WriteFd() const;
    // Bytes in the pipe that did not reach the file yet.
    std::size_t Held = 0;

   private:
    friend class TPipePool;
    TLease(TPipePool& pool, std::size_t slot) : FPool(&pool), FSlot(slot) {}
    TPipePool* FPool = nullptr;
    std::size_t FSlot = 0;
  };

  // A free pipe, or an empty lease when none is free or none can be made.
  TLease Borrow();

 private:
  struct TSlot {
    TFd Read;  // none while the pipe is not made
    TFd Write;
    bool Busy = false;
    bool Refused = false;  // the system would not make or enlarge it
  };
  void Return(std::size_t slot, bool empty);
  static void ClosePipe(TSlot& slot);
  bool MakePipe(TSlot& slot);

  const std::size_t FPipeSize;
  std::mutex FMutex;
  std::vector<TSlot> FSlots;  // guarded by FMutex; sized once
};

}  // namespace upload
