// Names as they travel: the user types UTF-8, the server expects its code
// page. A name or folder that cannot be written in the code page, or that is
// longer than a short string holds once converted, is refused here, before
// any connection is made. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "upload/files/CodePage.h"

namespace upload::client {

// The file name in the code page. Throws TError when it is empty, cannot be
// converted, or takes more than kMaxShortString bytes.
std::string ToWireName(TCodePage codePage, std::string_view utf8);

// The folder in the code page, ending with a separator so that the file name
// can follow it directly: "\" is added when the last character is neither "\"
// nor "/" (a trail byte 0x5C of a double-byte character is no separator).
// Throws as ToWireName.
std::string ToWireDir(TCodePage codePage, std::string_view utf8);

// The name, in UTF-8, that the server gives the upload of wireName into
// wireDir when rpFileReady carries renameNumber >= 1: stem(n).ext.
std::string NumberedName(TCodePage codePage, std::string_view wireDir, std::string_view wireName,
                         std::uint32_t renameNumber);

}  // namespace upload::client
