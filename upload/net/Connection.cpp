#include "upload/net/Connection.h"

#include <algorithm>

namespace upload {

std::size_t TConnection::ReceiveToFile(TFile& file, std::size_t n, std::size_t /*upTo*/,
                                       std::uint8_t* bounce, std::size_t bounceSize) {
  for (std::size_t left = n; left > 0;) {
    const std::size_t piece = std::min(left, bounceSize);
    ReadExact(bounce, piece);
    file.Write(bounce, piece);
    left -= piece;
  }
  return n;
}

}  // namespace upload
