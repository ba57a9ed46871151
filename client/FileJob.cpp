/*
 * Takes one file from its local path to a finished report, and holds what the jobs of a run have
 * learnt of the server. On a connection of its own a job goes through Start or TryStart, Send and
 * Finish; a failure while connecting is stored and rethrown by Send. Prepare settles the length
 * and the compression that Request, PipedFile and SendChunks read, so it has to run before them.
 * Opened then stores the server's offset, where SendChunks begins and from which Complete counts.
 * TServerAnswers keeps its connection counts under one mutex, and DropConnection gives back the
 * place a job took there.
 */
#include "client/FileJob.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "client/Retry.h"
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
  // Asks the open descriptor, not the path, so type and length are those of the file that will be
  // read even if the path is replaced meanwhile.
  if (fstat(fd, &info) != 0) throw TSystemError("cannot examine " + path, errno);
  if (S_ISDIR(info.st_mode)) throw TError(path + " is a folder (--recursive uploads folders)");
  if (!S_ISREG(info.st_mode)) throw TError(path + " is not a regular file");
  length = static_cast<std::uint64_t>(info.st_size);
  return file;
}

// What travels, checked where the exchange is known before the connection.
std::uint64_t CheckedLength(std::uint64_t length, const char* what, TProtocol protocol) {
  // The length is that of what travels: a larger original passes when its compressed stream stays
  // below the limit.
  if (protocol == TProtocol::Classic && length >= kLargeFile)
    throw TError(std::string(what) + " has " + std::to_string(length) +
                 " bytes; the classic exchange (--protocol classic) carries at most "
                 "4,294,967,295 bytes");
  return length;
}

std::string Rate(std::uint64_t bytes, double seconds) {
  // Too short a time gives no meaningful rate, and zero would be a division by zero. Otherwise
  // 3,000,000 bytes in 1.5 s are shown as 2,000,000 per second.
  if (seconds < 0.001) return "";
  return " (" + FormatBytes(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds)) +
         "/s)";
}

}  // namespace

TCompression TServerAnswers::KindFor(TCompress choice) const {
  switch (choice) {
    case TCompress::None: return TCompression::None;
    case TCompress::Zlib: return TCompression::Zlib;
    case TCompress::Auto:
    case TCompress::Zstd: break;
  }
  // Only a heard "no" (0) gives zlib. Not heard yet (-1) counts as zstd, and Send compresses again
  // if the server then declines.
  return FZstd.load() == 0 ? TCompression::Zlib : TCompression::Zstd;
}

void TServerAnswers::Heard(std::uint32_t agreed, TCompress choice) {
  const bool zstd = (agreed & kExtZstd) != 0;
  FZstd.store(zstd ? 1 : 0);
  // The exchange comes last, so the flag is set only when the note is due, and of several jobs
  // that hear this at once a single one prints it.
  if (!zstd && choice == TCompress::Zstd && !FToldNoZstd.exchange(true))
    FProgress.Note(
        "upload-client: the server does not take zstd (--compress=zstd): the files go as zlib "
        "streams");
}

void TServerAnswers::TakeRoom() {
  std::unique_lock lock(FMutex);
  // The check and the count happen under one lock, so two waiters cannot both take the last place.
  // With a limit of 3 and 3 open, a job waits until Closed makes it 2, then counts itself as the
  // third.
  FRoom.wait(lock, [this] { return FLimit == 0 || FOpen < FLimit; });
  ++FOpen;
}

bool TServerAnswers::TryTakeRoom() {
  std::lock_guard lock(FMutex);
  if (FLimit != 0 && FOpen >= FLimit) return false;
  ++FOpen;
  return true;
}

// Must match one earlier TakeRoom or successful TryTakeRoom: FOpen is unsigned, and a second call
// for the same place would count another job's away.
void TServerAnswers::Closed() {
  std::lock_guard lock(FMutex);
  --FOpen;
  FRoom.notify_all();
}

