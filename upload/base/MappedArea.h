// TMappedArea: memory reserved when its owner is made and touched by nobody
// until it is used: an anonymous private mapping, whose pages cost memory only
// once written. For an area that few owners ever use and that would make its
// owner too large to live on a stack (the zstd decoder's arena of a
// connection). Owns the mapping; moves, never copies. Used by its owner's
// thread.
#pragma once

#include <cstddef>
#include <utility>

namespace upload {

class TMappedArea {
 public:
  // Reserves size bytes, aligned to a page. Throws TSystemError when the
  // system refuses.
  explicit TMappedArea(std::size_t size);
  ~TMappedArea();
  TMappedArea(TMappedArea&& other) noexcept
      : FData(std::exchange(other.FData, nullptr)), FSize(std::exchange(other.FSize, 0)) {}
  TMappedArea& operator=(TMappedArea&&) = delete;
  TMappedArea(const TMappedArea&) = delete;
  TMappedArea& operator=(const TMappedArea&) = delete;

  unsigned char* Data() const { return FData; }
  std::size_t Size() const { return FSize; }

 private:
  unsigned char* FData;
  std::size_t FSize;
};

}  // namespace upload
