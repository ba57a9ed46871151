// The code page of names on the wire, and conversion of names to the host's
// UTF-8. TCodePage is a plain value. A TNameConverter belongs to one connection
// and is used by that connection's thread only; it allocates nothing after
// construction.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace upload {

enum class TCodePage { Gbk, Big5, ShiftJis, Cp949, Cp1252, Utf8 };

// Accepts the names of the settings file: GBK (or CP936), BIG5 (CP950),
// SHIFT_JIS (CP932), CP949, CP1252, UTF-8; case is ignored.
std::optional<TCodePage> ParseCodePage(std::string_view name);
const char* CodePageName(TCodePage codePage);

// True when the byte starts a two-byte character: the byte after it belongs to
// the character whatever its value.
bool IsLeadByte(TCodePage codePage, unsigned char byte);

// Index of the next character after the one at pos.
inline std::size_t NextChar(TCodePage codePage, std::string_view text, std::size_t pos) {
  if (IsLeadByte(codePage, static_cast<unsigned char>(text[pos])) && pos + 1 < text.size())
    return pos + 2;
  return pos + 1;
}

class TNameConverter {
 public:
  explicit TNameConverter(TCodePage codePage);  // throws TError
  ~TNameConverter();
  TNameConverter(const TNameConverter&) = delete;
  TNameConverter& operator=(const TNameConverter&) = delete;

  TCodePage CodePage() const { return FCodePage; }

  // Converts text to UTF-8 into out[0..capacity). Returns the length written, or
  // nothing when the text is not valid in the code page or does not fit.
  std::optional<std::size_t> ToUtf8(std::string_view text, char* out, std::size_t capacity);

  // Converts UTF-8 text to the code page (used by clients). Returns nothing when
  // the text cannot be represented.
  std::optional<std::string> FromUtf8(std::string_view text);

 private:
  TCodePage FCodePage;
  iconv_t FToUtf8;
};

}  // namespace upload
