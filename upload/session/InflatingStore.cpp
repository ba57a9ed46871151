#include "upload/session/InflatingStore.h"

#include <algorithm>
#include <limits>

namespace upload {

TInflatingStore::TInflatingStore(TFileStore& stored, TStreamDecoder& decoder, std::uint8_t* input,
                                 std::size_t inputSize, std::uint8_t* output)
    : FStored(stored), FInput(input), FInputSize(inputSize), FOutput(output), FDecoder(decoder) {}

TPlacement TInflatingStore::Begin(TFile& file, TUploadTarget& target, const TUploadStart& start) {
  Stop();
  FEarly = TEarly::Idle;
  return FStored.Begin(file, target, start);
}

void TInflatingStore::Wrote(std::size_t n) {
  FStored.Wrote(n);
  InflateArrived(n + kInflateCatchUp);
}

void TInflatingStore::InflateArrived(std::uint64_t budget) {
  if (FEarly == TEarly::Stopped || (FEarly == TEarly::Running && FDecoder.Ended())) return;
  TFile& stream = FStored.File();
  TDiskGuard& disk = FStored.Disk();
  // Faults here are not the upload's end: damaged data, a full disk or a
  // temporary file that cannot be made stop only this early work, and the
  // completion meets them again when it inflates the whole upload, with the
  // outcome it has always had. Hence the one catch.
  try {
    if (FEarly == TEarly::Idle) {
      FInflated.Create(FStored.EntryFolder());
      FDecoder.Begin();
      FEarly = TEarly::Running;
    }
    const std::uint64_t end = std::min(stream.Position(), FDecoder.Consumed() + budget);
    FDecoder.Advance(stream, end, FInflated.File(), FInput, FInputSize, FOutput, kInflateBlock,
                     &disk);
    if (disk.Durable()) FInflated.File().WriteBehind();
  } catch (const TError&) {
    Stop();
    FEarly = TEarly::Stopped;
  }
}

void TInflatingStore::Received() {
  FStored.Continues();
  FStored.MakeDurable();
}

std::uint64_t TInflatingStore::Complete(const TFileCheck* check) {
  TFile& stream = FStored.File();
  TDiskGuard& disk = FStored.Disk();
  if (FEarly == TEarly::Running) {
    // Inflated while the bytes arrived: what came after the last step is left.
    const bool ended =
        FDecoder.Advance(stream, std::numeric_limits<std::uint64_t>::max(), FInflated.File(),
                         FInput, FInputSize, FOutput, kInflateBlock, &disk);
    FDecoder.End();
    if (!ended) throw TError("the compressed data ends before its stream", TErrorKind::Damaged);
  } else {
    Stop();
    FInflated.Create(FStored.EntryFolder());
    FDecoder.Run(stream, FInflated.File(), FInput, FInputSize, FOutput, kInflateBlock, &disk);
  }
  const std::uint64_t inflated = FInflated.File().SeekEnd();
  // The digest is of the inflated bytes: the stream stays as it came when
  // they do not match it.
  if (check) {
    const TFileCheck ofInflated{check->Expected, FDecoder.OutputCrc()};
    FStored.Verify(&ofInflated, &FInflated.File());
  }
  // The upload's lock is held from cmdBeginFile through this replace, so that
  // no other connection can take the file in between.
  FStored.ReplaceWith(FInflated);
  stream.Close();
  return inflated;
}

void TInflatingStore::Abandon() {
  // A short stream is not inflated: it stays to be continued.
  Stop();
  FStored.Abandon();
}

void TInflatingStore::Close() {
  Stop();
  FEarly = TEarly::Idle;
  FStored.Close();
}

void TInflatingStore::Stop() {
  // Nothing of it stays on disk.
  FInflated.Discard();
  FDecoder.End();
}

}  // namespace upload
