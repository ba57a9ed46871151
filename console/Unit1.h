// Form1, the operator window. It owns the TCP server component
// IdTCPServer1, binds its three connection events to the hooks below, and lets
// the operator start and stop the listener and set the listening port, which
// config.ini keeps.
//
// Each start reads the settings anew: the upload root, and the logs and the
// upload hook (TransferLog, LogLevel, UploadHook...), as upload-serverd does.
// With MetricsListen set, the metrics listener (FTelemetry) starts with the
// listener and stops after it; a start that cannot bind either starts
// neither. Events go to the window's standard error, one line each.
//
// The window and its handlers run on the main thread. The hooks run on the
// connection threads and use only the connection, FUploadRoot and FReport
// (with the logs and the hook runner behind it), which the window replaces
// only while the listener is stopped.
//
// The handlers may throw; Qt calls them through
// the application's default error handler (RunHandler), which shows what
// leaves them, so that no exception reaches Qt.
#pragma once

#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "upload/base/EventLog.h"
#include "upload/config/Settings.h"
#include "upload/files/UploadTree.h"
#include "upload/guard/ConnectionGuard.h"
#include "upload/report/HookRunner.h"
#include "upload/report/TransferLog.h"
#include "upload/report/UploadReport.h"
#include "upload/server/PartialSweeper.h"
#include "upload/server/TcpServer.h"
#include "upload/telemetry/TelemetryListener.h"

class QChar;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // config: the settings file (WindowConfigPath, or --config); a per-user
  // one gets its folder when the window first writes into it.
  explicit TForm1(upload::TWindowConfig config, QWidget* parent = nullptr);
  // configPath: a settings file whose folder exists.
  explicit TForm1(std::string configPath, QWidget* parent = nullptr);
  ~TForm1() override;

  // The controls, owned by the window; their object names are these names.
  QLabel* Label1;
  QLineEdit* EdtPort;
  QPushButton* Button1;
  QPushButton* Button2;
  QPushButton* Button3;

  // Event handlers.
  // Reads ServerPort into EdtPort and, converted, into IdTCPServer1's port.
  void FormShow(QObject* Sender);
  // Stops the listener.
  void FormClose(QObject* Sender);
  // Key is a character typed into EdtPort; set to 0 to drop it. Only the
  // digits 0 to 9 stay.
  void EdtPortKeyPress(QObject* Sender, QChar& Key);
  // Starts or stops the listener and names the other action in the caption.
  void Button1Click(QObject* Sender);
  // Checks, applies and stores the port typed into EdtPort.
  void Button2Click(QObject* Sender);
  // Ends the application.
  void Button3Click(QObject* Sender);

  // Connection hooks, on each connection's own thread.
  void IdTCPServer1Connect(upload::TConnectionThread& AThread);
  void IdTCPServer1Execute(upload::TConnectionThread& AThread);
  void IdTCPServer1Disconnect(upload::TConnectionThread& AThread);

  const std::string& ConfigPath() const { return FConfig.Path; }
  // The upload root of the current or last activity of the listener.
  const upload::TUploadRoot& UploadRoot() const { return FUploadRoot; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // One of the window's message boxes: caption "系统提示", the information
  // icon, an OK button.
  void Inform(const QString& text);

  upload::TWindowConfig FConfig;
  // Read from config.ini when the listener starts; declared before
  // IdTCPServer1 so that they outlive the server's threads.
  upload::TUploadRoot FUploadRoot;
  upload::TEventLog FEvents;
  std::unique_ptr<upload::TTransferLog> FTransfers;  // none without TransferLog
  std::unique_ptr<upload::THookRunner> FHooks;       // none without UploadHook
  std::unique_ptr<upload::TUploadReport> FReport;
  // The expiry of hidden partials while the listener runs (PartialExpiry).
  std::unique_ptr<upload::TPartialSweeper> FSweeper;
  // Tells the end of a flood of event lines, about once a second.
  QTimer FFlushTimer;
  // The guards, read from config.ini at each start of the listener; refusals
  // go to FEvents.
  upload::TConnectionGuard FGuard{&FEvents};

 public:
  // The TCP server component: port kDefaultPort until the window sets another.
  upload::TTcpServer IdTCPServer1;

 private:
  // The HTTP listener of MetricsListen while the listener is active; declared
  // after IdTCPServer1, whose connections it lists, so that it ends first.
  std::optional<upload::TTelemetryListener> FTelemetry;
};
