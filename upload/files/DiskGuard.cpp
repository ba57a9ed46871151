#include "upload/files/DiskGuard.h"

#include "upload/base/Error.h"
#include "upload/files/PosixFile.h"

namespace upload {

TFreeSpace::TSpace TRootFreeSpace::Query() {
  const posixfs::TSpace space = posixfs::FreeSpace(FPath.c_str());
  return {space.Available, space.Total};
}

std::uint64_t TDiskGuard::Floor(const TFreeSpace::TSpace& space) const {
  if (FLimits.MinFreePercent > 0) return space.Total / 100 * FLimits.MinFreePercent;
  return FLimits.MinFreeBytes;
}

void TDiskGuard::CheckBegin(std::uint64_t length) {
  if (FLimits.MaxFileSize > 0 && length > FLimits.MaxFileSize)
    throw TError("the upload of " + std::to_string(length) + " bytes is over MaxFileSize (" +
                 std::to_string(FLimits.MaxFileSize) + ")");
  if (!FLimits.FloorSet()) return;
  const auto space = FSpace.Query();
  if (space.Available < Floor(space))
    throw TError("the free space (" + std::to_string(space.Available) +
                 " bytes) is below MinFreeSpace");
}

void TDiskGuard::CheckWrite(std::uint64_t end, std::size_t n) {
  if (FLimits.MaxFileSize > 0 && end > FLimits.MaxFileSize)
    throw TError("the file would grow past MaxFileSize (" + std::to_string(FLimits.MaxFileSize) +
                 " bytes)");
  if (!FLimits.FloorSet() || n == 0) return;
  const auto space = FSpace.Query();
  if (space.Available < n || space.Available - n < Floor(space))
    throw TError("writing " + std::to_string(n) +
                 " bytes would take the free space below MinFreeSpace");
}

}  // namespace upload
