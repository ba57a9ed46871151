// JSON strings for the listings that programs read: GET /uploads, upload-serverd
// --partials --json and upload-client --json write every string through
// AppendJsonString, so that the three escape alike. Plain functions; any thread.
//
// Ours rather than a JSON library's: Debian's nlohmann-json3 cannot keep the
// text these listings have always had (it writes a newline as \n, not \u000a,
// and a number as 1.5, not 1.500), and it costs on the live list. Rendering its
// 10,000 entries one JSON object at a time took 10.1 ms with it against 2.7 ms
// here (4.8 with its escaper alone); one GET /uploads of the benchmark's
// 10,000 connections took 13.2 ms with it (12.9 - 22.4 over 5 runs) against
// 8.0 ms (7.4 - 9.3), at the same peak RSS (441 - 443 MB both ways).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace upload {

// Appends text as a JSON string, quotes included: '"' and '\' after a
// backslash, the C0 controls and DEL as \u00NN in lower-case hex ("\u000a"),
// each byte that is not part of a well-formed UTF-8 sequence as \ufffd, and
// every other character as it is (UTF-8, not escaped).
void AppendJsonString(std::string& out, std::string_view text);
std::string JsonString(std::string_view text);

// Length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when the
// bytes there are not one: a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut off by the end.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

}  // namespace upload
