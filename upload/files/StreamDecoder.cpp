#include "upload/files/StreamDecoder.h"

#include <algorithm>
#include <limits>

#include "upload/base/Crc32c.h"
#include "upload/base/Error.h"

namespace upload {

void TStreamDecoder::Begin() {
  End();
  FConsumed = 0;
  FProduced = 0;
  FOutputCrc = 0;
  FEnded = false;
  Start();
  FRunning = true;
}

void TStreamDecoder::End() {
  if (FRunning) Stop();
  FRunning = false;
}

bool TStreamDecoder::Advance(TFile& source, std::uint64_t end, TFile& target, std::uint8_t* input,
                             std::size_t inputSize, std::uint8_t* output, std::size_t outputSize,
                             TDiskGuard* guard) {
  while (!FEnded && FConsumed < end) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(inputSize, end - FConsumed));
    const std::size_t got = source.ReadAt(input, want, FConsumed);
    if (got == 0) break;  // the file ends first
    std::size_t taken = 0;
    for (;;) {
      const TStep step = Step(input + taken, got - taken, output, outputSize);
      taken += step.Consumed;
      if (step.Produced > 0) {
        if (guard) guard->CheckWrite(FProduced + step.Produced, step.Produced);
        target.Write(output, step.Produced);
        FOutputCrc = Crc32c(output, step.Produced, FOutputCrc);
        FProduced += step.Produced;
      }
      if (step.Ended) {
        FEnded = true;  // what follows the stream is ignored
        break;
      }
      // Nothing more comes of this input until more arrives, or the output
      // block was full and the decoder has more to give.
      if (step.Consumed == 0 && step.Produced == 0) break;
      if (taken == got && step.Produced < outputSize) break;
    }
    FConsumed += taken;
    // The rest needs more input than the source holds now.
    if (!FEnded && taken < got) break;
  }
  return FEnded;
}

void TStreamDecoder::Run(TFile& source, TFile& target, std::uint8_t* input, std::size_t inputSize,
                         std::uint8_t* output, std::size_t outputSize, TDiskGuard* guard) {
  Begin();
  const bool ended = Advance(source, std::numeric_limits<std::uint64_t>::max(), target, input,
                             inputSize, output, outputSize, guard);
  End();
  if (!ended) throw TError("the compressed data ends before its stream", TErrorKind::Damaged);
}

}  // namespace upload
