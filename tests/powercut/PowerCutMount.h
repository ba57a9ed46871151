// TPowerCutMount: upload-powercut-fs run as a child process over a backing
// folder, mounted at a folder of its own, and its control: Cut drops every
// change that was not made durable and makes the mount fail with EIO, PowerOn
// shows what survived. The object owns the child and the mount: it stops the
// file system when it goes, and when that fails kills it and detaches the
// mount, so no mount outlives a test. Used by one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/Process.h"
#include "upload/base/Fd.h"

namespace powercut {

namespace fs = std::filesystem;

class TPowerCutMount {
 public:
  // Why no mount can be made on this machine (no /dev/fuse, no fusermount3),
  // or empty.
  static std::string Unavailable();

  // Starts the file system with work/backing as its backing folder (made
  // when missing), mounted at work/mount, its control at work/control.
  explicit TPowerCutMount(const fs::path& work);
  ~TPowerCutMount();
  TPowerCutMount(const TPowerCutMount&) = delete;
  TPowerCutMount& operator=(const TPowerCutMount&) = delete;

  // True once the mount is up; otherwise Error() says why.
  bool Mounted() const { return FMounted; }
  const std::string& Error() const { return FError; }
  const fs::path& Path() const { return FMountpoint; }
  pid_t Pid() const { return FProcess ? FProcess->Pid() : -1; }

  // Sends one control command and returns its answer line ("" when the
  // control is gone).
  std::string Command(const std::string& command);
  // The commands; each throws when the answer is not "ok...".
  std::string Cut();
  void PowerOn();
  void Sync();

  // Stops the file system and waits for the mount to go; true when it went
  // cleanly (the backing folder then holds the final state).
  bool Stop();

 private:
  fs::path FMountpoint;
  fs::path FControlPath;
  std::unique_ptr<testing_support::TProcess> FProcess;
  upload::TFd FControl;
  bool FMounted = false;
  std::string FError;
};

}  // namespace powercut
