// The disk guards of one connection: a size limit for each upload file
// (MaxFileSize) and a floor of free space on the upload root's file system
// (MinFreeSpace). A check that fails throws TError (of the kind TooLarge or
// BelowFloor, with the limit: MaxFileSize, or the bytes still taken) before
// anything is written, which ends the connection as any failed write does;
// bytes already written stay, so the upload can be continued.
//
// TFreeSpace is where the free space comes from: the file system of the
// upload root (TRootFreeSpace, one statvfs per query), or a fake in tests.
// A TDiskGuard belongs to one connection's processor and is used by its
// thread; it queries the free space at most once per check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace upload {

// Sync: a reply that says the bytes arrived (and the orderly close that ends a
// completed upload) follows their sync to stable storage; None: the page
// cache is trusted, as before.
enum class TDurability { Sync, None };

// What an upload may take of the disk, and what it must be told before its
// bytes count as received. Limits at 0: off.
struct TDiskLimits {
  std::uint64_t MaxFileSize = 0;     // bytes
  std::uint64_t MinFreeBytes = 0;    // bytes, or
  std::uint32_t MinFreePercent = 0;  // per cent of the file system's size (1 to 100), and
                                     // of its inodes
  TDurability Durability = TDurability::Sync;
  bool FloorSet() const { return MinFreeBytes > 0 || MinFreePercent > 0; }
};

class TFreeSpace {
 public:
  struct TSpace {
    std::uint64_t Available = 0;  // what an unprivileged writer may still use
    std::uint64_t Total = 0;
    std::uint64_t InodesAvailable = 0;  // files and folders that can still be made
    std::uint64_t InodesTotal = 0;      // 0: the file system does not count them
  };
  virtual ~TFreeSpace() = default;
  // Throws TError when the space cannot be had.
  virtual TSpace Query() = 0;
};

class TRootFreeSpace final : public TFreeSpace {
 public:
  explicit TRootFreeSpace(const std::string& path) : FPath(path) {}
  TSpace Query() override;

 private:
  const std::string& FPath;
};

class TDiskGuard {
 public:
  TDiskGuard(const TDiskLimits& limits, TFreeSpace& space) : FLimits(limits), FSpace(space) {}

  // The limits of the next connection that the guard's owner serves.
  void SetLimits(const TDiskLimits& limits) { FLimits = limits; }

  // A cmdBeginFile that announces length bytes: refused when the length is
  // above the size limit or the free space (bytes or inodes) is already below
  // the floor.
  void CheckBegin(std::uint64_t length);
  // A folder about to be made: refused when the free space (bytes or inodes)
  // is below the floor.
  void CheckNewFolder();
  bool Durable() const { return FLimits.Durability == TDurability::Sync; }
  // n more bytes that would take the file to end bytes.
  void CheckWrite(std::uint64_t end, std::size_t n);
  // The bytes an upload may still write before the floor stops it (all the
  // available ones without a floor). Throws TError when the space cannot be
  // had.
  std::uint64_t Room();
  const TDiskLimits& Limits() const { return FLimits; }
  // Why the free space is below the floor, in words ("1048576 bytes free,
  // MinFreeSpace keeps 20971520"; a percentage's inodes alike); empty when it
  // is above it or no floor is set. Throws TError when the space cannot be had.
  std::string BelowFloor();
  // The floor in bytes on a file system of total bytes (0: none).
  static std::uint64_t FloorOf(const TDiskLimits& limits, std::uint64_t total);

 private:
  std::uint64_t Floor(const TFreeSpace::TSpace& space) const;
  std::uint64_t RoomIn(const TFreeSpace::TSpace& space) const;
  // Which of the floor's two parts space is below: the bytes, or a
  // percentage's share of the inodes.
  enum class TShort { None, Bytes, Inodes };
  TShort ShortOf(const TFreeSpace::TSpace& space) const;
  // Throws, saying what was refused, when the free space is below the floor.
  void CheckFloor(const char* what);

  TDiskLimits FLimits;
  TFreeSpace& FSpace;
};

}  // namespace upload
