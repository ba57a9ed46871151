#include "upload/net/PipePool.h"

#include <fcntl.h>
#include <unistd.h>

namespace upload {

TPipePool::TPipePool(std::size_t count, std::size_t pipeSize) : FPipeSize(pipeSize), FSlots(count) {
  // Made now, so that the server's descriptors while idle include them.
  for (auto& slot : FSlots) MakePipe(slot);
}

void TPipePool::ClosePipe(TSlot& slot) {
  slot.Read.Reset();
  slot.Write.Reset();
}

bool TPipePool::MakePipe(TSlot& slot) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;  // out of descriptors: tried again when borrowed
  slot.Read.Reset(fds[0]);
  slot.Write.Reset(fds[1]);
  if (fcntl(slot.Write.Get(), F_SETPIPE_SZ, static_cast<int>(FPipeSize)) < 0) {
    // A small pipe moves a chunk slower than the bounce copy does.
    ClosePipe(slot);
    slot.Refused = true;
    return false;
  }
  return true;
}

TPipePool::TLease TPipePool::Borrow() {
  std::lock_guard lock(FMutex);
  for (std::size_t i = 0; i < FSlots.size(); ++i) {
    TSlot& slot = FSlots[i];
    if (slot.Busy || slot.Refused) continue;
    if (!slot.Read && !MakePipe(slot)) continue;
    slot.Busy = true;
    return TLease(*this, i);
  }
  return {};
}

void TPipePool::Return(std::size_t index, bool empty) {
  std::lock_guard lock(FMutex);
  TSlot& slot = FSlots[index];
  if (!empty) {
    // Bytes of a failed transfer must not reach the next borrower's file.
    ClosePipe(slot);
    MakePipe(slot);
  }
  slot.Busy = false;
}

TPipePool::TLease::TLease(TLease&& other) noexcept
    : Held(other.Held), FPool(other.FPool), FSlot(other.FSlot) {
  other.FPool = nullptr;
}

TPipePool::TLease::~TLease() {
  if (FPool) FPool->Return(FSlot, Held == 0);
}

int TPipePool::TLease::ReadFd() const {
  return FPool->FSlots[FSlot].Read.Get();
}
int TPipePool::TLease::WriteFd() const {
  return FPool->FSlots[FSlot].Write.Get();
}

}  // namespace upload
