#include "upload/service/UploadService.h"

#include <utility>

#include "upload/config/ServerConfig.h"
#include "upload/config/TlsConfig.h"
#include "upload/files/PosixFile.h"
#include "upload/server/ConnectionHooks.h"

namespace upload {

TUploadService::TUploadService(std::string configPath, TEventLog& events)
    : FConfigPath(std::move(configPath)),
      FEvents(events),
      FGuard(&events),
      FLive(FConfigPath, events, FGuard),
      FExpiry(events) {
  FServer.SetGuard(&FGuard);
  BindUploadHooks(FServer, FRoot, &FLive.Report(), &FClients);
  FLive.OnTlsReload = [this](std::shared_ptr<const TTlsContext> context, const TTlsSettings& tls) {
    FServer.SetTlsContext(context);
    FExpiry.Watch(context, tls.ExpiryWarning);
  };
  FLive.OnPartialExpiryReload = [this](std::int64_t seconds) {
    if (FSweeper) FSweeper->SetExpiry(seconds);
  };
  // Read by the stop, on this thread.
  FLive.OnStopTimeoutReload = [this](std::int64_t seconds) {
    FServer.SetDrainTimeout(std::chrono::seconds(seconds));
  };
  FLive.OnQuotaReload = [this](const TQuotaSettings& quotas) {
    try {
      FClients.SetPolicies(std::make_shared<const TClientPolicies>(LoadClientPolicies(quotas)));
    } catch (const TError& error) {
      FEvents.Log(TLogLevel::Error, "",
                  "ClientQuotaFile: " + std::string(error.what()) + "; the old quotas stay");
      return false;
    }
    // Counted again, so that files the operator removed or added are seen.
    if (FCounter) FCounter->Wake();
    return true;
  };
}

TUploadService::~TUploadService() {
  FTelemetry.reset();
}

void TUploadService::Start(const TOverrides& overrides, const std::function<void()>& listening) {
  // Stopped: no connection thread uses the root, the report or the guards now.
  TRunSettings run = LoadServerConfig(FConfigPath, overrides, FEvents);
  const TSettings& settings = run.Settings;
  TServerConfig& config = run.Config;
  std::shared_ptr<const TTlsContext> tls;
  try {
    FServer.SetTlsPort(config.Tls.Port == 0 ? -1 : config.Tls.Port);
    FServer.SetListenPlain(config.Tls.ListenPlain);
    tls = LoadTlsContext(config.Tls);
    FServer.SetTlsContext(tls);
    FServer.SetListenAddress(config.Guards.ListenAddress);
    FServer.SetDefaultPort(config.Port);
    FServer.SetDrainTimeout(std::chrono::seconds(config.StopTimeout));
    FGuard.Update(std::move(config.Guards));
    FRoot = PrepareUploadRoot(config.Root, settings);
    if (const std::size_t leftovers = posixfs::RemoveLeftoverTemporaries(FRoot.Path))
      FEvents.Log(TLogLevel::Info, "",
                  "removed " + std::to_string(leftovers) + " temporary files a crash left below " +
                      FRoot.Path);
    FClients.SetPolicies(UnderKey("ClientQuotaFile", settings.Line("ClientQuotaFile"), [&] {
      try {
        return std::make_shared<const TClientPolicies>(LoadClientPolicies(config.Quotas));
      } catch (const TError& error) {
        throw TError("ClientQuotaFile '" + settings["ClientQuotaFile"] + "': " + error.what());
      }
    }));
    FCounter.emplace(FRoot, FClients, FEvents);
    FLive.Start(run, overrides);
    // Abandoned partials expire from the start on, and once a minute.
    if (FRoot.Hidden())
      FSweeper.emplace(FRoot, FEvents, config.PartialExpiry, kSweepInterval, &FClients);
    // The metrics listener first: a taken port of either stops the start with
    // neither listening.
    if (config.Metrics) {
      FTelemetry.emplace(FServer, &FGuard, FRoot);
      FTelemetry->ShowClients(&FClients);
      FTelemetry->Start(*config.Metrics);
    }
    FServer.SetActive(true);
    if (listening) listening();
  } catch (...) {
    if (FServer.Active()) FServer.SetActive(false);
    Unwind();
    throw;
  }
  FEvents.Log(
      TLogLevel::Info, "",
      "started: " +
          (FServer.BoundPort() != 0 ? "port " + std::to_string(FServer.BoundPort()) + ", " : "") +
          (FServer.BoundTlsPort() != 0 ? "TLS port " + std::to_string(FServer.BoundTlsPort()) + ", "
                                       : "") +
          "upload root " + FRoot.Path +
          (FTelemetry ? ", metrics on " + FTelemetry->BoundText() : std::string()));
  FExpiry.Watch(tls, config.Tls.ExpiryWarning);
}

void TUploadService::Stop() {
  if (!FServer.Active()) return;
  const std::size_t open = FServer.ConnectionCount();
  if (open > 0 && FServer.DrainTimeout().count() > 0)
    FEvents.Log(TLogLevel::Info, "",
                "stopping: no new connections; " + std::to_string(open) +
                    " open ones end once their request under way is answered, within " +
                    std::to_string(FServer.DrainTimeout().count() / 1000) + " s (StopTimeout)");
  // Throws when the connections do not end in time: everything stays.
  FServer.SetActive(false);
  Unwind();
  FEvents.Log(TLogLevel::Info, "", "stopped");
}

void TUploadService::Unwind() {
  FTelemetry.reset();
  FExpiry.Clear();
  // Running hooks get the stop's 5 s; those still queued are logged.
  FLive.StopHooks();
  FSweeper.reset();
  FCounter.reset();
}

std::string TUploadService::ListeningText() const {
  const std::string tls =
      FServer.BoundTlsPort() != 0 ? FServer.ListenAddressText(FServer.BoundTlsPort()) : "";
  if (FServer.BoundPort() == 0) return tls + " (TLS)";
  const std::string plain = FServer.ListenAddressText(FServer.BoundPort());
  return tls.empty() ? plain : plain + ", TLS on " + tls;
}

}  // namespace upload