// The caller gives back its own place first, so FOpen counts the others alone. If a sixth
// connection is refused while five are open, the limit becomes 5; if two of those five are refused
// as well, it falls to 4 and then 3. It is never raised again.
bool TServerAnswers::ClosedAtOnce() {
  std::lock_guard lock(FMutex);
  if (FOpen == 0) return false;
  // Those being made may be closed too: each such close lowers it again, to
  // what the server took.
  if (FLimit == 0 || FOpen < FLimit) FLimit = FOpen;
  if (!std::exchange(FToldLimit, true))
    FProgress.Note(
        "upload-client: the server closed a new connection before any reply while others of the "
        "run were open (its cap per address or per client, MaxConnectionsPerAddress or "
        "MaxConnectionsPerClient?): the run goes on with fewer connections at once");
  return true;
}

// Members are initialised in the order of their declaration: FProgressId reads item.Path before
// FItem moves the item away, so FProgressId must stay declared before FItem.
TFileJob::TFileJob(const TClientOptions& options, TUploadItem item, TProgress& progress,
                   TServerAnswers& answers)
    : FOptions(options),
      FProgress(progress),
      FAnswers(answers),
      FProgressId(progress.Add(item.Path)),
      FItem(std::move(item)),
      FWindow(options.Window == 0 ? TWindowControl::Adaptive()
                                  : TWindowControl::Fixed(options.Window)) {
  FReport.ServerName = FItem.Name;
  FReport.Name = FItem.Path;
}

// Can be called again: the source is opened only when it is not held, and the compressed stream is
// made anew only when the kind changes. Length, report and clock are set each time.
void TFileJob::Prepare(TCompression kind, const std::function<void()>& idle) {
  if (!FItem.Error.empty()) throw TError(FItem.Error);
  if (FOptions.Compress == TCompress::None) kind = TCompression::None;
  if (!FSource) {
    const std::string& path = FReport.Name;
    // Names first: a name the server cannot take is an error before anything
    // is read or sent.
    FWireName = ToWireName(FOptions.CodePage, FReport.ServerName);
    FWireDir = FItem.Dir ? ToWireDir(FOptions.CodePage, *FItem.Dir) : "";
    FSource = OpenSource(path, FOriginalLength);
  }
  if (kind != Compression()) {
    // The old stream goes before the new one is made, so a job never holds two temporary files.
    // With None the source itself travels.
    FCompressed.reset();
    if (kind != TCompression::None) {
      FProgress.Phase(FProgressId, "compressing", FOriginalLength, 0);
      auto last = std::chrono::steady_clock::now();
      FCompressed = CompressToTemporary(
          *FSource, FOriginalLength,
          [&](std::uint64_t read) {
            FProgress.Update(FProgressId, read);
            // The connection that waits for this file is kept from falling silent.
            if (idle && std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(500)) {
              idle();
              last = std::chrono::steady_clock::now();
            }
          },
          kind);
    }
  }
  FReport.CompressedSize =
      FCompressed ? std::optional<std::uint64_t>(FCompressed->Length) : std::nullopt;
  FReport.Compression = FCompressed ? std::optional<TCompression>(FCompressed->Kind) : std::nullopt;
  FLength = CheckedLength(FCompressed ? FCompressed->Length : FOriginalLength,
                          FCompressed ? "the compressed file" : "the file", FOptions.Protocol);
  // The clock starts after the compression, so the reported time and rate leave it out.
  FStarted = std::chrono::steady_clock::now();
}

TCompression TFileJob::Compression() const {
  return FCompressed ? FCompressed->Kind : TCompression::None;
}

std::optional<std::string_view> TFileJob::WireDir() const {
  return FItem.Dir ? std::optional<std::string_view>(FWireDir) : std::nullopt;
}

TBeginFile TFileJob::Request(bool restart) const {
  return {FWireName, FLength, FOptions.Restart || restart, FOptions.Keep, Compression()};
}

// Data points into this job, so the job must live, and ReleaseData must wait, until the pipeline
// has read the file. The restart flag is set because the pipeline sends from byte 0 without
// waiting to hear an offset.
TPipedFile TFileJob::PipedFile(std::size_t tag) {
  TPipedFile file;
  file.Data = FCompressed ? &FCompressed->File : &*FSource;
  file.Begin = Request(true);
  if (FCompressed) file.StoredCrc = FCompressed->OriginalCrc;
  if (FItem.Dir) file.Dir = FWireDir;
  file.Tag = tag;
  return file;
}

