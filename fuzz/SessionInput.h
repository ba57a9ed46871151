// How the fuzz harness reads one input: the code page of the upload root, and
// the bytes one client sends on one connection, cut into the blocks that its
// receives deliver.
//
//   byte 0       low 4 bits: the number n of split bytes (0 to 15)
//                high 4 bits: the code page, kCodePages[value % 6]
//   bytes 1..n   split bytes: the stream is cut into blocks whose lengths cycle
//                through BlockLength of each split byte in turn; with n = 0 the
//                whole stream arrives in one block
//   the rest     the stream
//
// A mutation of the stream keeps the cuts, and a mutation of a split byte moves
// every cut, so both the packets and their framing are explored. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "upload/files/CodePage.h"

namespace upload::fuzz {

inline constexpr TCodePage kCodePages[] = {TCodePage::Gbk,   TCodePage::Big5,   TCodePage::ShiftJis,
                                           TCodePage::Cp949, TCodePage::Cp1252, TCodePage::Utf8};
inline constexpr std::size_t kMaxSplitBytes = 15;

// 0..127 give blocks of 1 to 128 bytes; 128..255 give 512 to 65,024 bytes.
inline std::size_t BlockLength(std::uint8_t split) {
  return split < 128 ? std::size_t{split} + 1u : (std::size_t{split} - 127u) * 512u;
}

struct TSessionInput {
  TCodePage CodePage = TCodePage::Gbk;
  std::vector<std::string_view> Blocks;
};

inline TSessionInput ParseSessionInput(const std::uint8_t* data, std::size_t size) {
  TSessionInput input;
  if (size == 0) return input;
  const std::size_t splits = std::min<std::size_t>(data[0] & 0x0F, size - 1);
  input.CodePage = kCodePages[(data[0] >> 4) % std::size(kCodePages)];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1 + splits),
                                size - 1 - splits);
  if (splits == 0) {
    if (!stream.empty()) input.Blocks.push_back(stream);
    return input;
  }
  for (std::size_t at = 0, k = 0; at < stream.size(); k = (k + 1) % splits) {
    const std::size_t length = std::min(BlockLength(data[1 + k]), stream.size() - at);
    input.Blocks.push_back(stream.substr(at, length));
    at += length;
  }
  return input;
}

// The input that ParseSessionInput reads back as these blocks of stream.
inline std::string EncodeSessionInput(std::size_t codePageIndex,
                                      const std::vector<std::uint8_t>& splits,
                                      std::string_view stream) {
  std::string input(1, static_cast<char>((codePageIndex << 4) | (splits.size() & 0x0F)));
  for (std::size_t i = 0; i < splits.size() && i < kMaxSplitBytes; ++i)
    input += static_cast<char>(splits[i]);
  input += stream;
  return input;
}

}  // namespace upload::fuzz
