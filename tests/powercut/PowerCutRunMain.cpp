// upload-powercut-run --work DIR [--cuts N] [--seconds S] [--seed N]
//                     [--durability sync|none] [--workers N]
//
// Cuts the power under the real upload-serverd again and again. The server's
// upload root is an upload-powercut-fs mount; in each round a few workers run
// a mix of uploads (plain, compressed, a compressed one replacing a file,
// keep-numbered, broken off and resumed, folders alone) while the power goes
// at a random moment. Then the server is killed, the power comes back, a new
// server starts on what survived, and every promise the old one made is
// checked (see Workload.h for what counts as one):
//   - an acknowledged upload is there, whole; a replaced file is the old or
//     the new one, never empty, short or mixed; an unacknowledged file holds
//     only bytes that were sent, in their place;
//   - an acknowledged folder exists;
//   - every unfinished upload, continued on the new server, ends identical
//     to its source;
//   - no file is left that no upload made: no temporary file, no numbered
//     copy.
// Prints the seed first, so that a run can be repeated with --seed, and at the
// end every finding with its round. Exit 0 when nothing was found, 1 when
// anything was, 2 for bad usage or a harness that could not run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "powercut/PowerCutMount.h"
#include "powercut/Workload.h"
#include "support/Files.h"

extern char** environ;

namespace powercut {
namespace {

using Clock = std::chrono::steady_clock;

struct TOptions {
  fs::path Work;
  int Cuts = 500;
  int Seconds = 600;
  std::uint64_t Seed = 0;
  std::string Durability = "sync";
  int Workers = 4;
};

// upload-serverd with its events appended to a log file (a pipe nobody reads
// would stop it once full), and its listening line read for the port.
class TServer {
 public:
  TServer(const fs::path& config, const fs::path& log) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    FOut.Reset(out[0]);
    upload::TFd write(out[1]);
    upload::TFd err(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.Get(), 2);
    std::vector<std::string> args{UPLOAD_SERVERD, "--config", config.string(), "--port", "0"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&FPid, UPLOAD_SERVERD, &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    write.Reset();
    std::string line;
    char c;
    while (FPid > 0 && line.find('\n') == std::string::npos &&
           upload::PollFor(FOut.Get(), POLLIN, 10000) > 0 && read(FOut.Get(), &c, 1) == 1)
      line += c;
    const auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
      FPort = std::atoi(line.c_str() + colon + 1);
  }
  ~TServer() { Kill(); }
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  int Port() const { return FPort; }
  void Kill() {
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

 private:
  pid_t FPid = -1;
  upload::TFd FOut;
  int FPort = 0;
};

struct TFinding {
  int Round = 0;
  std::string What;    // the kind of loss, for the summary
  std::string Detail;  // the op and what was found
};

std::optional<std::string> Content(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  return testing_support::ReadFile(path);
}

bool PrefixOf(const std::optional<std::string>& got, const std::string& of) {
  return !got || (got->size() <= of.size() && of.compare(0, got->size(), *got) == 0);
}

std::string Describe(const std::optional<std::string>& got, const std::string& want) {
  if (!got) return "missing";
  if (*got == want) return "whole";
  if (got->empty()) return "empty (" + std::to_string(want.size()) + " bytes expected)";
  const std::string sizes =
      std::to_string(got->size()) + " bytes, " + std::to_string(want.size()) + " expected";
  if (PrefixOf(got, want)) return "short (" + sizes + ")";
  std::size_t at = 0;
  while (at < got->size() && at < want.size() && (*got)[at] == want[at]) ++at;
  return "different from byte " + std::to_string(at) + " (" + sizes + ")";
}

class TRound {
 public:
  TRound(int round, const fs::path& root, std::vector<TFinding>& findings)
      : FRound(round), FRoot(root), FFindings(findings) {}

