/*
 * Compares the file system's free space and a file's size with the configured limits, and throws
 * TError when a limit is broken. CheckBegin and CheckNewFolder go through CheckFloor, which asks
 * whether the space is already below the floor; CheckWrite asks whether the coming bytes would
 * take it there. Each takes one snapshot from FSpace, so the test and the numbers it reports
 * agree.
 */
#include "upload/files/DiskGuard.h"

#include "upload/base/Error.h"
#include "upload/files/PosixFile.h"

namespace upload {

TFreeSpace::TSpace TRootFreeSpace::Query() {
  const posixfs::TSpace space = posixfs::FreeSpace(FPath.c_str());
  return {space.Available, space.Total, space.InodesAvailable, space.InodesTotal};
}

std::uint64_t TDiskGuard::FloorOf(const TDiskLimits& limits, std::uint64_t total) {
  // A percentage wins over MinFreeBytes when both are set. Dividing first keeps the product from
  // overflowing, at the cost of rounding down: 10 per cent of 1050 bytes gives 100, not 105.
  if (limits.MinFreePercent > 0) return total / 100 * limits.MinFreePercent;
  return limits.MinFreeBytes;
}

std::uint64_t TDiskGuard::Floor(const TFreeSpace::TSpace& space) const {
  return FloorOf(FLimits, space.Total);
}

TDiskGuard::TShort TDiskGuard::ShortOf(const TFreeSpace::TSpace& space) const {
  if (space.Available < Floor(space)) return TShort::Bytes;
  // A percentage keeps the same share of the inodes free: without one, no
  // file or folder can be made however many bytes are left.
  if (FLimits.MinFreePercent > 0 && space.InodesTotal > 0 &&
      space.InodesAvailable < space.InodesTotal / 100 * FLimits.MinFreePercent)
    return TShort::Inodes;
  return TShort::None;
}

std::string TDiskGuard::BelowFloor() {
  if (!FLimits.FloorSet()) return {};
  const auto space = FSpace.Query();
  switch (ShortOf(space)) {
    case TShort::Bytes:
      return std::to_string(space.Available) + " bytes free, MinFreeSpace keeps " +
             std::to_string(Floor(space));
    case TShort::Inodes:
      return std::to_string(space.InodesAvailable) + " inodes free, MinFreeSpace keeps " +
             std::to_string(space.InodesTotal / 100 * FLimits.MinFreePercent);
    case TShort::None: break;
  }
  return {};
}

void TDiskGuard::CheckBegin(std::uint64_t length) {
  if (FLimits.MaxFileSize > 0 && length > FLimits.MaxFileSize)
    throw TError("the upload of " + std::to_string(length) + " bytes is over MaxFileSize (" +
                     std::to_string(FLimits.MaxFileSize) + ")",
                 TErrorKind::TooLarge, FLimits.MaxFileSize);
  CheckFloor("the upload");
}

void TDiskGuard::CheckNewFolder() {
  CheckFloor("a new folder");
}

void TDiskGuard::CheckFloor(const char* what) {
  if (!FLimits.FloorSet()) return;
  const auto space = FSpace.Query();
  const TShort below = ShortOf(space);
  if (below == TShort::Bytes)
    throw TError(std::string(what) + " is refused: the free space (" +
                     std::to_string(space.Available) + " bytes) is below MinFreeSpace",
                 TErrorKind::BelowFloor, 0);  // nothing is left above the floor
  // ShortOf tests the bytes first, so the byte floor still holds here and the limit reported is
  // the room in bytes, which may be above 0.
  if (below == TShort::Inodes)
    throw TError(std::string(what) + " is refused: the free inodes (" +
                     std::to_string(space.InodesAvailable) + ") are below MinFreeSpace",
                 TErrorKind::BelowFloor, RoomIn(space));
}

void TDiskGuard::CheckWrite(std::uint64_t end, std::size_t n) {
  if (FLimits.MaxFileSize > 0 && end > FLimits.MaxFileSize)
    throw TError(
        "the file would grow past MaxFileSize (" + std::to_string(FLimits.MaxFileSize) + " bytes)",
        TErrorKind::TooLarge, FLimits.MaxFileSize);
  if (!FLimits.FloorSet() || n == 0) return;
  const auto space = FSpace.Query();
  // The first test keeps the unsigned subtraction from wrapping. With 100 bytes available, a floor
  // of 80 and n of 30, only 70 would be left, so it throws with a limit of 20.
  if (space.Available < n || space.Available - n < Floor(space))
    throw TError(
        "writing " + std::to_string(n) + " bytes would take the free space below MinFreeSpace",
        TErrorKind::BelowFloor, RoomIn(space));
}

std::uint64_t TDiskGuard::RoomIn(const TFreeSpace::TSpace& space) const {
  const std::uint64_t floor = Floor(space);
  // Below the floor the unsigned difference would wrap to a huge room, so it is 0 there.
  return space.Available > floor ? space.Available - floor : 0;
}

std::uint64_t TDiskGuard::Room() {
  return RoomIn(FSpace.Query());
}

}  // namespace upload
