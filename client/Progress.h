// TProgress: what the client shows on standard error while files go out.
//
//   Bar    (a terminal): one live line per running file, redrawn in place at
//          most ten times a second: file, phase, bar, bytes, percent, rate and
//          time left; a finished file leaves one line above the bars.
//   Lines  (not a terminal): one line per file when it ends.
//   Quiet  (--quiet): failures only.
//
// Shared by all upload jobs: every member takes FMutex, so any thread may call
// them. Owns no descriptor: it writes to the one it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace upload::client {

enum class TProgressMode { Bar, Lines, Quiet };

// Bar when fd is a terminal, Lines otherwise; Quiet when asked.
TProgressMode ChooseProgressMode(bool quiet, int fd);

// "812 B", "1.5 KiB", "12.3 MiB", "4.0 GiB".
std::string FormatBytes(std::uint64_t bytes);
// "0:07", "12:34", "1:02:03".
std::string FormatDuration(double seconds);
// Columns that UTF-8 text takes on a terminal: East Asian wide characters
// take two.
std::size_t DisplayWidth(const std::string& text);

// One bar line, at most width columns: label and phase on the left, then the
// bar, then bytes, percent, rate and time left (unknown while the rate is 0).
std::string FormatBar(const std::string& label, const std::string& phase, std::uint64_t total,
                      std::uint64_t done, double bytesPerSecond, std::size_t width);

class TProgress {
 public:
  TProgress(TProgressMode mode, int fd);
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;

  // A new entry for one file; it shows once a phase starts. Returns its id.
  int Add(std::string label);
  // Starts a phase ("compressing", "sending") counting up to total from done.
  void Phase(int id, std::string phase, std::uint64_t total, std::uint64_t done);
  void Update(int id, std::uint64_t done);
  // Ends the entry; line is shown in the Bar and Lines modes.
  void Done(int id, const std::string& line);
  // Ends the entry; line is shown in every mode.
  void Failed(int id, const std::string& line);
  // A line of its own, shown in the Bar and Lines modes.
  void Note(const std::string& line);

 private:
  using TClock = std::chrono::steady_clock;
  struct TEntry {
    int Id = 0;
    std::string Label;
    std::string Phase;  // empty: not shown yet
    std::uint64_t Total = 0;
    std::uint64_t Start = 0;  // done when the phase began, for the rate
    std::uint64_t Done = 0;
    TClock::time_point Began;
  };

  TEntry* Find(int id);
  void End(int id, const std::string& line, bool show);
  // Erases the bars, prints above (whole lines), draws the bars again.
  void Redraw(const std::string& above);
  void Write(const std::string& text);

  const TProgressMode FMode;
  const int FFd;
  std::mutex FMutex;
  std::vector<TEntry> FEntries;  // guarded by FMutex
  int FNextId = 0;               // guarded by FMutex
  std::size_t FDrawn = 0;        // bar lines on screen; guarded by FMutex
  TClock::time_point FLastDraw;  // guarded by FMutex
};

}  // namespace upload::client
