// TFaultStore: an upload store for the processor's tests. It keeps each
// upload's bytes in a file of its folder, named after the target's client
// path, records every operation the processor asks of it, and fails the one
// it is told to, with an error of the kind it is told, so that a test sees
// what the wire, the upload's ending and the event log make of each failure
// (a system call's, with its error number, too). Used by the
// test's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "upload/session/UploadStore.h"

namespace testing_support {

class TFaultStore final : public upload::TUploadStore {
 public:
  explicit TFaultStore(std::filesystem::path folder) : FFolder(std::move(folder)) {}

  // Fails the named operation ("Begin", "Wrote", ...), its count-th call from 1.
  void FailAt(std::string operation, upload::TErrorKind kind = upload::TErrorKind::Failed,
              int count = 1);
  // Fails it as a system call does, with errorNumber (TSystemError: its kind
  // the number's, or kind when given), at its first call.
  void FailWith(std::string operation, int errorNumber,
                std::optional<upload::TErrorKind> kind = std::nullopt);
  // What Begin answers.
  upload::TPlacement Placement;
  // Final() answers this once Received has run.
  bool FinalOnReceived = false;

  // The operations asked for, in order, each followed by a blank:
  // "Begin Wrote(3) Continues Received Complete Close ".
  const std::string& Log() const { return FLog; }
  // The bytes the last upload left in its file.
  std::string Content() const;

  upload::TPlacement Begin(upload::TFile& file, upload::TUploadTarget& target,
                           const upload::TUploadStart& start) override;
  void Wrote(std::size_t n) override;
  void Continues() override;
  void Received() override;
  bool Final() const override { return FFinal; }
  std::uint64_t Complete(const upload::TFileCheck* check) override;
  void Abandon() override;
  void Close() override;

 private:
  // Notes the operation, and throws when it is the one to fail.
  void Step(const std::string& operation);

  std::filesystem::path FFolder;
  std::filesystem::path FPath;
  upload::TFile* FFile = nullptr;
  std::string FLog;
  std::string FFailing;
  upload::TErrorKind FKind = upload::TErrorKind::Failed;
  int FErrorNumber = 0;  // a system call's failure; 0: a TError of FKind
  bool FKindGiven = true;
  int FCountdown = 0;
  bool FFinal = false;
};

}  // namespace testing_support
