// upload-powercut-fs BACKING MOUNTPOINT [--control SOCKET]
//
// A file system that forgets, at a power cut, every change that was not made
// durable (see InodeStore.h for the model). It starts with the tree below
// BACKING, serves it at MOUNTPOINT, and prints "mounted MOUNTPOINT" once the
// mount is there. When it stops (SIGTERM, SIGINT, or "stop" on the control) it
// writes what a clean unmount would leave, the durable state after all
// pending changes are synced, back over BACKING's contents, and unmounts.
//
// The control is a Unix stream socket that takes one command a line and
// answers each with one line, once the command has taken effect:
//   cut    the power goes: all that is not durable is lost at once, and every
//          operation on the mount fails with EIO from then on
//          ("ok lost N inodes, reverted F files and D folders")
//   on     the power comes back: the mount shows what was durable ("ok")
//   sync   a sync of the whole file system ("ok", or "error" with the power off)
//   state  "on" or "off"
//   stop   stops the file system as SIGTERM does ("ok")
// One client at a time is served.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "powercut/FuseOps.h"

namespace {

using powercut::TFsState;

std::string Answer(TFsState& state, const std::string& command) {
  if (command == "cut") {
    const auto report = state.Store.Cut();
    return "ok lost " + std::to_string(report.InodesLost) + " inodes, reverted " +
           std::to_string(report.FilesReverted) + " files and " +
           std::to_string(report.FoldersReverted) + " folders";
  }
  if (command == "on") {
    state.Store.PowerOn();
    return "ok";
  }
  if (command == "sync") return state.Store.SyncAll() == 0 ? "ok" : "error the power is off";
  if (command == "state") return state.Store.PoweredOn() ? "on" : "off";
  if (command == "stop") {
    kill(getpid(), SIGTERM);
    return "ok";
  }
  return "error unknown command: " + command;
}

// Serves one client until it hangs up or stop is set.
void Serve(TFsState& state, int fd, const std::atomic<bool>& stop) {
  std::string pending;
  char buffer[256];
  while (!stop) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 200) <= 0) continue;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string reply = Answer(state, pending.substr(0, end)) + "\n";
      pending.erase(0, end + 1);
      if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
    }
  }
}

void ControlLoop(TFsState& state, int listener, const std::atomic<bool>& stop) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  while (!stop) {
    pollfd wait{listener, POLLIN, 0};
    if (poll(&wait, 1, 200) <= 0) continue;
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    Serve(state, client, stop);
    close(client);
  }
}

int ListenOn(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int Usage() {
  std::fprintf(stderr, "usage: upload-powercut-fs BACKING MOUNTPOINT [--control SOCKET]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string control;
  if (args.size() == 4 && args[2] == "--control") {
    control = args[3];
    args.resize(2);
  }
  if (args.size() != 2) return Usage();
  const std::string& backing = args[0];
  const std::string& mountpoint = args[1];

  TFsState state;
  state.Backing = backing;
  try {
    state.Store.Load(backing);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "upload-powercut-fs: cannot load %s: %s\n", backing.c_str(), error.what());
    return 1;
  }

  std::string options = "fsname=powercut,subtype=powercut,default_permissions";
  if (getuid() == 0) options += ",allow_other";
  std::vector<std::string> fuseArgs{"upload-powercut-fs", "-o", options};
  std::vector<char*> fuseArgv;
  for (auto& arg : fuseArgs) fuseArgv.push_back(arg.data());
  fuse_args parsed = FUSE_ARGS_INIT(static_cast<int>(fuseArgv.size()), fuseArgv.data());
  fuse_session* session =
      fuse_session_new(&parsed, &powercut::FuseOps(), sizeof(fuse_lowlevel_ops), &state);
  if (!session) return 1;
  if (fuse_set_signal_handlers(session) != 0 ||
      fuse_session_mount(session, mountpoint.c_str()) != 0) {
    std::fprintf(stderr, "upload-powercut-fs: cannot mount %s\n", mountpoint.c_str());
    fuse_session_destroy(session);
    return 1;
  }

  int listener = -1;
  if (!control.empty() && (listener = ListenOn(control)) < 0) {
    std::fprintf(stderr, "upload-powercut-fs: cannot listen on %s: %s\n", control.c_str(),
                 std::strerror(errno));
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread controller;
  if (listener >= 0)
    controller = std::thread(ControlLoop, std::ref(state), listener, std::cref(stop));

  std::printf("mounted %s\n", mountpoint.c_str());
  std::fflush(stdout);

  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, 16);
  const int result = fuse_session_loop_mt(session, config);
  fuse_loop_cfg_destroy(config);

  stop = true;
  if (controller.joinable()) controller.join();
  if (listener >= 0) {
    close(listener);
    unlink(control.c_str());
  }
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  fuse_session_destroy(session);
  // A clean stop syncs what is pending, as an unmount would.
  state.Store.SyncAll();
  try {
    state.Store.Save(backing);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "upload-powercut-fs: cannot save to %s: %s\n", backing.c_str(),
                 error.what());
    return 1;
  }
  return result < 0 ? 1 : 0;
}
