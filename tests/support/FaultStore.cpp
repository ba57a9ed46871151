/*
 * Every operation a caller asks for, Begin through Close, goes through Step, which logs it and may
 * throw before the operation does its own work. Begin makes the file whose position Complete later
 * returns as the length, so Complete needs a successful Begin before it and no Close in between.
 */
#include "support/FaultStore.h"

#include "support/Files.h"
#include "upload/files/PosixFile.h"

namespace testing_support {

void TFaultStore::FailAt(std::string operation, upload::TErrorKind kind, int count) {
  FFailing = std::move(operation);
  FKind = kind;
  FCountdown = count;
  FErrorNumber = 0;
}

void TFaultStore::FailWith(std::string operation, int errorNumber,
                           std::optional<upload::TErrorKind> kind) {
  FailAt(std::move(operation), kind.value_or(upload::TErrorKind::Failed));
  FErrorNumber = errorNumber;
  FKindGiven = kind.has_value();
}

void TFaultStore::Step(const std::string& operation) {
  FLog += operation + " ";
  const std::string name = operation.substr(0, operation.find('('));
  // The name is cut at the bracket, so "Wrote(3)" matches "Wrote". A count of 2 drops to 1, then
  // to 0, and throws at the second matching call; below zero, later calls pass. The log already
  // holds the failing call.
  if (name != FFailing || --FCountdown != 0) return;
  if (FErrorNumber == 0) throw upload::TError(name + " failed on demand", FKind);
  if (FKindGiven) throw upload::TSystemError(name + " failed on demand", FErrorNumber, FKind);
  throw upload::TSystemError(name + " failed on demand", FErrorNumber);
}

upload::TPlacement TFaultStore::Begin(upload::TFile& file, upload::TUploadTarget& target,
                                      const upload::TUploadStart&) {
  FFinal = false;
  // A Begin told to fail throws here, before a file is made or FFile is set.
  Step("Begin");
  std::string name(target.ClientPath());
  for (char& c : name)
    if (c == '\\' || c == '/' || c == ':') c = '_';
  FPath = FFolder / (name.empty() ? "_" : name);
  file = upload::posixfs::CreateExclusive(FPath.c_str());
  file.SeekTo(Placement.Offset);
  FFile = &file;
  return Placement;
}

void TFaultStore::Wrote(std::size_t n) {
  Step("Wrote(" + std::to_string(n) + ")");
}

void TFaultStore::Continues() {
  Step("Continues");
}

void TFaultStore::Received() {
  Step("Received");
  FFinal = FinalOnReceived;
}

std::uint64_t TFaultStore::Complete(const upload::TFileCheck*) {
  Step("Complete");
  const std::uint64_t length = FFile->Position();
  FFile->Close();
  return length;
}

void TFaultStore::Abandon() {
  Step("Abandon");
}

void TFaultStore::Close() {
  Step("Close");
  FFile = nullptr;
}

std::string TFaultStore::Content() const {
  return ReadFile(FPath);
}

}  // namespace testing_support
