/*
 * Loads the settings, resolves the upload root and lists its staging folder once, then renders
 * that one sorted list either as JSON built by hand or as rows that PrintTable aligns. The two
 * forms differ in what stands for a missing value: null in JSON, a question mark or a dash in the
 * table. Results go to standard output and remarks and errors to standard error, so a program that
 * reads the JSON does not meet them there. An exception from these steps ends in the single catch,
 * which turns it into exit code 1.
 */
#include "serverd/PartialsCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

#include "upload/base/Error.h"
#include "upload/base/EventLog.h"
#include "upload/base/JsonText.h"
#include "upload/config/ServerConfig.h"
#include "upload/config/Settings.h"
#include "upload/files/PartialStore.h"

namespace upload {

namespace {

// The columns of the table, each as wide as its widest cell.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Rows may differ in length; since i climbs by one, a single push is enough to reach it.
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], row[i].size());
    }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The numbers right-aligned, the words left-aligned.
      const std::string pad(widths[i] - row[i].size(), ' ');
      // Columns 1 and 2 are bytes and announced in the rows of PrintPartials, so moving a column
      // there means changing these indexes.
      const bool left = i != 1 && i != 2;
      line += i == 0 ? "" : "  ";
      // A left-aligned last cell gets no padding, so no trailing spaces are added. In a column of
      // width 5 the number 1024 gets one space before it.
      line += left ? row[i] + (i + 1 < row.size() ? pad : "") : pad + row[i];
    }
    std::cout << line << "\n";
  }
}

}  // namespace

int PrintPartials(const std::string& configPath, const std::optional<std::string>& root,
                  bool json) {
  try {
    TSettings settings = LoadSettings(configPath);
    // Must come before ResolveUploadRoot, which works from these settings.
    if (root) settings.UploadRoot = *root;
    const TUploadRoot uploadRoot = ResolveUploadRoot(settings, configPath);
    if (!uploadRoot.Hidden()) {
      std::cerr << "upload-serverd: " << configPath
                << " keeps partial uploads in place (PartialUploads=in-place): none are staged"
                << std::endl;
      // With --json, standard output still gets a complete object, so a reader can parse this case
      // like the others.
      if (json) std::cout << "{\"folder\": null, \"partials\": []}" << std::endl;
      return 0;
    }
    auto staged = partials::ListStaged(uploadRoot.PartialFolder);
    // std::sort is not stable: files of equal size may come out in any order.
    std::sort(staged.begin(), staged.end(),
              [](const auto& a, const auto& b) { return a.Bytes > b.Bytes; });
    // Taken once, so that the idle times of one listing are measured from the same moment.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    if (json) {
      std::string out =
          "{\"folder\": " + JsonString(uploadRoot.PartialFolder) + ", \"partials\": [";
      bool first = true;
      for (const auto& p : staged) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        const auto& r = p.Record;
        // Without a record, the values read from r are null, while bytes, last_write, idle_seconds
        // and staged come from the file itself. The idle time is held at 0 or more, since a write
        // can be later than now: now 1000 and a last write at 1003 give 0, not -3.
        out +=
            "{\"target\": " + (p.HasRecord ? JsonString(r.Target) : "null") +
            ", \"bytes\": " + std::to_string(p.Bytes) +
            ", \"announced\": " + (p.HasRecord ? std::to_string(r.Announced) : "null") +
            ", \"compressed\": " +
            (p.HasRecord ? (r.Compressed != TCompression::None ? "true" : "false") : "null") +
            ", \"client\": " + (p.HasRecord ? JsonString(r.Client) : "null") +
            ", \"client_name\": " + (p.HasRecord && !r.Name.empty() ? JsonString(r.Name) : "null") +
            ", \"started\": " + (p.HasRecord ? std::to_string(r.Started) : "null") +
            ", \"last_write\": " + std::to_string(p.LastWrite) +
            ", \"idle_seconds\": " + std::to_string(std::max<std::int64_t>(0, now - p.LastWrite)) +
            ", \"staged\": " + JsonString(p.StagedPath) + "}";
      }
      // An empty list closes on the same line, as "partials": []}.
      std::cout << out << (staged.empty() ? "]}" : "\n]}") << std::endl;
      return 0;
    }
    // The texts of the table as the event log writes them (a record's target,
    // client and name are the client's bytes): none moves the terminal's cursor,
    // sets its title or reverses the text that follows.
    std::vector<std::vector<std::string>> rows = {
        {"target", "bytes", "announced", "compressed", "client", "name", "idle"}};
    for (const auto& p : staged) {
      const auto& r = p.Record;
      // A staged file without its record (a crash between the two) shows its own path.
      rows.push_back({EscapeLogText(p.HasRecord ? r.Target : p.StagedPath), std::to_string(p.Bytes),
                      p.HasRecord ? std::to_string(r.Announced) : "?",
                      p.HasRecord ? (r.Compressed != TCompression::None ? "yes" : "no") : "?",
                      p.HasRecord ? EscapeLogText(r.Client) : "?",
                      !p.HasRecord     ? "?"
                      : r.Name.empty() ? "-"
                                       : EscapeLogText(r.Name),
                      FormatIdle(now - p.LastWrite)});
    }
    PrintTable(rows);
    std::cout << staged.size() << (staged.size() == 1 ? " partial" : " partials") << " in "
              << EscapeLogText(uploadRoot.PartialFolder) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "upload-serverd: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace upload
