/*
 * Starts a FUSE file system as a child process, waits for the line that reports its mount, then
 * connects to its Unix stream socket. Cut, PowerOn and Sync all go through Command, which sends
 * one line and blocks until one line comes back, so a caller knows the step was answered before
 * going on. Stop ends the child and then looks for a mount left behind; the destructor runs it
 * too.
 */
#include "powercut/PowerCutMount.h"

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace powercut {

using namespace std::chrono_literals;

namespace {

const char* const kFusermountPaths[] = {"/usr/bin/fusermount3", "/bin/fusermount3"};

std::string Fusermount() {
  // The first executable path wins; an empty result is what Unavailable reports as not installed.
  for (const char* path : kFusermountPaths)
    if (access(path, X_OK) == 0) return path;
  return {};
}

// The mount is gone: the folder is no longer a mount point of this file
// system (its device is its parent's again).
bool Unmounted(const fs::path& mountpoint) {
  // A failed stat, as on a mount whose process has died, counts as still mounted, so Stop goes on
  // to detach it.
  struct stat here {
  }, parent{};
  return stat(mountpoint.c_str(), &here) == 0 &&
         stat(mountpoint.parent_path().c_str(), &parent) == 0 && here.st_dev == parent.st_dev;
}

}  // namespace

std::string TPowerCutMount::Unavailable() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable";
  if (Fusermount().empty()) return "fusermount3 is not installed (Debian package fuse3)";
  return {};
}

TPowerCutMount::TPowerCutMount(const fs::path& work)
    : FMountpoint(work / "mount"), FControlPath(work / "control") {
  fs::create_directories(work / "backing");
  fs::create_directories(FMountpoint);
  FProcess = std::make_unique<testing_support::TProcess>(
      UPLOAD_POWERCUT_FS,
      std::vector<std::string>{(work / "backing").string(), FMountpoint.string(), "--control",
                               FControlPath.string()});
  const std::string line = FProcess->FirstLine(10s);
  if (line != "mounted " + FMountpoint.string()) {
    FProcess->Wait(2s);
    FError = "upload-powercut-fs did not mount: " + line + FProcess->Err();
    return;
  }
  FMounted = true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the byte held back keep the path terminated.
  std::strncpy(address.sun_path, FControlPath.c_str(), sizeof address.sun_path - 1);
  FControl.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(FControl.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    FError = "cannot reach the control at " + FControlPath.string();
    FMounted = false;
  }
}

TPowerCutMount::~TPowerCutMount() {
  Stop();
}

std::string TPowerCutMount::Command(const std::string& command) {
  if (!FControl) return {};
  const std::string line = command + "\n";
  // MSG_NOSIGNAL turns a dead peer into an error here instead of a SIGPIPE that would end the
  // process.
  if (send(FControl.Get(), line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size()))
    return {};
  std::string answer;
  char c = 0;
  while (true) {
    pollfd wait{FControl.Get(), POLLIN, 0};
    // The 10 s limit applies to each byte, not the whole answer. Timeout, end of stream and error
    // all drop what was read so far.
    if (poll(&wait, 1, 10000) <= 0 || read(FControl.Get(), &c, 1) != 1) return {};
    if (c == '\n') return answer;
    answer += c;
  }
}

std::string TPowerCutMount::Cut() {
  const std::string answer = Command("cut");
  // Only the start must match, so "ok 3" passes and is returned whole, while an empty answer
  // throws.
  if (answer.rfind("ok", 0) != 0) throw std::runtime_error("power cut failed: " + answer);
  return answer;
}

void TPowerCutMount::PowerOn() {
  const std::string answer = Command("on");
  if (answer != "ok") throw std::runtime_error("power on failed: " + answer);
}

void TPowerCutMount::Sync() {
  const std::string answer = Command("sync");
  if (answer != "ok") throw std::runtime_error("sync failed: " + answer);
}

bool TPowerCutMount::Stop() {
  // After an earlier Stop there is no child left, so a repeated call does nothing and returns
  // true.
  if (!FProcess) return true;
  bool clean = false;
  if (FMounted) {
    FProcess->Signal(SIGTERM);
    clean = FProcess->Wait(10s) == 0;
  }
  FControl.Reset();
  if (!FProcess->Wait(0ms)) {
    FProcess->Signal(SIGKILL);
    FProcess->Wait(5s);
  }
  // A file system killed before it unmounted leaves a dead mount behind.
  if (FMounted && !Unmounted(FMountpoint) && umount2(FMountpoint.c_str(), MNT_DETACH) != 0) {
    // Unmounting directly needs privileges that an ordinary user lacks; the fusermount3 helper can
    // do it for them, with -z detaching even a busy mount.
    testing_support::TProcess fusermount(Fusermount(), {"-u", "-z", FMountpoint.string()});
    fusermount.Wait(5s);
  }
  FProcess.reset();
  FMounted = false;
  return clean;
}

}  // namespace powercut
