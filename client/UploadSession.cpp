#include "client/UploadSession.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "client/Refusal.h"

namespace upload::client {

TUploadSession::TUploadSession(const TClientOptions& options, TServerAnswers& answers)
    : FOptions(options), FAnswers(answers) {}

TTakenFile TUploadSession::Next(const TTakeFn& take) {
  for (auto it = FAgain.begin(); it != FAgain.end(); ++it) {
    if (!it->Job->Due()) continue;
    TTakenFile file = std::move(*it);
    FAgain.erase(it);
    return file;
  }
  // Without a connection, files waiting to go again go first: new ones
  // would meet what ended it.
  if (!FConnection && !FAgain.empty()) return {};
  return take();
}

void TUploadSession::WaitForAgain() {
  auto due = FAgain.front().Job->NotBefore();
  for (const TTakenFile& file : FAgain) due = std::min(due, file.Job->NotBefore());
  std::this_thread::sleep_until(std::min(due, std::chrono::steady_clock::now() + kInUseWait));
  Idle();
}

bool TUploadSession::Run(const TTakeFn& take, const TDoneFn& done) {
  for (;;) {
    while (!FPipeline ||
           (FPipeline->Files() < kPipedFilesAhead && FPipeline->Bytes() < kPipedBytesAhead)) {
      TTakenFile file = Next(take);
      if (!file.Job) break;
      if (!Serve(file, done)) {
        Close();
        return false;
      }
    }
    if (FPipeline && !FPipeline->Empty())
      ReadOne(done);
    else if (FAgain.empty())
      break;
    else
      WaitForAgain();
  }
  Close();
  return true;
}

TCompression TUploadSession::Kind() const {
  if (FUpload && FUpload->Agreed() && FOptions.Compress != TCompress::Zlib)
    return (*FUpload->Agreed() & kExtZstd) != 0 ? TCompression::Zstd : TCompression::Zlib;
  return FAnswers.KindFor(FOptions.Compress);
}

void TUploadSession::Idle() {
  if (!FPipeline) return;
  try {
    FPipeline->Ping();
  } catch (const std::exception&) {
    // The connection has gone: reading its replies says so.
  }
}

bool TUploadSession::Serve(TTakenFile& file, const TDoneFn& done) {
  TFileJob& job = *file.Job;
  try {
    job.Prepare(Kind(), [this] { Idle(); });
  } catch (const std::exception& e) {
    job.Failed(e.what());
    done(file);
    return true;
  }
  if (!FConnection) return ServeFirst(file, done);
  if (job.Piped() && !FOptions.ClassicPacing) {
    try {
      Pipe(file, nullptr);
    } catch (const TConnectionEnded& e) {
      Broken(e.what(), done);
      Again(std::move(file), e.what(), done);
    } catch (const std::exception& e) {
      // What went of it is not a whole upload: the connection ends with it.
      job.Failed(e.what());
      done(file);
      Broken(e.what(), done);
    }
    return true;
  }
  // Its exchange of its own, once the pipeline's replies are in.
  Drain(done);
  if (!FConnection) return ServeFirst(file, done);
  ServeWhole(file, done);
  return true;
}

namespace {
// The folder a file needs on the server: its own, or the root's ("\": a
// rooted path, which lands where a path without folder does) when an earlier
// file of the connection named another.
std::string FolderOf(const TFileJob& job) {
  const std::optional<std::string_view> dir = job.WireDir();
  return dir ? std::string(*dir) : std::string();
}
}  // namespace

bool TUploadSession::Unconnected(TTakenFile& file, const TDoneFn& done) {
  TFileJob& job = *file.Job;
  try {
    throw;
  } catch (const TConnectionEnded& e) {
    // Closed inside the TLS handshake, before the server said anything.
    ClosedAtOnce(std::move(file), e, done);
    return true;
  } catch (const TConnectFailed& e) {
    if (!OutOfRetries(job)) {
      job.Again(e.what());
      FAgain.push_back(std::move(file));
      return true;
    }
    job.Failed(job.Attempts() == 0 ? std::string(e.what())
                                   : job.LastEnd() + "; a new connection failed: " + e.what());
  } catch (const std::exception& e) {
    // A file whose connection ended tells that too.
    job.Failed(job.Attempts() == 0 ? std::string(e.what())
                                   : job.LastEnd() + "; a new connection failed: " + e.what());
  }
  done(file);
  return true;
}

void TUploadSession::SendWhole(TTakenFile& file, const TDoneFn& done) {
  TFileJob& job = *file.Job;
  job.SendChunks(*FUpload);
  FUpload->EndFile(job.CloseTimeout());
  const TWindowStats window = job.WindowStats();
  job.Complete(&window);
  job.Done();
  done(file);
}

bool TUploadSession::ServeFirst(TTakenFile& file, const TDoneFn& done) {
  TFileJob& job = *file.Job;
  FAnswers.TakeRoom();
  try {
    FConnection = std::make_unique<TTcpClientConnection>(FOptions.Host, FOptions.Port,
                                                         FOptions.TlsSession.get());
  } catch (...) {
    FAnswers.Closed();
    return Unconnected(file, done);
  }
  FUpload = std::make_unique<TUpload>(*FConnection);
  FUpload->OfferExtensions(kExtSpoken);
  const std::string folder = FolderOf(job);
  try {
    if (job.Compression() == TCompression::Zstd) {
      // Compressed as the run expects: this server's answer comes first.
      FUpload->SendHello();
      const std::uint32_t agreed = FUpload->Negotiate();
      FAnswers.Heard(agreed, FOptions.Compress);
      if ((agreed & kExtZstd) == 0) job.Prepare(TCompression::Zlib, [&] { FUpload->KeepAlive(); });
    }
    FUpload->SendOpen(job.WireDir(), job.Request(false));
    const TFileReady ready = FUpload->ReadOpen();
    const std::uint32_t agreed = FUpload->Agreed().value_or(0);
    FAnswers.Heard(agreed, FOptions.Compress);
    job.Opened(ready, agreed);
    if ((agreed & kExtManyFiles) == 0) {
      // As before many files: the connection is this file's, and its close
      // says how the upload ended.
      SendWhole(file, done);
      return false;
    }
    FAgreed = agreed;
    FPipeline.emplace(*FConnection, agreed);
    FLastDir = folder;
    if (job.Piped() && !FOptions.ClassicPacing) {
      Pipe(file, &ready);
      return true;
    }
    SendWhole(file, done);
    return true;
  } catch (const TConnectionEnded& e) {
    const bool many = (FAgreed & kExtManyFiles) != 0;
    const bool classic = FUpload->Agreed() && (*FUpload->Agreed() & kExtManyFiles) == 0;
    if (many) {
      Broken(e.what(), done);
      Again(std::move(file), e.what(), done);
      return true;
    }
    if (!FConnection->Replied()) {
      ClosedAtOnce(std::move(file), e, done);
      return true;
    }
    if (classic && !e.Lasting() && !OutOfRetries(job)) {
      // The job goes on with a connection per file, this one first.
      Close();
      job.Again(e.what());
      FLeftover = std::move(file);
      return false;
    }
    job.Failed(e.what());
    done(file);
    Close();
    return !classic;
  } catch (const TDirFailed& e) {
    // cmdBeginFile went behind it, and its reply is still to come: the
    // connection ends with the file.
    const bool classic = FUpload->Agreed() && (*FUpload->Agreed() & kExtManyFiles) == 0;
    job.Failed(job.DirFailedText());
    done(file);
    if (classic) {
      Close();
      return false;
    }
    Broken(e.what(), done);
    return true;
  } catch (const std::exception& e) {
    const std::optional<std::uint32_t> agreed = FUpload->Agreed();
    const bool classic = agreed && (*agreed & kExtManyFiles) == 0;
    const bool refused = dynamic_cast<const TRefused*>(&e) != nullptr ||
                         dynamic_cast<const TCompletionFailed*>(&e) != nullptr;
    // Refused with many files agreed: the connection goes on for the next.
    if (refused && agreed && !classic && !FPipeline) {
      FAgreed = *agreed;
      FPipeline.emplace(*FConnection, *agreed);
      FLastDir = folder;
    }
    if (!classic && WaitsForItsLock(file, e)) return true;
    job.Failed(e.what());
    done(file);
    if (classic) {
      Close();
      return false;
    }
    // With many files a refusal ends the file alone; anything else leaves the
    // connection in a state nobody knows.
    if (!refused || (FAgreed & kExtManyFiles) == 0) Broken(e.what(), done);
    return true;
  }
}

void TUploadSession::ServeWhole(TTakenFile& file, const TDoneFn& done) {
  TFileJob& job = *file.Job;
  const std::string folder = FolderOf(job);
  const bool named = folder != FLastDir.value_or("");
  try {
    FUpload->SendOpen(
        named ? std::optional<std::string_view>(folder.empty() ? "\\" : folder) : std::nullopt,
        job.Request(false));
    FLastDir = folder;
    const TFileReady ready = FUpload->ReadOpen();
    job.Opened(ready, FAgreed);
    SendWhole(file, done);
  } catch (const TConnectionEnded& e) {
    Broken(e.what(), done);
    Again(std::move(file), e.what(), done);
  } catch (const TDirFailed& e) {
    // cmdBeginFile went behind it, and its reply is still to come: the
    // connection ends with the file.
    job.Failed(job.DirFailedText());
    done(file);
    Broken(e.what(), done);
  } catch (const std::exception& e) {
    if (WaitsForItsLock(file, e)) return;
    const bool refused = dynamic_cast<const TRefused*>(&e) != nullptr ||
                         dynamic_cast<const TCompletionFailed*>(&e) != nullptr;
    job.Failed(e.what());
    done(file);
    if (!refused) Broken(e.what(), done);
  }
}

bool TUploadSession::WaitsForItsLock(TTakenFile& file, const std::exception& error) {
  const auto* refusal = dynamic_cast<const TRefused*>(&error);
  if (!refusal || !GoesAgainLater(file, refusal->Reason(), error.what())) return false;
  FAgain.push_back(std::move(file));
  return true;
}

bool TUploadSession::GoesAgainLater(TTakenFile& file, std::uint32_t reason,
                                    const std::string& message) {
  TFileJob& job = *file.Job;
  if (reason == kReasonInUse) return job.WaitForItsLock();
  if (reason != kReasonBusy || OutOfRetries(job)) return false;
  job.Again(message);
  return true;
}

void TUploadSession::Pipe(TTakenFile& file, const TFileReady* opened) {
  TFileJob& job = *file.Job;
  TPipedFile piped = job.PipedFile(file.Index);
  const std::string folder = FolderOf(job);
  piped.Dir.reset();
  if (opened) {
    piped.Opened = true;
    piped.Offset = opened->Offset;
    piped.Begin = job.Request(false);
  } else if (folder != FLastDir.value_or("")) {
    piped.Dir = folder.empty() ? "\\" : folder;
  }
  FPipeline->Send(piped);
  FLastDir = folder;
  job.ReleaseData();
  FInFlight.push_back(std::move(file));
}

void TUploadSession::ReadOne(const TDoneFn& done) {
  std::optional<TPipedEnd> end;
  try {
    end = FPipeline->ReadNext();
  } catch (const TConnectionEnded& e) {
    Broken(e.what(), done);
    return;
  } catch (const std::exception& e) {
    // The oldest file's reply did not fit, or did not come: it fails, and the
    // others go again on a new connection.
    TTakenFile front = std::move(FInFlight.front());
    FInFlight.pop_front();
    front.Job->Failed(e.what());
    done(front);
    Broken(e.what(), done);
    return;
  }
  if (!end) return;
  TTakenFile file = std::move(FInFlight.front());
  FInFlight.pop_front();
  TFileJob& job = *file.Job;
  switch (end->Kind) {
    case TPipedEnd::TKind::Complete:
      job.Piped(*end, FAgreed);
      job.Complete(nullptr);
      job.Done();
      done(file);
      break;
    case TPipedEnd::TKind::Failed:
      if (GoesAgainLater(file, end->Reason, end->Message)) {
        FAgain.push_back(std::move(file));
        break;
      }
      job.Piped(*end, FAgreed);
      job.Failed(end->Message);
      done(file);
      break;
    case TPipedEnd::TKind::Again:
      if (job.Attempts() + 1 >= kMaxChunkResends) {
        job.Failed(end->Message + ", " + std::to_string(kMaxChunkResends) +
                   " times: something on the way damages the data" + kContinueLater);
        done(file);
      } else {
        job.Again(end->Message, false);
        FAgain.push_back(std::move(file));
      }
      break;
  }
}

void TUploadSession::Drain(const TDoneFn& done) {
  while (FPipeline && !FPipeline->Empty()) ReadOne(done);
}

void TUploadSession::Broken(const std::string& reason, const TDoneFn& done) {
  std::deque<TTakenFile> flying = std::move(FInFlight);
  FInFlight.clear();
  Close();
  // They go again first, in their order.
  for (auto it = flying.rbegin(); it != flying.rend(); ++it) {
    TFileJob& job = *it->Job;
    if (OutOfRetries(job)) {
      job.Failed(reason + kContinueLater);
      done(*it);
      continue;
    }
    job.Again(reason);
    FAgain.push_front(std::move(*it));
  }
}

void TUploadSession::Again(TTakenFile file, const std::string& reason, const TDoneFn& done) {
  TFileJob& job = *file.Job;
  if (OutOfRetries(job)) {
    job.Failed(reason);
    done(file);
    return;
  }
  job.Again(reason);
  FAgain.push_back(std::move(file));
}

void TUploadSession::ClosedAtOnce(TTakenFile file, const TConnectionEnded& end,
                                  const TDoneFn& done) {
  Close();
  if (FAnswers.ClosedAtOnce()) {
    file.Job->WaitForRoom();
    FAgain.push_front(std::move(file));
    return;
  }
  if (!end.Lasting()) {
    Again(std::move(file), end.what(), done);
    return;
  }
  file.Job->Failed(end.what());
  done(file);
}

void TUploadSession::Close() {
  if (FConnection) FAnswers.Closed();
  FPipeline.reset();
  FUpload.reset();
  FConnection.reset();
  FAgreed = 0;
  FLastDir.reset();
}

}  // namespace upload::client
