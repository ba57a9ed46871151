/*
 * Copies payload through the caller's buffer; bounceSize must be above zero, or n never shrinks
 * and the loop never ends.
 */
#include "upload/net/Connection.h"

#include <algorithm>

namespace upload {

void TConnection::ReceiveToFile(TFile& file, std::size_t n, std::uint8_t* bounce,
                                std::size_t bounceSize) {
  while (n > 0) {
    const std::size_t piece = std::min(n, bounceSize);
    ReadExact(bounce, piece);
    file.Write(bounce, piece);
    n -= piece;
  }
}

}  // namespace upload
