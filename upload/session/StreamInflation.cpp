// The early inflation of a compressed upload: each chunk is inflated into the
// upload's temporary file right after it is written, reading it back from the page cache, so
// that the completion finds little left to do.
#include <algorithm>

#include "upload/session/SocketProcess.h"

namespace upload {

void TSocketProcesser::InflateArrived(std::uint64_t budget) {
  if (FInflateStopped || (FInflated.IsOpen() && FInflater.Ended())) return;
  // Faults here are not the upload's end: damaged data, a full disk or a
  // temporary file that cannot be made stop only this early work, and the completion
  // meets them again when it inflates the whole upload, with the outcome it
  // has always had. Hence the one catch.
  try {
    if (!FInflated.IsOpen()) {
      FInflated.Create(EntryFolder());
      FInflater.Begin();
    }
    const std::uint64_t end = std::min(FFile.Position(), FInflater.Consumed() + budget);
    // Between packets the receive area's data part is free: it takes the input.
    FInflater.Advance(FFile, end, FInflated.File(), FRecvPacket + kHeaderSize, kMaxDataSize,
                      FInflateOut, kInflateBlock, &FDisk);
    if (FDisk.Durable()) FInflated.File().WriteBehind();
  } catch (const TError&) {
    StopInflation();
    FInflateStopped = true;
  }
}

void TSocketProcesser::StopInflation() {
  // Nothing of it stays on disk.
  FInflated.Discard();
  FInflater.End();
}

}  // namespace upload
