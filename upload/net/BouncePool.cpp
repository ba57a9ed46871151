/*
 * Hands out fixed slots of one shared allocation under a mutex; a lease carries its slot's index
 * and frees the slot when destroyed, so the pool must outlive its leases.
 */
#include "upload/net/BouncePool.h"

namespace upload {

TBouncePool::TBouncePool(std::size_t count, std::size_t areaSize)
    : FAreaSize(areaSize),
      FMemory(std::make_unique_for_overwrite<std::uint8_t[]>(count * areaSize)),
      FBusy(count) {}

TBouncePool::TLease TBouncePool::Borrow() {
  std::lock_guard lock(FMutex);
  for (std::size_t i = 0; i < FBusy.size(); ++i) {
    if (FBusy[i]) continue;
    FBusy[i] = true;
    return TLease(*this, i);
  }
  return {};
}

void TBouncePool::Return(std::size_t slot) {
  std::lock_guard lock(FMutex);
  FBusy[slot] = false;
}

// Clearing the source's pool leaves one owner, so the slot is returned once.
TBouncePool::TLease::TLease(TLease&& other) noexcept : FPool(other.FPool), FSlot(other.FSlot) {
  other.FPool = nullptr;
}

TBouncePool::TLease::~TLease() {
  if (FPool) FPool->Return(FSlot);
}

std::uint8_t* TBouncePool::TLease::Data() const {
  return FPool->FMemory.get() + FSlot * FPool->FAreaSize;
}

}  // namespace upload
