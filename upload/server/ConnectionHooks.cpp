#include "upload/server/ConnectionHooks.h"

#include <exception>
#include <optional>
#include <string>

#include "upload/metrics/Metrics.h"
#include "upload/session/SocketProcess.h"

namespace upload {

namespace {
// The processor that this thread's last connection left, kept for its next
// connection: a processor is half a megabyte, and making one anew for every
// connection maps and faults in fresh memory each time. It goes with the thread.
thread_local std::unique_ptr<TSocketProcesser> tSpare;

// The connection's pace: MaxRate its own, and clientRate (bytes per second,
// 0: none) shared with its client's other connections in the client's
// bucket (every connection without a name is of the one client anonymous).
TRatePace PaceOf(TConnectionThread& AThread, const TGuardSettings* guards, std::string_view name,
                 std::uint64_t clientRate) {
  const std::uint64_t maxRate = guards ? guards->Rates.MaxRate : 0;
  TClientRates* clients = AThread.ClientRates();
  if (!clients) clientRate = 0;
  if (maxRate == 0 && clientRate == 0) return {};
  return TRatePace(maxRate, clientRate ? clients->Join(name, clientRate) : nullptr);
}
}  // namespace

void OpenProcessor(TConnectionThread& AThread, const TUploadRoot& root, const TUploadReport* report,
                   TClientLedger* clients) {
  // The guards as they stand when the connection opens: a reload changes
  // them for the connections that follow.
  const TGuardSettings* guards = AThread.Guards();
  const TDiskLimits limits = guards ? guards->Disk : TDiskLimits{};
  std::unique_ptr<TSocketProcesser> processor;
  if (tSpare && &tSpare->Root() == &root) {
    processor = std::move(tSpare);
    processor->Reattach(AThread.Connection(), report, limits);
  } else {
    tSpare.reset();
    processor = std::make_unique<TSocketProcesser>(AThread.Connection(), root, report, limits);
  }
  // A named client's uploads are held to its own folder; with the plain port
  // closed, a client without a name has no place.
  const bool folders = guards && guards->ClientFolders;
  const std::string_view name = AThread.ClientName();
  std::string refusal;
  if (folders && name.empty() && guards->NamedOnly)
    refusal =
        "no client name, and only named clients have a folder (ClientFolders=yes, "
        "ListenPlain=no)";
  else if (!processor->SetClient(name, folders))
    refusal = "the client name " + ClientPathText(name) + " cannot be a folder name";
  std::optional<TClientSeat> seat;
  if (refusal.empty() && clients) {
    seat = clients->Seat(name, guards ? guards->MaxConnectionsPerClient : 0);
    if (!seat) {
      Metrics().Refused(TRefusal::PerClient);
      refusal = "the client " + ClientPathText(name.empty() ? kAnonymousClient : name) + " has " +
                std::to_string(guards->MaxConnectionsPerClient) +
                " connections open already (MaxConnectionsPerClient)";
    }
  }
  if (!refusal.empty()) {
    // The certificate that named it, beside the address.
    if (const TTlsConnection* tls = AThread.Tls()) refusal += tls->CertificateText();
    if (report) report->ClientRefused(AThread.Connection().PeerAddress(), refusal);
    tSpare = std::move(processor);
    throw TError(refusal);
  }
  processor->Watch(&AThread.Live);
  processor->UseLedger(clients, seat ? std::move(*seat) : TClientSeat{});
  // The client's rate: its own from ClientQuotaFile ("bob 1G, rate 2M"), else
  // ClientMaxRate; an exempt client (AnonymousLimits=no) has none.
  std::uint64_t clientRate = guards ? guards->Rates.ClientMaxRate : 0;
  if (clients) {
    const TClientPolicy policy = clients->Policies()->For(name);
    if (policy.Exempt)
      clientRate = 0;
    else if (policy.Rate)
      clientRate = *policy.Rate;
  }
  processor->Pace(PaceOf(AThread, guards, name, clientRate));
  processor->SpeakExtensions(!guards || guards->ProtocolExtensions);
  if (guards) processor->SetIdleTimeout(guards->IdleTimeoutMs);
  AThread.Data.Set(std::move(processor));
}

void RunProcessorStep(TConnectionThread& AThread) {
  auto* processor = AThread.Data.Get<TSocketProcesser>();
  if (!processor) return;
  try {
    processor->RecvData();
  } catch (const std::exception& error) {
    // A refused name, a full disk, damaged compressed data, a file held
    // elsewhere, a failed replace, bad input: this connection ends, and the
    // upload under way ends incomplete with the reason.
    const bool told = processor->EndConnection(error);
    // A completion that failed is told by a reset: the orderly close after
    // cmdEndFile means the upload is complete, unless rpRefused said why.
    if (processor->Ending() && !told)
      AThread.Connection().Abort();
    else
      AThread.Connection().Disconnect();
  }
}

void CloseProcessor(TConnectionThread& AThread) {
  std::unique_ptr<TSocketProcesser> processor = AThread.Data.Take<TSocketProcesser>();
  if (!processor) return;
  // The upload under way ends and is told exactly once, before the processor
  // lets go of its file and waits for the thread's next connection.
  processor->ConnectionClosed();
  processor->Release();
  processor->Watch(nullptr);  // the live state goes with the connection
  processor->LeaveClient();   // and its seat among its client's connections
  tSpare = std::move(processor);
}

void BindUploadHooks(TTcpServer& server, const TUploadRoot& root, const TUploadReport* report,
                     TClientLedger* clients) {
  server.OnConnect = [&root, report, clients](TConnectionThread& thread) {
    OpenProcessor(thread, root, report, clients);
  };
  server.OnExecute = RunProcessorStep;
  server.OnDisconnect = CloseProcessor;
}

}  // namespace upload