// Compression() answers None from here on; FReport keeps the kind and the compressed size, which
// Done still needs for its line.
void TFileJob::ReleaseData() {
  FCompressed.reset();
  FSource.reset();
}

int TFileJob::CloseTimeout() const {
  return FOptions.CloseTimeoutMs.value_or(CloseTimeoutMs(FOriginalLength));
}

TFileJob::~TFileJob() {
  DropConnection();
}

// May be called at any time, and repeatedly: FHasRoom lets the place be given back once. The
// connection closes first, so a job woken by Closed does not connect while this one is still open.
void TFileJob::DropConnection() {
  FConnection.reset();
  if (std::exchange(FHasRoom, false)) FAnswers.Closed();
}

void TFileJob::Start() {
  DropConnection();
  FAnswers.TakeRoom();
  // Set before Connect, which keeps its exceptions to itself, so the place is given back later
  // whether or not a connection came about.
  FHasRoom = true;
  Connect();
}

bool TFileJob::TryStart() {
  DropConnection();
  if (!FAnswers.TryTakeRoom()) return false;
  FHasRoom = true;
  Connect();
  return true;
}

// Also true once DropConnection has run, so ask before dropping the connection.
bool TFileJob::NoReply() const {
  return !FConnection || !FConnection->Replied();
}

void TFileJob::Connect() {
  FStartError = nullptr;  // a try before this one's
  try {
    // The kind the run expects the server to take: zstd waits for this
    // connection's own answer before its cmdBeginFile (Send).
    Prepare(FOptions.Protocol == TProtocol::Classic ? TCompression::Zlib
                                                    : FAnswers.KindFor(FOptions.Compress));
    FStarted = std::chrono::steady_clock::now();
    FConnection = std::make_unique<TTcpClientConnection>(FOptions.Host, FOptions.Port,
                                                         FOptions.TlsSession.get());
    FUpload = std::make_unique<TUpload>(*FConnection);
    if (FOptions.Protocol == TProtocol::Auto) FUpload->OfferExtensions(kExtSpoken);
    // cmdBeginFile carries the length and the kind, and both change if the server declines zstd.
    // So only the hello goes out now, and Send opens the file after the answer.
    if (Compression() == TCompression::Zstd)
      FUpload->SendHello();
    else
      FUpload->SendOpen(WireDir(), Request(false));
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
    if (Compression() == TCompression::Zstd) {
      const std::uint32_t agreed = FUpload->Negotiate();
      FAnswers.Heard(agreed, FOptions.Compress);
      // Prepare replaces the zstd stream by a zlib one and sets FLength anew, so the Request below
      // must be built after it. The connection is already open, hence the keep-alive during the
      // compression.
      if ((agreed & kExtZstd) == 0) Prepare(TCompression::Zlib, [&] { FUpload->KeepAlive(); });
      FUpload->SendOpen(WireDir(), Request(false));
    }
    FReady = FUpload->ReadOpen();
  } catch (const TDirFailed&) {
    throw TDirFailed(DirFailedText());
  }
  const std::uint32_t agreed = FUpload->Agreed().value_or(0);
  // Connect offers extensions only with Auto. In another exchange the 0 would be recorded as a
  // server without zstd, though it was never asked.
  if (FOptions.Protocol == TProtocol::Auto) FAnswers.Heard(agreed, FOptions.Compress);
  Opened(FReady, agreed);
  SendChunks(*FUpload);
}

void TFileJob::Opened(const TFileReady& ready, std::uint32_t agreed) {
  if (FStarted == std::chrono::steady_clock::time_point{})
    FStarted = std::chrono::steady_clock::now();
  FReady = ready;
  FReport.Negotiated = agreed;
  FReport.ResumedFrom = ready.Offset;
  if (ready.RenameNumber > 0)
    FReport.ServerName = NumberedName(FOptions.CodePage, FWireDir, FWireName, ready.RenameNumber);
}

