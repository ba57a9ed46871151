// TBouncePool: a few large areas that the TLS connections of one server share
// to move a chunk's decrypted payload to the upload file in large writes.
// A connection borrows an area for one transfer (the bytes OpenSSL holds or
// decrypts without waiting go in, and out to the file in one pwrite each time
// the area fills) and gives it back before it waits for its peer again, so a
// slow peer never keeps an area from a fast one, and a connection that holds
// part of a chunk holds none. When every area is out, the borrower copies
// through its own small bounce area, as before.
//
// Measured on this project's machine (ext4, page cache): writing 1 GiB in
// pieces of 8 KiB took 0.63 s of system CPU, of 16 KiB 0.40 s, of 64 KiB
// 0.27 s and of 256 KiB 0.25 s: below about 64 KiB the page cache's work per
// call (folios, buffer heads, the delayed allocation's reservation) dominates.
// With 256 KiB areas, server CPU per GiB over TLS went from 1.5 - 1.7 s to
// 0.85 - 0.9 s by hand (64 KiB: 0.96 - 1.11 s). One such area per connection
// would be resident in every connection that ever received a chunk; a pool
// of them is resident once: RSS per TLS connection at 1,000 connections each
// holding a chunk went from 94.5 to 87 KiB, as their own bounce areas stay
// untouched.
//
// Owned by the TTcpServer while it is active; Borrow and the lease's return
// may come from any connection thread. The slots are guarded by FMutex; an
// area is touched only by the thread that holds its lease.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace upload {

inline constexpr std::size_t kBounceAreaSize = 256 * 1024;

class TBouncePool {
 public:
  // count areas of areaSize bytes, reserved at once (not touched until used).
  explicit TBouncePool(std::size_t count, std::size_t areaSize = kBounceAreaSize);
  TBouncePool(const TBouncePool&) = delete;
  TBouncePool& operator=(const TBouncePool&) = delete;

  // One borrowed area, given back when the lease ends.
  class TLease {
   public:
    TLease() = default;
    TLease(TLease&& other) noexcept;
    TLease& operator=(TLease&&) = delete;
    ~TLease();
    explicit operator bool() const { return FPool != nullptr; }
    std::uint8_t* Data() const;
    std::size_t Size() const { return FPool ? FPool->FAreaSize : 0; }

   private:
    friend class TBouncePool;
    TLease(TBouncePool& pool, std::size_t slot) : FPool(&pool), FSlot(slot) {}
    TBouncePool* FPool = nullptr;
    std::size_t FSlot = 0;
  };

  // A free area, or an empty lease when none is free.
  TLease Borrow();

 private:
  void Return(std::size_t slot);

  const std::size_t FAreaSize;
  const std::unique_ptr<std::uint8_t[]> FMemory;  // the areas, one after another
  std::mutex FMutex;
  std::vector<bool> FBusy;  // guarded by FMutex; sized once
};

}  // namespace upload
