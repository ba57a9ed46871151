// TInflatingStore: a compressed upload (one zlib stream, or one zstd frame)
// over the store that keeps its bytes (TInPlaceStore or TStagedStore), with
// the decoder of its kind (TInflater, TZstdDecoder: StreamDecoder.h); the
// processor holds one of these stores per kind, so that the kind is the store
// an upload goes to. The stream is stored as it
// arrives, and each chunk is decoded right after it is written, reading it
// back from the page cache, into a temporary file of its own in the store's
// entry folder (TTemporaryFile: no other name is touched), so that the
// completion finds only the last chunk left to inflate; a continued upload
// catches up on the part already on disk a bounded amount per chunk.
// Whatever goes wrong on the way (damaged data, a full disk) only stops that
// early work: the completion then inflates the whole upload, and meets the
// same fault with the same outcome.
//
// At the completion the inflated file replaces the target (the stored
// stream, in place; the complete file, if any, with hidden partials) with one
// rename while the upload's lock is held; with TDurability::Sync it is synced
// before, and the folder after.
//
// Belongs to one processor; used by its thread. Its input and output areas
// and its decoder (with the decoder's arena) are the processor's, lent for
// its life.
#pragma once

#include <cstddef>
#include <cstdint>

#include "upload/files/StreamDecoder.h"
#include "upload/session/UploadStore.h"

namespace upload {

// Output block of an inflation.
inline constexpr std::size_t kInflateBlock = 256 * 1024;
// How far beyond a chunk's own bytes the early inflation of a continued
// upload catches up, per chunk.
inline constexpr std::uint64_t kInflateCatchUp = 1024 * 1024;

class TInflatingStore final : public TUploadStore {
 public:
  // input: inputSize bytes, free whenever a store operation runs; output:
  // kInflateBlock bytes.
  TInflatingStore(TFileStore& stored, TStreamDecoder& decoder, std::uint8_t* input,
                  std::size_t inputSize, std::uint8_t* output);

  TPlacement Begin(TFile& file, TUploadTarget& target, const TUploadStart& start) override;
  void Wrote(std::size_t n) override;
  void Continues() override { FStored.Continues(); }
  // The stream as it stands is kept, durable: it is inflated at the completion.
  void Received() override;
  bool Final() const override { return false; }
  std::uint64_t Complete(const TFileCheck* check) override;
  void Abandon() override;
  void Close() override;

 private:
  // The early inflation, up to budget bytes of the stream beyond what it took.
  void InflateArrived(std::uint64_t budget);
  // Stops it and removes its unfinished file.
  void Stop();

  enum class TEarly { Idle, Running, Stopped };

  TFileStore& FStored;
  std::uint8_t* FInput;
  std::size_t FInputSize;
  std::uint8_t* FOutput;
  TStreamDecoder& FDecoder;  // its state is in its own lent arena
  TTemporaryFile FInflated;  // the inflated upload until it replaces the target
  TEarly FEarly = TEarly::Idle;
};

}  // namespace upload
