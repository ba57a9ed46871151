#include "upload/base/Error.h"

#include <cerrno>
#include <cstring>

namespace upload {

namespace {
std::string SystemMessage(std::string_view context, int errorNumber) {
  char buffer[256];
  // The GNU strerror_r returns the message, which need not be in buffer.
  const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
  std::string message(context);
  message += ": ";
  message += text;
  return message;
}

TErrorKind KindOf(int errorNumber) {
  return errorNumber == ENOSPC || errorNumber == EDQUOT || errorNumber == EFBIG
             ? TErrorKind::DiskFull
             : TErrorKind::Failed;
}
}  // namespace

TSystemError::TSystemError(std::string_view context, int errorNumber)
    : TError(SystemMessage(context, errorNumber), KindOf(errorNumber)), FErrorNumber(errorNumber) {}

}  // namespace upload
