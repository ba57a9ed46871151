// TStreamDecoder: decodes one compressed stream stored in a file into another
// file, either at once (Run) or a part at a time as the stored bytes grow
// (Begin, then Advance as often as wanted, then End). This is the part every
// kind of stream shares: the source read in blocks from where the stream
// stands, each output block checked against the disk guard before it is
// written, and the CRC32C of what the stream produced. A kind (TInflater for
// zlib, TZstdDecoder for zstd) decodes one block of input into one block of
// output, with its state in an arena that its owner lends for the object's
// life, so that a decoding allocates nothing.
//
// Belongs to one connection; used by its thread only, and its arena is
// touched only by a connection that decodes that kind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "upload/files/DiskGuard.h"
#include "upload/files/PosixFile.h"

namespace upload {

class TStreamDecoder {
 public:
  virtual ~TStreamDecoder() = default;
  TStreamDecoder(const TStreamDecoder&) = delete;
  TStreamDecoder& operator=(const TStreamDecoder&) = delete;

  // Decodes the stream that starts at offset 0 of source into target. Bytes
  // after the end of the stream are ignored. Throws TError on damaged data
  // (of the kind Damaged), on a stream cut short, when a write fails, and
  // when guard (may be null) refuses an output block before it is written;
  // what was written stays.
  void Run(TFile& source, TFile& target, std::uint8_t* input, std::size_t inputSize,
           std::uint8_t* output, std::size_t outputSize, TDiskGuard* guard = nullptr);

  // Starts a stream at offset 0 of its source.
  void Begin();
  // Decodes the source's bytes from Consumed() up to offset end (or the end
  // of the file, if that comes first) into target. Every byte read is taken
  // in, so the input block is free again on return, except the first bytes
  // of a stream whose header is still incomplete: those are read again by the
  // next call. True once the stream has ended. Throws as Run does, except for
  // a stream cut short; guard checks each output block against what the
  // stream produced since Begin.
  bool Advance(TFile& source, std::uint64_t end, TFile& target, std::uint8_t* input,
               std::size_t inputSize, std::uint8_t* output, std::size_t outputSize,
               TDiskGuard* guard = nullptr);
  std::uint64_t Consumed() const { return FConsumed; }
  // The CRC32C of what the stream produced since Begin: the decoded file's
  // digest, kept as it is written (a pass over each output block).
  std::uint32_t OutputCrc() const { return FOutputCrc; }
  bool Ended() const { return FEnded; }
  // Releases the stream's state; nothing when no stream runs.
  void End();

 protected:
  TStreamDecoder() = default;

  // What one step took in and gave out.
  struct TStep {
    std::size_t Consumed = 0;
    std::size_t Produced = 0;
    bool Ended = false;  // the stream is over: what follows it is not read
  };
  // A new stream.
  virtual void Start() = 0;
  // Decodes from input into output. A step that takes nothing and gives
  // nothing needs more input than there is. Throws TError (Damaged) on data
  // that is not a stream of the kind.
  virtual TStep Step(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                     std::size_t outputSize) = 0;
  // The stream's state goes.
  virtual void Stop() noexcept = 0;

 private:
  bool FRunning = false;
  bool FEnded = false;
  std::uint64_t FConsumed = 0;
  std::uint64_t FProduced = 0;
  std::uint32_t FOutputCrc = 0;
};

}  // namespace upload
