/*
 * Default behaviour for connections with no faster path, plus the byte test for client names.
 */
#include "upload/net/Connection.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace upload {

bool IsIdentityName(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would count as control bytes wherever char is signed.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::size_t TConnection::ReceiveToFile(TFile& file, std::size_t n, std::size_t /*upTo*/,
                                       std::uint8_t* bounce, std::size_t bounceSize) {
  for (std::size_t left = n; left > 0;) {
    // 10000 bytes through 4096 go as 4096, 4096 and 1808.
    const std::size_t piece = std::min(left, bounceSize);
    ReadExact(bounce, piece);
    file.Write(bounce, piece);
    left -= piece;
  }
  return n;
}

void TConnection::Pause(int timeoutMs) {
  if (!Connected()) throw TReceiveError(TErrorKind::Disconnected, "the connection is closed");
  std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
}

}  // namespace upload
