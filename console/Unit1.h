// Form1, the operator window. It owns the upload service (FService, the
// one upload-serverd runs too), whose TCP server component is IdTCPServer1,
// passes the server's three connection events on to the upload hooks the
// service bound, and lets the operator start and stop the listener and set
// the listening port, which config.ini keeps.
//
// Each start reads the settings anew, every key upload-serverd reads: the
// upload root, the logs and the upload hook, the guards, the TLS port, the
// metrics listener. The port is the window's own (EdtPort, Button2), in place
// of ServerPort. A start that cannot bind either listener starts neither.
// Reloading (SIGHUP) is upload-serverd's alone. Events go to the window's
// standard error, one line each.
//
// The window and its handlers run on the main thread. The hooks run on the
// connection threads and use only the connection and what the service lends
// them, which it replaces only while the listener is stopped.
//
// The handlers may throw; Qt calls them through
// the application's default error handler (RunHandler), which shows what
// leaves them, so that no exception reaches Qt.
#pragma once

#include <QTimer>
#include <QWidget>
#include <string>

#include "upload/base/EventLog.h"
#include "upload/config/Settings.h"
#include "upload/files/UploadTree.h"
#include "upload/server/TcpServer.h"
#include "upload/service/UploadService.h"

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
  const upload::TUploadRoot& UploadRoot() const { return FService.UploadRoot(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // One of the window's message boxes: caption "系统提示", the information
  // icon, an OK button.
  void Inform(const QString& text);

  upload::TWindowConfig FConfig;
  upload::TEventLog FEvents;
  // Tells the end of a flood of event lines, about once a second.
  QTimer FFlushTimer;
  // The upload hooks the service bound to the server's events, which the
  // window's connection hooks call: declared before the service, so that they
  // outlive its connection threads.
  upload::TConnectionEvent FUploadConnect;
  upload::TConnectionEvent FUploadExecute;
  upload::TConnectionEvent FUploadDisconnect;
  upload::TUploadService FService;

 public:
  // The TCP server component, the service's: port kDefaultPort until the
  // window sets another.
  upload::TTcpServer& IdTCPServer1;
};
