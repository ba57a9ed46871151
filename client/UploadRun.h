// One run of upload-client from its options to its report: the list of what
// to upload (the trees walked with --recursive), the trees' folders made on
// the server, then the files spread over --jobs jobs. Each job takes the next
// file until none is left. Where the server takes many files on one
// connection, a job's one connection carries all the files it takes
// (TUploadSession: small files back to back, a connection that ends opened
// again without losing a file). Otherwise (and with --connection-per-file or
// --protocol classic) each file has its connection, and a job opens the next
// file's (and sends its opening requests) while its current file waits for
// its last replies and the server's close: a job holds at most two
// connections, one of them sending. A failure ends its own file or folder
// only. Called once, from main's thread; the jobs are threads of its own,
// joined before it returns.
#pragma once

#include <optional>
#include <vector>

#include "client/ClientOptions.h"
#include "client/Progress.h"
#include "client/Report.h"

namespace upload::client {

struct TRunReport {
  std::vector<TFileReport> Folders;  // with --recursive: each folder of the trees
  std::vector<TFileReport> Files;    // in the order given, a tree's in the order walked
  double Seconds = 0;
  std::optional<TClientTls::TSummary> Tls;  // with --tls

  // True when every folder was made and every file arrived: exit status 0.
  bool AllOk() const;
};

TRunReport RunUploads(const TClientOptions& options, TProgress& progress);

}  // namespace upload::client
