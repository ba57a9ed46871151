#include "client/FileJob.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "client/WireNames.h"
#include "upload/base/Error.h"

namespace upload::client {

namespace {

TFile OpenSource(const std::string& path, std::uint64_t& length) {
  // O_NONBLOCK: a FIFO opens at once, to be refused below; a regular file
  // ignores it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw TSystemError("cannot open " + path, errno);
  TFile file{TFd(fd)};
  struct stat info;
  if (fstat(fd, &info) != 0) throw TSystemError("cannot examine " + path, errno);
  if (S_ISDIR(info.st_mode)) throw TError(path + " is a folder (--recursive uploads folders)");
  if (!S_ISREG(info.st_mode)) throw TError(path + " is not a regular file");
  length = static_cast<std::uint64_t>(info.st_size);
  return file;
}

// What travels, checked where the exchange is known before the connection.
std::uint64_t CheckedLength(std::uint64_t length, const char* what, TProtocol protocol) {
  if (protocol == TProtocol::Classic && length >= kLargeFile)
    throw TError(std::string(what) + " has " + std::to_string(length) +
                 " bytes; the classic exchange (--protocol classic) carries at most "
                 "4,294,967,295 bytes");
  return length;
}

std::string Rate(std::uint64_t bytes, double seconds) {
  if (seconds < 0.001) return "";
  return " (" + FormatBytes(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds)) +
         "/s)";
}

}  // namespace

TFileJob::TFileJob(const TClientOptions& options, TUploadItem item, TProgress& progress)
    : FOptions(options),
      FProgress(progress),
      FProgressId(progress.Add(item.Path)),
      FItem(std::move(item)),
      FWindow(options.Window == 0 ? TWindowControl::Adaptive()
                                  : TWindowControl::Fixed(options.Window)) {
  FReport.ServerName = FItem.Name;
  FReport.Name = FItem.Path;
}

void TFileJob::Start() {
  try {
    if (!FItem.Error.empty()) throw TError(FItem.Error);
    const std::string& path = FReport.Name;
    // Names first: a name the server cannot take is an error before anything
    // is read or sent.
    FWireName = ToWireName(FOptions.CodePage, FReport.ServerName);
    FWireDir = FItem.Dir ? ToWireDir(FOptions.CodePage, *FItem.Dir) : "";

    FSource = OpenSource(path, FOriginalLength);
    if (FOptions.Compress) {
      FProgress.Phase(FProgressId, "compressing", FOriginalLength, 0);
      FCompressed = CompressToTemporary(*FSource, FOriginalLength, [&](std::uint64_t read) {
        FProgress.Update(FProgressId, read);
      });
      FReport.CompressedSize = FCompressed->Length;
    }
    FLength = CheckedLength(FCompressed ? FCompressed->Length : FOriginalLength,
                            FCompressed ? "the compressed file" : "the file", FOptions.Protocol);

    FStarted = std::chrono::steady_clock::now();
    FConnection = std::make_unique<TTcpClientConnection>(FOptions.Host, FOptions.Port,
                                                         FOptions.TlsSession.get());
    FUpload = std::make_unique<TUpload>(*FConnection);
    if (FOptions.Protocol == TProtocol::Auto) FUpload->OfferExtensions(kExtAll);
    FUpload->SendOpen(FItem.Dir ? std::optional<std::string_view>(FWireDir) : std::nullopt,
                      {FWireName, FLength, FOptions.Restart, FOptions.Keep, FOptions.Compress});
  } catch (...) {
    FStartError = std::current_exception();
  }
}

void TFileJob::KeepAlive() {
  if (FStartError || !FUpload) return;
  try {
    FUpload->KeepAlive();
  } catch (const std::exception&) {
    // The connection has gone: reading its replies in Send says so.
  }
}

void TFileJob::Send() {
  if (FStartError) std::rethrow_exception(FStartError);
  try {
    FReady = FUpload->ReadOpen();
  } catch (const TDirFailed&) {
    throw TDirFailed("the server could not create the folder " + *FItem.Dir + " (rpDirFailed)");
  }
  FReport.Negotiated = FUpload->Agreed();
  FReport.ResumedFrom = FReady.Offset;
  if (FReady.RenameNumber > 0)
    FReport.ServerName = NumberedName(FOptions.CodePage, FWireDir, FWireName, FReady.RenameNumber);
  TFile& data = FCompressed ? FCompressed->File : *FSource;
  TFileCheck check;
  if (FCompressed) check.Stored = FCompressed->OriginalCrc;
  bool checking = false;
  check.Reading = [&](std::uint64_t read) {
    // A continued upload's file check reads the bytes before the offset
    // first: a phase of its own, before the chunks.
    if (!std::exchange(checking, true)) FProgress.Phase(FProgressId, "checking", FReady.Offset, 0);
    FProgress.Update(FProgressId, read);
    if (read == FReady.Offset) FProgress.Phase(FProgressId, "sending", FLength, FReady.Offset);
  };
  FProgress.Phase(FProgressId, "sending", FLength, FReady.Offset);
  FUpload->SendChunks(
      data, FReady.Offset, FLength, FWindow,
      FOptions.ClassicPacing ? TPacing::NextChunk : TPacing::Ahead,
      [&](std::uint64_t acknowledged) {
        FProgress.Update(FProgressId, FReady.Offset + acknowledged);
      },
      check);
}

void TFileJob::Finish(const std::function<void()>& keepAlive) {
  FUpload->EndFile(FOptions.CloseTimeoutMs.value_or(CloseTimeoutMs(FOriginalLength)), keepAlive);
  FReport.Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - FStarted).count();
  FReport.BytesSent = FLength - FReady.Offset;
  FReport.Window = FWindow.Stats();
  FReport.Ok = true;
  FReport.Result = "ok";
  FConnection.reset();
}

void TFileJob::Done() {
  const std::uint64_t sent = FReport.BytesSent;
  std::string line = FReport.Name + ": sent " + FormatBytes(sent);
  if (FCompressed) line += " (compressed from " + FormatBytes(FOriginalLength) + ")";
  line += " in " + FormatDuration(FReport.Seconds) + Rate(sent, FReport.Seconds);
  if (FReady.Offset > 0) line += ", continued from byte " + std::to_string(FReady.Offset);
  if (FReady.RenameNumber > 0) line += ", saved as " + FReport.ServerName;
  FProgress.Done(FProgressId, line);
}

void TFileJob::Failed(const std::string& why) {
  FReport.Ok = false;
  FReport.Result = why;
  if (FUpload) {
    FReport.BytesSent = FUpload->AcknowledgedBytes();
    FReport.Negotiated = FUpload->Agreed();
  }
  if (FStarted != std::chrono::steady_clock::time_point{})
    FReport.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - FStarted).count();
  FConnection.reset();
  FProgress.Failed(FProgressId, "upload-client: " + FReport.Name + ": " + why);
}

}  // namespace upload::client
