/*
 * Turns a refusal's reason code and limit into the words the user reads, and picks the advice that
 * follows an upload cut short.
 */
#include "client/Refusal.h"

#include "upload/session/Packet.h"

namespace upload::client {

// The limit is used for two reasons, the file size cap and the disk floor; for the others it is
// ignored, so its value does not matter there. In a TRefused the text follows "refused by the
// server: ", which is why "it" stands for the server.
std::string RefusalText(std::uint32_t reason, std::uint64_t limit) {
  const std::string bytes = std::to_string(limit) + " bytes";
  switch (reason) {
    case kReasonTooLarge: return "too large (MaxFileSize " + bytes + ")";
    case kReasonDiskFloor:
      return "its disk is down to MinFreeSpace (it takes " + std::to_string(limit) + " more bytes)";
    case kReasonNameRefused: return "it does not take the name";
    case kReasonInUse: return "another upload holds the file";
    case kReasonDamaged:
      return "damaged data, a compressed stream that does not inflate or a file check that "
             "failed";
    case kReasonDiskFull: return "its disk, or a quota on it, is full";
    case kReasonFailed: return "it failed; its log says why";
    case kReasonChecked: return "its check before an upload refused it; its log says why";
    case kReasonBusy:
      return "it could not check the upload now (its checks busy or slow); try again later";
    default: return "reason " + std::to_string(reason) + ", which this client does not know";
  }
}

// The text starts with a space, to be appended as it is. It points to constant text: the caller
// never frees it.
const char* AfterRefusal(std::uint32_t reason) {
  return reason == kReasonDamaged
             ? " (what arrived stays on the server as it came; --restart sends the whole file "
               "again)"
             : kContinueLater;
}

std::string NoLargeFilesText(std::uint64_t length) {
  return "the server cannot take files of 4 GiB or more: this one has " + std::to_string(length) +
         " bytes, and the server did not agree on large files";
}

}  // namespace upload::client
