/*
 * Maps setting names to code pages and converts file names between a code page and UTF-8 through
 * iconv. A converter opens its descriptor towards UTF-8 once and reuses it, with its conversion
 * state, for each ToUtf8 call, so those calls must not overlap. FromUtf8 opens a descriptor of its
 * own per call. Either direction converts the whole text or returns nothing.
 */
#include "upload/files/CodePage.h"

#include <strings.h>

#include <cerrno>

#include "upload/base/Error.h"

namespace upload {

namespace {
struct TCodePageName {
  const char* Name;
  TCodePage CodePage;
};

// A code page's names side by side.
// clang-format off
constexpr TCodePageName kNames[] = {
    {"GBK", TCodePage::Gbk},            {"CP936", TCodePage::Gbk},
    {"BIG5", TCodePage::Big5},          {"CP950", TCodePage::Big5},
    {"SHIFT_JIS", TCodePage::ShiftJis}, {"CP932", TCodePage::ShiftJis},
    {"CP949", TCodePage::Cp949},        {"CP1252", TCodePage::Cp1252},
    {"UTF-8", TCodePage::Utf8},
};
// clang-format on

// The Windows code pages that clients use, as the host's iconv names them.
const char* IconvName(TCodePage codePage) {
  switch (codePage) {
    case TCodePage::Gbk: return "CP936";
    case TCodePage::Big5: return "CP950";
    case TCodePage::ShiftJis: return "CP932";
    case TCodePage::Cp949: return "CP949";
    case TCodePage::Cp1252: return "CP1252";
    case TCodePage::Utf8: return "UTF-8";
  }
  return "UTF-8";
}

iconv_t OpenIconv(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw TSystemError(std::string("iconv_open ") + from + " to " + to, errno);
  return cd;
}
}  // namespace

std::optional<TCodePage> ParseCodePage(std::string_view name) {
  for (const auto& entry : kNames) {
    // The lengths must match first: strncasecmp over name.size() characters alone would take the
    // prefix "CP9" for "CP936".
    if (name.size() == std::char_traits<char>::length(entry.Name) &&
        strncasecmp(name.data(), entry.Name, name.size()) == 0)
      return entry.CodePage;
  }
  return std::nullopt;
}

const char* CodePageName(TCodePage codePage) {
  // The first match wins, so the order of kNames matters: Gbk gives "GBK", not its other name
  // "CP936".
  for (const auto& entry : kNames)
    if (entry.CodePage == codePage) return entry.Name;
  return "UTF-8";
}

bool IsLeadByte(TCodePage codePage, unsigned char byte) {
  switch (codePage) {
    case TCodePage::Gbk:
    case TCodePage::Big5:
    case TCodePage::Cp949: return byte >= 0x81 && byte <= 0xFE;
    case TCodePage::ShiftJis:
      // The gap from 0xA0 to 0xDF holds single-byte characters, among them the half-width
      // katakana: 0xB1 stands alone here but is a lead byte in Gbk.
      return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    // In UTF-8 the later bytes of a character are all 0x80 or above, so none can pass for an ASCII
    // character. In Gbk, by contrast, a second byte may be 0x5C, the backslash.
    case TCodePage::Cp1252:
    case TCodePage::Utf8: return false;
  }
  return false;
}

TNameConverter::TNameConverter(TCodePage codePage)
    : FCodePage(codePage), FToUtf8(OpenIconv("UTF-8", IconvName(codePage))) {}

TNameConverter::~TNameConverter() {
  iconv_close(FToUtf8);
}

std::optional<std::size_t> TNameConverter::ToUtf8(std::string_view text, char* out,
                                                  std::size_t capacity) {
  // Puts the descriptor back in its initial state, so that nothing left by an earlier failed
  // conversion affects this one.
  iconv(FToUtf8, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* cursor = out;
  std::size_t outLeft = capacity;
  if (iconv(FToUtf8, &in, &inLeft, &cursor, &outLeft) == static_cast<std::size_t>(-1))
    return std::nullopt;
  // A call without input writes out what iconv may still hold back. It needs room in out as well,
  // so it can fail too.
  if (iconv(FToUtf8, nullptr, nullptr, &cursor, &outLeft) == static_cast<std::size_t>(-1))
    return std::nullopt;
  return static_cast<std::size_t>(cursor - out);
}

std::optional<std::string> TNameConverter::FromUtf8(std::string_view text) {
  iconv_t cd = OpenIconv(IconvName(FCodePage), "UTF-8");
  // Ample room for these code pages, and never an empty buffer: 3 bytes of text get 28.
  std::string result(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* cursor = result.data();
  std::size_t outLeft = result.size();
  bool ok = iconv(cd, &in, &inLeft, &cursor, &outLeft) != static_cast<std::size_t>(-1) &&
            iconv(cd, nullptr, nullptr, &cursor, &outLeft) != static_cast<std::size_t>(-1);
  // Closed before ok is tested, so a failed conversion releases the descriptor too.
  iconv_close(cd);
  if (!ok) return std::nullopt;
  result.resize(static_cast<std::size_t>(cursor - result.data()));
  return result;
}

}  // namespace upload