  void Add(const TOp& op, const std::string& what, const std::string& detail) {
    Add(op, op.Target(), what, detail);
  }
  void Add(const TOp& op, const fs::path& path, const std::string& what,
           const std::string& detail) {
    FFindings.push_back({FRound, what,
                         std::string(KindName(op.Kind)) + " " + fs::relative(path, FRoot).string() +
                             ": " + detail});
  }

  // Checks what survived of op; true when it needs to be continued.
  bool Check(const TOp& op) {
    const fs::path folder = op.Kind == TKind::Folder ? op.Local : op.Local.parent_path();
    std::error_code error;
    if (op.DirReady && !fs::is_directory(folder, error))
      Add(op, folder, "acknowledged folder missing", "rpDirReady was received, the folder is gone");
    if (op.Kind == TKind::Folder) return false;
    const auto got = Content(op.Target());
    switch (op.Kind) {
      case TKind::Plain:
      case TKind::Resumed:
        if (op.AllReceived && got != op.Content)
          Add(op, "acknowledged upload lost",
              "rpAllReceived was received, the file is " + Describe(got, op.Content));
        else if (!PrefixOf(got, op.Content))
          Add(op, "unacknowledged upload holds bytes never sent", Describe(got, op.Content));
        return got != op.Content;
      case TKind::Compressed:
      case TKind::Replace:
        if (op.Closed && got != op.Content) {
          Add(op, "acknowledged upload lost",
              "the server closed in order after cmdEndFile, the file is " +
                  Describe(got, op.Content));
        } else if (op.AllReceived && got != op.Content && got != op.Stream) {
          Add(op, "replaced file neither old nor new",
              "rpAllReceived was received, the file is neither the whole stream nor the inflated "
              "file: " +
                  (got == op.Old && got       ? std::string("the first upload's bytes")
                   : PrefixOf(got, op.Stream) ? "stream " + Describe(got, op.Stream)
                                              : Describe(got, op.Content)));
        } else if (!op.AllReceived && got != op.Old && !PrefixOf(got, op.Stream) &&
                   !(op.Kind == TKind::Replace && !op.OldReceived && PrefixOf(got, op.Old))) {
          Add(op,
              op.OldReceived ? "acknowledged upload lost"
                             : "unacknowledged upload holds bytes never sent",
              "neither the first upload nor part of the stream: " + Describe(got, op.Content));
        }
        return got != op.Content;
      case TKind::Keep: {
        const auto base = Content(op.Local);
        if (op.OldReceived && base != op.Old)
          Add(op, op.Local, "acknowledged upload lost",
              "the kept file's rpAllReceived was received, it is " + Describe(base, op.Old));
        else if (!PrefixOf(base, op.Old))
          Add(op, op.Local, "unacknowledged upload holds bytes never sent", Describe(base, op.Old));
        if (!op.Ready) return false;
        if (op.AllReceived && got != op.Content)
          Add(op, "acknowledged upload lost",
              "rpAllReceived was received, the numbered file is " + Describe(got, op.Content));
        else if (!PrefixOf(got, op.Content))
          Add(op, "unacknowledged upload holds bytes never sent", Describe(got, op.Content));
        return got != op.Content;
      }
      case TKind::Folder: break;
    }
    return false;
  }

  // Every file below folder must be one that an op made.
  void CheckLeftovers(const fs::path& folder, const std::vector<std::unique_ptr<TOp>>& ops) {
    std::map<fs::path, const TOp*> known;
    std::vector<const TOp*> unnamed;  // keep uploads whose numbered name never came
    for (const auto& op : ops) {
      if (op->Kind == TKind::Folder) continue;
      known[op->Local] = op.get();
      known[op->Target()] = op.get();
      if (op->Kind == TKind::Keep && !op->Ready && op->OldReceived) unnamed.push_back(op.get());
    }
    std::error_code error;
    if (!fs::is_directory(folder, error)) return;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      if (known.count(entry.path())) continue;
      const auto content = Content(entry.path());
      bool numbered = false;
      for (const TOp* op : unnamed) {
        const std::string stem = op->Local.stem().string() + "(";
        const std::string name = entry.path().filename().string();
        numbered = numbered || (entry.path().parent_path() == op->Local.parent_path() &&
                                name.rfind(stem, 0) == 0 && PrefixOf(content, op->Content));
      }
      if (numbered) continue;
      FFindings.push_back({FRound, "leftover file",
                           fs::relative(entry.path(), FRoot).string() + " (" +
                               std::to_string(content ? content->size() : 0) +
                               " bytes) was made by no upload"});
    }
  }