void TFileJob::SendChunks(TUpload& upload) {
  TFile& data = FCompressed ? FCompressed->File : *FSource;
  TFileCheck check;
  // The chunks carry the compressed stream, but the file check is that of the original bytes,
  // whose CRC was kept while compressing.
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
  upload.SendChunks(
      data, FReady.Offset, FLength, FWindow,
      FOptions.ClassicPacing ? TPacing::NextChunk : TPacing::Ahead,
      [&](std::uint64_t acknowledged) {
        // Acknowledged bytes count from the offset: continued at 8,000,000 with 1,000,000
        // acknowledged, the display stands at 9,000,000.
        FProgress.Update(FProgressId, FReady.Offset + acknowledged);
      },
      check);
}

// If EndFile throws, the connection and its place stay with the job until a later call or the
// destructor drops them.
void TFileJob::Finish(const std::function<void()>& keepAlive) {
  FUpload->EndFile(CloseTimeout(), keepAlive);
  const TWindowStats window = FWindow.Stats();
  Complete(&window);
  DropConnection();
}

void TFileJob::Piped(const TPipedEnd& end, std::uint32_t agreed) {
  // Without Ready the file ended before its rpFileReady, so there is no offset or new name to
  // record.
  if (end.Ready) Opened({end.Offset, end.RenameNumber}, agreed);
}

std::string TFileJob::DirFailedText() const {
  return "the server could not create the folder " + FItem.Dir.value_or("") + " (rpDirFailed)";
}

bool TFileJob::WaitForItsLock() {
  // At the first attempt the job has no ended connection that could hold the file, so the refusal
  // stands. The waits add up over the whole job, to 12 times 250 ms, or 3 s.
  if (FAttempts == 0 || FInUseWaits >= kInUseWaits) return false;
  ++FInUseWaits;
  FNotBefore = std::chrono::steady_clock::now() + kInUseWait;
  return true;
}

void TFileJob::Again(const std::string& reason, bool backoff) {
  // Counted first, so the first failure asks for RetryWait(1). Without backoff the attempt counts
  // too, but the job is due at once.
  ++FAttempts;
  FLastEnd = reason;
  FNotBefore = std::chrono::steady_clock::now() +
               (backoff ? RetryWait(FAttempts) : std::chrono::milliseconds{});
}

void TFileJob::Complete(const TWindowStats* window) {
  FReport.Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - FStarted).count();
  // Only this run's part: 20,000,000 bytes continued from 8,000,000 count as 12,000,000 sent.
  FReport.BytesSent = FLength - FReady.Offset;
  if (window) FReport.Window = *window;
  FReport.Ok = true;
  FReport.Result = "ok";
}

// Needs Complete first, for the bytes and seconds. Both size and rate are of what travelled, so a
// compressed file shows the rate of its stream, not of the original.
void TFileJob::Done() {
  const std::uint64_t sent = FReport.BytesSent;
  std::string line = FReport.Name + ": sent " + FormatBytes(sent);
  if (FReport.Compression)
    line += std::string(" (") + CompressionName(*FReport.Compression) + ", compressed from " +
            FormatBytes(FOriginalLength) + ")";
  line += " in " + FormatDuration(FReport.Seconds) + Rate(sent, FReport.Seconds);
  if (FReady.Offset > 0) line += ", continued from byte " + std::to_string(FReady.Offset);
  if (FReady.RenameNumber > 0) line += ", saved as " + FReport.ServerName;
  FProgress.Done(FProgressId, line);
}

void TFileJob::Failed(const std::string& why) {
  FReport.Ok = false;
  FReport.Result = why;
  // Read before DropConnection, since FUpload works on the connection that is freed there. What
  // counts is what the server acknowledged, not what was written.
  if (FUpload) {
    FReport.BytesSent = FUpload->AcknowledgedBytes();
    FReport.Negotiated = FUpload->Agreed();
  }
  if (FStarted != std::chrono::steady_clock::time_point{})
    FReport.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - FStarted).count();
  DropConnection();
  FProgress.Failed(FProgressId, "upload-client: " + FReport.Name + ": " + why);
}

}  // namespace upload::client
