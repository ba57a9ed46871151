#include "upload/files/PartialStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "upload/base/Error.h"
#include "upload/base/Fd.h"

namespace upload {

namespace {

constexpr std::string_view kStagedSuffix = ".part";
constexpr std::string_view kRecordSuffix = ".info";
constexpr std::size_t kHashDigits = 32;
static_assert(partials::StagedPathCapacity("") ==
              1 + kHashDigits + std::max(kStagedSuffix.size(), kRecordSuffix.size()));

// Two FNV-1a hashes of 64 bits with different starting values: 128 bits, so
// that two targets of one root never share a staged file in practice; the
// record names the target, and a staged file whose record names another is
// never continued.
void HashName(std::string_view text, char* out) {
  // The second starting value is the first with its 32-bit halves swapped.
  std::uint64_t first = 0xcbf29ce484222325ull, second = 0x84222325cbf29ce4ull;
  for (const char c : text) {
    first = (first ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    second = (second ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    // Multiplication carries bits upward only; the shift brings high bits back down, so the second
    // hash also differs from the first in its steps, not just in its start.
    second ^= second >> 29;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Highest digit first: i = 0 shifts by 60, i = 15 by 0. The first hash fills out[0..15], the
    // second out[16..31], and no terminator is written.
    out[i] = kHex[(first >> (60 - 4 * i)) & 0xF];
    out[16 + i] = kHex[(second >> (60 - 4 * i)) & 0xF];
  }
}

bool IsStagedName(std::string_view name) {
  // 32 digits and 5 characters of suffix make 37. Only lower-case hex passes, as that is what
  // HashName writes.
  if (name.size() != kHashDigits + kStagedSuffix.size() || !name.ends_with(kStagedSuffix))
    return false;
  return std::all_of(name.begin(), name.begin() + kHashDigits,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be the number: "12x" and an empty text both fail, and so does a value too
  // large for T.
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::size_t FormatPartialRecord(std::string_view target, std::uint64_t announced,
                                TCompression compressed, std::string_view client,
                                std::string_view name, std::int64_t started, std::int64_t written,
                                char* out) {
  // One line per field: a name that would break its line is none.
  if (name.find('\n') != std::string_view::npos) name = {};
  const int length =
      std::snprintf(out, kMaxPartialRecord,
                    "target %.*s\nannounced %llu\ncompressed %d\nclient %.*s\nname %.*s\nstarted "
                    "%lld\nwritten %lld\n",
                    static_cast<int>(target.size()), target.data(),
                    static_cast<unsigned long long>(announced), static_cast<int>(compressed),
                    static_cast<int>(client.size()), client.data(), static_cast<int>(name.size()),
                    name.data(), static_cast<long long>(started), static_cast<long long>(written));
  if (length < 0 || static_cast<std::size_t>(length) >= kMaxPartialRecord) return 0;
  return static_cast<std::size_t>(length);
}

bool ParsePartialRecord(std::string_view text, TPartialRecordView& out) {
  unsigned seen = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    int flag = 0;
    if (key == "target" && !value.empty()) {
      out.Target = value;
      seen |= 1;
    } else if (key == "announced" && ParseNumber(value, out.Announced)) {
      seen |= 2;
    } else if (key == "compressed" && ParseNumber(value, flag) && flag >= 0 &&
               flag <= static_cast<int>(TCompression::Zstd)) {
      out.Compressed = static_cast<TCompression>(flag);
      seen |= 4;
    } else if (key == "client") {
      out.Client = value;
      seen |= 8;
    } else if (key == "name") {
      out.Name = value;  // optional: older records have none
    } else if (key == "started" && ParseNumber(value, out.Started)) {
      seen |= 16;
    } else if (key == "written" && ParseNumber(value, out.Written)) {
      seen |= 32;
    }
  }
  return seen == 63;
}

std::string FormatIdle(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  static constexpr struct {
    std::int64_t Seconds;
    char Unit;
  } kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  std::string text;
  for (std::size_t i = 0; i < std::size(kUnits); ++i) {
    // Skips units larger than the duration, except the last, so that 0 still gives "0s". 7505
    // seconds skips days and gives 7505 / 3600 = 2 hours, then 305 / 60 = 5 minutes: "2h 5m", with
    // the last 5 seconds dropped.
    if (seconds < kUnits[i].Seconds && i + 1 < std::size(kUnits)) continue;
    text = std::to_string(seconds / kUnits[i].Seconds) + kUnits[i].Unit;
    if (i + 1 < std::size(kUnits)) {
      const std::int64_t rest = seconds % kUnits[i].Seconds / kUnits[i + 1].Seconds;
      if (rest > 0) text += " " + std::to_string(rest) + kUnits[i + 1].Unit;
    }
    break;
  }
  return text;
}

namespace partials {

void StagedPath(std::string_view folder, std::string_view relativeTarget, std::string& out) {
  char digits[kHashDigits];
  HashName(relativeTarget, digits);
  out.assign(folder);
  out += '/';
  // The digits carry no terminator, so their count is given.
  out.append(digits, kHashDigits);
  out.append(kStagedSuffix);
}

void RecordPath(std::string_view stagedPath, std::string& out) {
  // Cuts five characters without looking at them; the caller must pass a path that ends in
  // ".part".
  out.assign(stagedPath.substr(0, stagedPath.size() - kStagedSuffix.size()));
  out.append(kRecordSuffix);
}

namespace {
// The descriptor when path is a regular file, opened with flags without
// blocking (a FIFO or a device in its place never holds the caller) and
// without following a link there; none otherwise, errno telling why: ELOOP
// for a link, ENXIO for a FIFO with no reader, EINVAL for anything else that
// opened and is no regular file.
TFd OpenRegular(const char* path, int flags, mode_t mode = 0) {
  TFd fd(open(path, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
  if (!fd) return fd;
  struct stat info;
  if (fstat(fd.Get(), &info) != 0) return TFd();
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return TFd();
  }
  return fd;
}
}  // namespace

void WriteRecord(const char* path, std::string_view text) {
  TFd fd = OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The record's name is the lock holder's: whatever else stands there (a
  // link, a FIFO) is removed, never written through, and a new file made.
  if (!fd && (errno == ELOOP || errno == ENXIO || errno == ENODEV || errno == EINVAL) &&
      unlink(path) == 0)
    fd = OpenRegular(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) throw TSystemError(std::string("write the record ") + path, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw TSystemError(std::string("write the record ") + path, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
}

bool ReadRecord(const char* path, char* buffer, TPartialRecordView& out) {
  const TFd fd = OpenRegular(path, O_RDONLY);
  if (!fd) return false;
  std::size_t length = 0;
  while (length < kMaxPartialRecord) {
    const ssize_t n = read(fd.Get(), buffer + length, kMaxPartialRecord - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  return ParsePartialRecord({buffer, length}, out);
}

namespace {
// The staged file's length and last write, and its record's.
void Describe(TStagedPartial& partial, const struct stat& info) {
  partial.Bytes = static_cast<std::uint64_t>(info.st_size);
  partial.LastWrite = info.st_mtime;
  std::string record;
  RecordPath(partial.StagedPath, record);
  char buffer[kMaxPartialRecord];
  TPartialRecordView view;
  partial.HasRecord = ReadRecord(record.c_str(), buffer, view);
  if (!partial.HasRecord) return;
  partial.Record = {
      std::string(view.Target), view.Announced, view.Compressed, std::string(view.Client),
      std::string(view.Name),   view.Started,   view.Written};
  partial.LastWrite = std::max(partial.LastWrite, view.Written);
}

struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
}  // namespace

std::vector<TStagedPartial> ListStaged(const std::string& folder) {
  std::vector<TStagedPartial> list;
  std::unique_ptr<DIR, TDirCloser> dir(opendir(folder.c_str()));
  if (!dir) {
    if (errno == ENOENT) return list;
    throw TSystemError("read the folder " + folder, errno);
  }
  while (const dirent* entry = readdir(dir.get())) {
    if (!IsStagedName(entry->d_name)) continue;
    TStagedPartial partial;
    partial.StagedPath = folder + "/" + entry->d_name;
    struct stat info;
    // lstat does not follow links, so a symbolic link with a staged name is passed over, as is a
    // file that vanished since readdir.
    if (lstat(partial.StagedPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    Describe(partial, info);
    list.push_back(std::move(partial));
  }
  return list;
}

namespace {
// A last write after now (a clock set back, another instance's clock ahead, a
// record edited by hand) would keep the partial idle for 0 seconds forever:
// it is set to now, on the staged file and in its record, by the holder of the
// lock, so that the partial expires limit seconds later.
void ClampToNow(int fd, TStagedPartial& partial, std::int64_t now) {
  const timespec times[2] = {{now, 0}, {now, 0}};
  futimens(fd, times);
  if (partial.HasRecord && (partial.Record.Written > now || partial.Record.Started > now)) {
    TPartialRecord& record = partial.Record;
    record.Written = std::min(record.Written, now);
    record.Started = std::min(record.Started, now);
    char text[kMaxPartialRecord];
    const std::size_t length =
        FormatPartialRecord(record.Target, record.Announced, record.Compressed, record.Client,
                            record.Name, record.Started, record.Written, text);
    std::string path;
    RecordPath(partial.StagedPath, path);
    if (length > 0) WriteRecord(path.c_str(), {text, length});
  }
  partial.LastWrite = now;
}
}  // namespace

bool RemoveIfIdle(TStagedPartial& partial, std::int64_t now, std::int64_t limit) {
  if (partial.LastWrite <= now && now - partial.LastWrite < limit) return false;
  const char* path = partial.StagedPath.c_str();
  const TFd fd = OpenRegular(path, O_RDWR);
  if (!fd) return false;
  // Held: a connection writes it (or a sweep of another instance removes it).
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat held, named;
  if (fstat(fd.Get(), &held) != 0 || lstat(path, &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev)
    return false;  // moved into place, or replaced, since it was listed
  // Described again under the lock: a connection may have written since the list.
  Describe(partial, held);
  if (partial.LastWrite > now) ClampToNow(fd.Get(), partial, now);
  if (now - partial.LastWrite < limit) return false;
  std::string record;
  RecordPath(partial.StagedPath, record);
  unlink(record.c_str());
  return unlink(path) == 0;
}

std::size_t RemoveOrphanRecords(const std::string& folder, std::int64_t now, std::int64_t limit) {
  std::unique_ptr<DIR, TDirCloser> dir(opendir(folder.c_str()));
  if (!dir) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() != kHashDigits + kRecordSuffix.size() || !name.ends_with(kRecordSuffix))
      continue;
    const std::string record = folder + "/" + entry->d_name;
    const std::string staged =
        record.substr(0, record.size() - kRecordSuffix.size()) + std::string(kStagedSuffix);
    struct stat info;
    if (lstat(staged.c_str(), &info) == 0) continue;
    if (lstat(record.c_str(), &info) != 0) continue;
    if (info.st_mtime > now) {
      // As for a staged file: a time after now counts from now.
      const timespec times[2] = {{now, 0}, {now, 0}};
      utimensat(AT_FDCWD, record.c_str(), times, AT_SYMLINK_NOFOLLOW);
      continue;
    }
    if (now - info.st_mtime < limit) continue;
    if (unlink(record.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace partials
}  // namespace upload
