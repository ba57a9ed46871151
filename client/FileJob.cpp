#include "client/FileJob.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>

#include "client/Compressor.h"
#include "client/TcpClientConnection.h"
#include "client/Upload.h"
#include "client/WireNames.h"
#include "upload/Error.h"
#include "upload/PosixFile.h"

namespace upload::client {

namespace {

// Inflating on the server runs at well over this rate; the wait for the
// server's close after cmdEndFile grows with the file at this pace.
constexpr std::uint64_t kSlowestInflateBytesPerSecond = 4 * 1024 * 1024;

struct TSource {
  TFile File;
  std::uint64_t Length = 0;
};

TSource OpenSource(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw TSystemError("cannot open " + path, errno);
  TSource source{TFile(TFd(fd)), 0};
  struct stat info;
  if (fstat(fd, &info) != 0) throw TSystemError("cannot examine " + path, errno);
  if (!S_ISREG(info.st_mode)) throw TError(path + " is not a regular file");
  source.Length = static_cast<std::uint64_t>(info.st_size);
  return source;
}

std::uint32_t CheckedLength(std::uint64_t length, const char* what) {
  if (length > std::numeric_limits<std::uint32_t>::max())
    throw TError(std::string(what) + " has " + std::to_string(length) +
                 " bytes; an upload carries at most 4,294,967,295 bytes");
  return static_cast<std::uint32_t>(length);
}

std::string Rate(std::uint64_t bytes, double seconds) {
  if (seconds < 0.001) return "";
  return " (" + FormatBytes(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds)) +
         "/s)";
}

}  // namespace

std::string UploadFile(const TClientOptions& options, const std::string& path, TProgress& progress,
                       int progressId) {
  // Names first: a name the server cannot take is an error before anything
  // is read or sent.
  const std::string wireName = ToWireName(
      options.CodePage, options.As ? *options.As : std::filesystem::path(path).filename().string());
  const std::string wireDir = options.Dir ? ToWireDir(options.CodePage, *options.Dir) : "";

  TSource source = OpenSource(path);
  const std::uint64_t originalLength = source.Length;
  std::optional<TCompressedFile> compressed;
  if (options.Compress) {
    progress.Phase(progressId, "compressing", originalLength, 0);
    compressed = CompressToTemporary(source.File, originalLength, [&](std::uint64_t read) {
      progress.Update(progressId, read);
    });
  }
  TFile& data = compressed ? compressed->File : source.File;
  const std::uint32_t length = CheckedLength(compressed ? compressed->Length : originalLength,
                                             compressed ? "the compressed file" : "the file");

  const auto started = std::chrono::steady_clock::now();
  TTcpClientConnection connection(options.Host, options.Port);
  TUpload upload(connection);
  TFileReady ready;
  try {
    ready = upload.Open(options.Dir ? std::optional<std::string_view>(wireDir) : std::nullopt,
                        {wireName, length, options.Restart, options.Keep, options.Compress});
  } catch (const TDirFailed&) {
    throw TDirFailed("the server could not create the folder " + *options.Dir + " (rpDirFailed)");
  }
  progress.Phase(progressId, "sending", length, ready.Offset);
  upload.SendChunks(data, ready.Offset, length, options.Window, [&](std::uint64_t acknowledged) {
    progress.Update(progressId, ready.Offset + acknowledged);
  });
  const std::uint64_t inflateMs =
      options.Compress ? originalLength * 1000 / kSlowestInflateBytesPerSecond : 0;
  upload.EndFile(kReplyTimeoutMs + static_cast<int>(std::min<std::uint64_t>(inflateMs, 3600000)));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const std::uint64_t sent = length - ready.Offset;
  std::string line = path + ": sent " + FormatBytes(sent);
  if (compressed) line += " (compressed from " + FormatBytes(originalLength) + ")";
  line += " in " + FormatDuration(seconds) + Rate(sent, seconds);
  if (ready.Offset > 0) line += ", continued from byte " + std::to_string(ready.Offset);
  if (ready.RenameNumber > 0)
    line += ", saved as " + NumberedName(options.CodePage, wireDir, wireName, ready.RenameNumber);
  return line;
}

}  // namespace upload::client
