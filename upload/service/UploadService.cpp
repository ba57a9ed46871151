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
  BindUploadHooks(FServer, FRoot, &FLive.Report());
  FLive.OnTlsReload = [this](std::shared_ptr<const TTlsContext> context, const TTlsSettings& tls) {
    FServer.SetTlsContext(context);
    FExpiry.Watch(context, tls.ExpiryWarning);
  };
  FLive.OnPartialExpiryReload = [this](std::int64_t seconds) {
    if (FSweeper) FSweeper->SetExpiry(seconds);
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
    FGuard.Update(std::move(config.Guards));
    FRoot = PrepareUploadRoot(config.Root, settings);
    if (const std::size_t leftovers = posixfs::RemoveLeftoverTemporaries(FRoot.Path))
      FEvents.Log(TLogLevel::Info, "",
                  "removed " + std::to_string(leftovers) + " temporary files a crash left below " +
                      FRoot.Path);
    FLive.Start(run, overrides);
    // Abandoned partials expire from the start on, and once a minute.
    if (FRoot.Hidden()) FSweeper.emplace(FRoot, FEvents, config.PartialExpiry);
    // The metrics listener first: a taken port of either stops the start with
    // neither listening.
    if (config.Metrics) {
      FTelemetry.emplace(FServer, &FGuard, FRoot);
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
}

std::string TUploadService::ListeningText() const {
  const std::string tls =
      FServer.BoundTlsPort() != 0 ? FServer.ListenAddressText(FServer.BoundTlsPort()) : "";
  if (FServer.BoundPort() == 0) return tls + " (TLS)";
  const std::string plain = FServer.ListenAddressText(FServer.BoundPort());
  return tls.empty() ? plain : plain + ", TLS on " + tls;
}

}  // namespace upload
