/*
 * Turns the error number of a failed system call into an exception with a text and a kind. One
 * table of storage error numbers decides both ways: a number's place in it is its index, and that
 * index gives its name and its kind. An error made without a kind gets it from this table, and
 * StorageErrorOf later trusts that kind before it looks at the number.
 */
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

struct TStorageError {
  int Number;
  std::string_view Name;
};
// The first three are DiskFull's.
constexpr TStorageError kStorage[kStorageErrors] = {
    {ENOSPC, "ENOSPC"},     {EDQUOT, "EDQUOT"},      {EFBIG, "EFBIG"},   {EIO, "EIO"},
    {ENOTCONN, "ENOTCONN"}, {EROFS, "EROFS"},        {ESTALE, "ESTALE"}, {EREMOTEIO, "EREMOTEIO"},
    {EUCLEAN, "EUCLEAN"},   {ETIMEDOUT, "ETIMEDOUT"}};
// StorageErrorKind splits the table here: EFBIG at index 2 is DiskFull, EIO at index 3 is Storage.
constexpr std::size_t kFullErrors = 3;
}  // namespace

std::size_t StorageErrorIndex(int errorNumber) {
  for (std::size_t i = 0; i < kStorageErrors; ++i)
    if (kStorage[i].Number == errorNumber) return i;
  return kStorageErrors;
}

std::string_view StorageErrorName(std::size_t index) {
  return kStorage[index].Name;
}

TErrorKind StorageErrorKind(int errorNumber) {
  const std::size_t index = StorageErrorIndex(errorNumber);
  if (index == kStorageErrors) return TErrorKind::Failed;
  return index < kFullErrors ? TErrorKind::DiskFull : TErrorKind::Storage;
}

int StorageErrorOf(const std::exception& error) {
  // The kind is tested as well as the number: a socket error made with ETIMEDOUT and the kind
  // Disconnected gives 0, though the table holds that number.
  const auto* system = dynamic_cast<const TSystemError*>(&error);
  if (!system || (system->Kind() != TErrorKind::DiskFull && system->Kind() != TErrorKind::Storage))
    return 0;
  return StorageErrorIndex(system->ErrorNumber()) < kStorageErrors ? system->ErrorNumber() : 0;
}

TSystemError::TSystemError(std::string_view context, int errorNumber)
    : TSystemError(context, errorNumber, StorageErrorKind(errorNumber)) {}

TSystemError::TSystemError(std::string_view context, int errorNumber, TErrorKind kind)
    : TError(SystemMessage(context, errorNumber), kind), FErrorNumber(errorNumber) {}

}  // namespace upload
