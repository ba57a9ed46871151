/*
 * Keeps a fixed-size picture of one connection, written by its own thread and copied out by a
 * reader. Opening resets the picture and raises a generation; the next sample sees the change and
 * drops the samples of the connection before. Samples go round a small ring, and a view takes its
 * rate from the oldest and newest of them.
 */
#include "upload/metrics/LiveUpload.h"

#include <algorithm>

namespace upload {

namespace {
// The length of text cut to at most limit bytes without splitting a UTF-8
// character.
std::size_t CutAt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[limit] is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character and moves back. With limit 64 and a three-byte character at 62 to 64, the result is
  // 62.
  std::size_t length = limit;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xc0) == 0x80) --length;
  return length;
}
}  // namespace

void TLiveUpload::Open(std::string_view client, std::string_view name) {
  {
    std::lock_guard lock(FTextMutex);
    FConnectedSince = std::chrono::system_clock::now();
    FClientLength = client.copy(FClient, CutAt(client, kMaxClient));
    FNameLength = name.copy(FName, CutAt(name, kMaxName));
    FPathLength = 0;
  }
  FBytes.store(0, std::memory_order_relaxed);
  FFileSize.store(0, std::memory_order_relaxed);
  FUploading.store(false, std::memory_order_relaxed);
  FGeneration.fetch_add(1, std::memory_order_relaxed);  // the sampler starts over
  // Stored last, with release: a reader that finds the slot open through IsOpen also sees the
  // resets above.
  FOpen.store(true, std::memory_order_release);
}

void TLiveUpload::Close() {
  FOpen.store(false, std::memory_order_release);
}

void TLiveUpload::BeginUpload(std::string_view path, bool compressed) {
  std::lock_guard lock(FTextMutex);
  FPathLength = path.copy(FPath, CutAt(path, kMaxPath));
  FCompressed = compressed;
  FUploading.store(true, std::memory_order_relaxed);
}

void TLiveUpload::EndUpload() {
  FUploading.store(false, std::memory_order_relaxed);
}

void TLiveUpload::Sample(std::chrono::steady_clock::time_point now) {
  const std::uint32_t generation = FGeneration.load(std::memory_order_relaxed);
  if (generation != FSampledGeneration) {
    FSampledGeneration = generation;
    FSampleCount = 0;
  }
  FSamples[FSampleNext] = {now, FBytes.load(std::memory_order_relaxed)};
  FSampleNext = (FSampleNext + 1) % kSamples;
  FSampleCount = std::min(FSampleCount + 1, kSamples);
}

TLiveView TLiveUpload::View() const {
  TLiveView view;
  {
    std::lock_guard lock(FTextMutex);
    view.Client.assign(FClient, FClientLength);
    view.Name.assign(FName, FNameLength);
    view.ConnectedSince = FConnectedSince;
    view.Uploading = FUploading.load(std::memory_order_relaxed);
    if (view.Uploading) view.Path.assign(FPath, FPathLength);
    view.Compressed = view.Uploading && FCompressed;
  }
  view.BytesReceived = FBytes.load(std::memory_order_relaxed);
  view.FileSize = FFileSize.load(std::memory_order_relaxed);
  if (FSampleCount >= 2) {
    // FSampleNext is the slot after the newest. With four samples and FSampleNext at 1, the newest
    // is slot 0 and the oldest slot 1.
    const TSample& newest = FSamples[(FSampleNext + kSamples - 1) % kSamples];
    const TSample& oldest = FSamples[(FSampleNext + kSamples - FSampleCount) % kSamples];
    const double seconds = std::chrono::duration<double>(newest.At - oldest.At).count();
    // The byte counts are unsigned, so a smaller newest one would wrap to a huge rate.
    if (seconds > 0 && newest.Bytes >= oldest.Bytes)
      view.Rate = static_cast<double>(newest.Bytes - oldest.Bytes) / seconds;
  }
  return view;
}

}  // namespace upload
