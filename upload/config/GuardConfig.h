// The sizes of the guard settings (MinFreeSpace, MaxFileSize, and the counts
// of MaxConnections) turned from text into numbers. Plain functions; any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace upload {

// "1048576", "512K", "10M", "2G", "1T" (powers of 1024, case ignored); with
// percentAllowed also "5%" (0 to 100), returned in percent. Throws TError
// without naming a key.
struct TSize {
  std::uint64_t Bytes = 0;
  std::uint32_t Percent = 0;
};
TSize ParseSize(std::string_view text, bool percentAllowed);

}  // namespace upload