 private:
  int FRound;
  fs::path FRoot;
  std::vector<TFinding>& FFindings;
};

void WriteConfig(const fs::path& config, const fs::path& root, const std::string& durability) {
  std::ofstream out(config);
  out << "[ServerConfig]\nUploadRoot=" << root.string() << "\nDurability=" << durability
      << "\nLogLevel=warning\n";
}

int Run(const TOptions& options) {
  if (const std::string why = TPowerCutMount::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 2;
  }
  std::printf("seed %llu, durability %s, %d cuts at most, %d s at most\n",
              static_cast<unsigned long long>(options.Seed), options.Durability.c_str(),
              options.Cuts, options.Seconds);
  std::fflush(stdout);
  fs::create_directories(options.Work);
  TPowerCutMount mount(options.Work);
  if (!mount.Mounted()) {
    std::fprintf(stderr, "cannot run: %s\n", mount.Error().c_str());
    return 2;
  }
  const fs::path config = options.Work / "config.ini";
  const fs::path log = options.Work / "serverd.log";
  WriteConfig(config, mount.Path(), options.Durability);
  auto server = std::make_unique<TServer>(config, log);
  if (server->Port() == 0) {
    std::fprintf(stderr, "cannot run: upload-serverd did not start (see %s)\n", log.c_str());
    return 2;
  }

  std::mt19937_64 random(options.Seed);
  std::vector<TFinding> findings;
  std::map<TKind, int> made, acknowledged;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(options.Seconds);
  int firstLoss = 0;
  int round = 0;
  std::uint64_t nextId = 1;
  for (round = 1; round <= options.Cuts && Clock::now() < deadline; ++round) {
    std::atomic<bool> stop{false}, killed{false};
    std::mutex opsMutex;
    std::vector<std::unique_ptr<TOp>> ops;  // guarded by opsMutex while the workers run
    const std::string roundDir = "pc\\r" + std::to_string(round) + "\\";
    const fs::path roundPath = mount.Path() / "pc" / ("r" + std::to_string(round));
    std::vector<std::thread> workers;
    for (int w = 0; w < options.Workers; ++w) {
      const std::uint64_t seed = random();
      const std::uint64_t firstId = nextId;
      nextId += 100000;
      workers.emplace_back([&, w, seed, firstId] {
        std::mt19937_64 own(seed);
        TRunner runner(server->Port(), killed);
        const std::string dir = roundDir + "w" + std::to_string(w) + "\\";
        const fs::path local = roundPath / ("w" + std::to_string(w));
        for (std::uint64_t id = firstId; !stop; ++id) {
          const auto kind = static_cast<TKind>(own() % 6);
          auto op = std::make_unique<TOp>(MakeOp(kind, id, dir, local, own));
          TOp& running = *op;
          {
            std::lock_guard lock(opsMutex);
            ops.push_back(std::move(op));
          }
          runner.Run(running);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 400));
    mount.Cut();
    stop = true;
    killed = true;
    server->Kill();
    for (auto& worker : workers) worker.join();
    mount.PowerOn();
    server = std::make_unique<TServer>(config, log);
    if (server->Port() == 0) {
      std::fprintf(stderr,
                   "round %d: upload-serverd did not start again on what survived (see %s)\n",
                   round, log.c_str());
      return 2;
    }

    const std::size_t before = findings.size();
    TRound checks(round, mount.Path(), findings);
    TRunner runner(server->Port(), killed);
    killed = false;
    for (const auto& op : ops) {
      ++made[op->Kind];
      if (op->DirReady && op->Kind == TKind::Folder) ++acknowledged[op->Kind];
      if (op->AllReceived || op->Closed) ++acknowledged[op->Kind];
      if (!checks.Check(*op)) continue;
      // Keep uploads go on under their numbered name; one whose name never
      // came back cannot be continued by its client.
      if (op->Kind == TKind::Keep && !op->Ready) continue;
      const std::string failure = runner.Resume(*op);
      if (!failure.empty()) {
        checks.Add(*op, "resume failed", failure);
        continue;
      }
      const auto got = Content(op->Target());
      if (got != op->Content)
        checks.Add(*op, "resumed upload differs from its source", Describe(got, op->Content));
    }
    checks.CheckLeftovers(roundPath, ops);
    if (findings.size() > before && firstLoss == 0) firstLoss = round;

    // The round's files go for good, so that the next cut cannot bring them back.
    std::error_code error;
    fs::remove_all(roundPath, error);
    mount.Sync();
    if (round % 50 == 0) {
      std::printf("%d cuts, %zu findings, %.0f s\n", round, findings.size(),
                  std::chrono::duration<double>(Clock::now() - start).count());
      std::fflush(stdout);
    }
  }
  const int cuts = round - 1;
  server->Kill();

  std::printf("%d cuts in %.0f s (seed %llu, durability %s)\n", cuts,
              std::chrono::duration<double>(Clock::now() - start).count(),
              static_cast<unsigned long long>(options.Seed), options.Durability.c_str());
  for (const auto& [kind, count] : made)
    std::printf("  %-24s %6d run, %6d acknowledged\n", KindName(kind), count, acknowledged[kind]);
  if (findings.empty()) {
    std::printf("no losses\n");
    return 0;
  }
  std::map<std::string, int> byWhat;
  std::map<std::string, const TFinding*> example;
  for (const auto& finding : findings)
    if (++byWhat[finding.What] == 1) example[finding.What] = &finding;
  std::printf("FOUND %zu problems, the first after cut %d:\n", findings.size(), firstLoss);
  for (const auto& [what, count] : byWhat)
    std::printf("  %6d  %s, first at cut %d: %s\n", count, what.c_str(), example[what]->Round,
                example[what]->Detail.c_str());
  const std::size_t shown = std::min<std::size_t>(findings.size(), 40);
  std::printf("the first %zu:\n", shown);
  for (std::size_t i = 0; i < shown; ++i)
    std::printf("  cut %d: %s: %s\n", findings[i].Round, findings[i].What.c_str(),
                findings[i].Detail.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: upload-powercut-run --work DIR [--cuts N] [--seconds S] [--seed N]\n"
               "                           [--durability sync|none] [--workers N]\n");
  return 2;
}

}  // namespace
}  // namespace powercut

int main(int argc, char** argv) {
  powercut::TOptions options;
  options.Seed = static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count() % 1000000007);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return powercut::Usage();
    const std::string value = argv[++i];
    try {
      if (arg == "--work")
        options.Work = value;
      else if (arg == "--cuts")
        options.Cuts = std::stoi(value);
      else if (arg == "--seconds")
        options.Seconds = std::stoi(value);
      else if (arg == "--seed")
        options.Seed = std::stoull(value);
      else if (arg == "--workers")
        options.Workers = std::stoi(value);
      else if (arg == "--durability" && (value == "sync" || value == "none"))
        options.Durability = value;
      else
        return powercut::Usage();
    } catch (const std::exception&) {
      return powercut::Usage();
    }
  }
  if (options.Work.empty() || options.Cuts < 1 || options.Seconds < 1 || options.Workers < 1)
    return powercut::Usage();
  signal(SIGPIPE, SIG_IGN);
  return powercut::Run(options);
}
