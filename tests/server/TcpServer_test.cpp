// The TCP server component: events, stop semantics, bind errors.
#include "upload/server/TcpServer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/ServerFixture.h"
#include "support/TestCertificates.h"
#include "upload/base/EventLog.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// An echo of one byte per step, so a test can see its connection served.
void EchoStep(TConnectionThread& thread) {
  TConnection& connection = thread.Connection();
  try {
    // The wait has a limit, so a quiet connection leaves the step through TReceiveError and the
    // server calls the step again.
    connection.WaitAndReceive(200);
  } catch (const TReceiveError&) {
    return;  // keeps waiting until the connection closes
  }
  char byte;
  // One byte is taken per step and the rest must stay buffered for the steps after it. A text of
  // 32 bytes is therefore echoed in 32 steps.
  connection.ReadExact(&byte, 1);
  // 'q' is not echoed, because the return comes before Send. It lets a client have the server's
  // side end the connection.
  if (byte == 'q') {
    connection.Disconnect();
    return;
  }
  // Thrown outside the try above, so the error leaves the step and reaches the server, which has
  // to confine it to this connection.
  if (byte == '!') throw TError("failure in one connection");
  connection.Send(&byte, 1);
}

TEST(TcpServerTest, EventsRunInOrderOnTheConnectionsThread) {
  TTcpServer server;
  std::atomic<int> connects{0}, disconnects{0}, executes{0};
  std::atomic<bool> sameThread{true};
  thread_local std::thread::id connectThread;
  server.OnConnect = [&](TConnectionThread&) {
    connectThread = std::this_thread::get_id();
    ++connects;
  };
  server.OnExecute = [&](TConnectionThread& thread) {
    if (connectThread != std::this_thread::get_id()) sameThread = false;
    ++executes;
    EchoStep(thread);
  };
  server.OnDisconnect = [&](TConnectionThread&) {
    if (connectThread != std::this_thread::get_id()) sameThread = false;
    ++disconnects;
  };
  server.SetDefaultPort(0);
  server.SetActive(true);
  {
    TClient client(server.BoundPort());
    client.SendBytes("q");
    EXPECT_TRUE(client.ClosedByServer());
  }
  WaitUntil([&] { return disconnects >= 1; }, 2s);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(disconnects, 1);
  EXPECT_GE(executes, 1);
  EXPECT_TRUE(sameThread);
  server.SetActive(false);
}

TEST(TcpServerTest, AFailedConnectClosesTheConnectionWithoutOtherEvents) {
  TTcpServer server;
  std::atomic<int> others{0};
  server.OnConnect = [](TConnectionThread&) { throw TError("refused"); };
  server.OnExecute = [&](TConnectionThread& thread) {
    ++others;
    thread.Connection().Disconnect();
  };
  server.OnDisconnect = [&](TConnectionThread&) { ++others; };
  server.SetDefaultPort(0);
  server.SetActive(true);
  TClient client(server.BoundPort());
  EXPECT_TRUE(client.ClosedByServer());
  // The stop waits for the connection's thread, so no late callback can raise others after it is
  // compared with 0.
  server.SetActive(false);
  EXPECT_EQ(others, 0);
}

TEST(TcpServerTest, AnErrorEndsOnlyItsOwnConnection) {
  TTcpServer server;
  server.OnExecute = EchoStep;
  server.SetDefaultPort(0);
  server.SetActive(true);
  // Both connections are open before the failure is set off, so the healthy one lives through it.
  TClient failing(server.BoundPort());
  TClient healthy(server.BoundPort());
  failing.SendBytes("!");
  EXPECT_TRUE(failing.ClosedByServer());
  const std::string text = "0123456789ABCDEF0123456789ABCDEF";  // one 32-byte read
  healthy.SendBytes(text);
  const auto echoed = healthy.Read(2000);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->Raw, text);
  server.SetActive(false);
}

TEST(TcpServerTest, StoppingClosesEveryConnectionAndWaitsForItsThread) {
  TTcpServer server;
  std::atomic<int> disconnects{0};
  server.OnExecute = EchoStep;
  server.OnDisconnect = [&](TConnectionThread&) { ++disconnects; };
  server.SetDefaultPort(0);
  server.SetActive(true);
  const int port = server.BoundPort();
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<TClient>(port));
  WaitUntil([&] { return server.ConnectionCount() >= 20; }, 2s);
  ASSERT_EQ(server.ConnectionCount(), 20u);

  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(disconnects, 20);
  EXPECT_EQ(server.ConnectionCount(), 0u);
  for (auto& client : clients) EXPECT_TRUE(client->ClosedByServer(1000));
  TClient late(port);
  EXPECT_FALSE(late.Connected());

  // And it starts again on the same port.
  server.SetDefaultPort(port);
  server.SetActive(true);
  TClient again(port);
  EXPECT_TRUE(again.Connected());
  server.SetActive(false);
}

// A thread whose connection ended waits for the next one; a stop ends the
// waiting threads too, after every connection's OnDisconnect.
TEST(TcpServerTest, ThreadsServeOneConnectionAfterAnotherAndStopWhenTheServerDoes) {
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reused" : "one thread per connection");
    TTcpServer server;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> connects{0}, disconnects{0};
    server.OnConnect = [&](TConnectionThread&) {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      ++connects;
    };
    server.OnExecute = EchoStep;
    server.OnDisconnect = [&](TConnectionThread&) { ++disconnects; };
    server.SetThreadReuse(reuse);
    server.SetDefaultPort(0);
    server.SetActive(true);
    std::vector<std::unique_ptr<TClient>> open;
    for (int i = 0; i < 10; ++i) {
      TClient client(server.BoundPort());
      client.SendBytes("q");
      ASSERT_TRUE(client.ClosedByServer());
      WaitUntil([&] { return server.ConnectionCount() == 0; }, 1s);
    }
    if (reuse) {
      EXPECT_EQ(threads.size(), 1u);
    }
    // Two at once need two threads; both end with the stop.
    for (int i = 0; i < 2; ++i) open.push_back(std::make_unique<TClient>(server.BoundPort()));
    WaitUntil([&] { return connects >= 12; }, 1s);
    EXPECT_NO_THROW(server.SetActive(false));
    EXPECT_EQ(disconnects, 12);
    for (auto& client : open) EXPECT_TRUE(client->ClosedByServer(1000));
  }
}

TEST(TcpServerTest, AStopThatOutlastsItsTimeOutKeepsTheServerActive) {
  TTcpServer server;
  std::atomic<bool> release{false};
  std::atomic<bool> busy{false};
  server.OnExecute = [&](TConnectionThread& thread) {
    busy = true;
    // A step that ignores the closed socket until released, as a long write would.
    WaitUntil([&] { return release.load(); }, 5s);
    thread.Connection().Disconnect();
  };
  server.SetStopTimeout(100ms);
  server.SetDefaultPort(0);
  server.SetActive(true);
  TClient client(server.BoundPort());
  WaitUntil([&] { return busy.load(); }, 5s);

  try {
    server.SetActive(false);
    ADD_FAILURE() << "the stop did not time out";
  } catch (const TError& error) {
    EXPECT_STREQ(error.what(), "Terminate Thread Timeout");
  }
  EXPECT_TRUE(server.Active());
  release = true;
  server.SetStopTimeout(5000ms);
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
}

TEST(TcpServerTest, ATakenPortIsReportedAndTheServerStaysStopped) {
  TTcpServer first;
  first.SetDefaultPort(0);
  first.SetActive(true);
  TTcpServer second;
  second.SetDefaultPort(first.BoundPort());
  try {
    second.SetActive(true);
    ADD_FAILURE() << "bound a taken port";
  } catch (const TError& error) {
    EXPECT_STREQ(error.what(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(second.Active());

  // The two values lie just outside the range 0 to 65535. Each failed start must leave the server
  // stopped and still usable, as the start on port 0 below shows.
  for (int port : {-1, 65536}) {
    second.SetDefaultPort(port);
    EXPECT_THROW(second.SetActive(true), TError);
    EXPECT_FALSE(second.Active());
  }
  second.SetDefaultPort(0);
  second.SetActive(true);
  EXPECT_TRUE(second.Active());
}

// An event log in a file of a temporary folder; every line written unless a
// flood window is given.
class TLogFile {
 public:
  explicit TLogFile(std::chrono::milliseconds floodWindow = 0ms)
      : FFd(open((FDir.Path() / "events").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                 0644)),
        FLog(FFd.Get(), TLogLevel::Info, TLogStyle::Words, floodWindow) {}
  TEventLog& Log() { return FLog; }
  std::string Text() const { return ReadFile(FDir.Path() / "events"); }

 private:
  TTempDir FDir;
  TFd FFd;
  TEventLog FLog;
};

// An exception that escapes an event ends its connection only, and is told
// with the peer; the errors that whoever threw them has told (a refusal in
// OnConnect) or that say the peer went are kept to the debug level.
TEST(TcpServerTest, AnExceptionThatEscapesAnEventIsToldWithItsPeer) {
  const std::function<void()> refusal = [] { throw TError("refused here"); };
  const std::function<void()> fault = [] { throw std::runtime_error("no memory here"); };
  const std::function<void()> failure = [] { throw TError("failure in one connection"); };
  const std::function<void()> gone = [] {
    throw TReceiveError(TErrorKind::Disconnected, "the peer closed");
  };
  const std::function<void()> unknown = [] { throw 42; };
  struct TCase {
    const char* Event;
    std::function<void()> Throw;
    std::string Line;  // empty: none at the info level
  } cases[] = {
      {"OnConnect", refusal, ""},
      {"OnConnect", fault, "warning: 127.0.0.1: connection ended, OnConnect: no memory here\n"},
      {"OnExecute", failure,
       "warning: 127.0.0.1: connection ended, OnExecute: failure in one connection\n"},
      {"OnExecute", gone, ""},
      {"OnDisconnect", unknown,
       "warning: 127.0.0.1: connection ended, OnDisconnect: an exception of an unknown type\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Event + (": " + c.Line));
    TLogFile log;
    TTcpServer server;
    const std::string event = c.Event;
    server.OnConnect = [&](TConnectionThread&) {
      if (event == "OnConnect") c.Throw();
    };
    server.OnExecute = [&](TConnectionThread& thread) {
      if (event == "OnExecute") c.Throw();
      thread.Connection().Disconnect();
    };
    server.OnDisconnect = [&](TConnectionThread&) {
      if (event == "OnDisconnect") c.Throw();
    };
    server.SetEventLog(&log.Log());
    server.SetDefaultPort(0);
    server.SetActive(true);
    {
      TClient client(server.BoundPort());
      EXPECT_TRUE(client.ClosedByServer());
    }
    server.SetActive(false);  // every event has run
    EXPECT_EQ(log.Text(), c.Line);
  }
}

// A TLS context's warnings are told as the server starts with it and as a
// reload hands it a new one, each on its own line even within a second.
TEST(TcpServerTest, TheWarningsOfATlsContextAreToldAtStartAndAtEachReload) {
  TTempDir dir;
  const TTestPki pki(dir.Path());
  TTlsFiles files;
  files.Certificate = pki.Server().Cert;
  files.Key = pki.Server().Key;
  files.ClientCa = pki.Server().Cert;  // no authority
  ASSERT_EQ(chmod(files.Key.c_str(), 0644), 0);
  const std::string warnings =
      "warning: TlsKey '" + files.Key +
      "': the private key's file has mode 0644: its group or everyone may read it (chmod 600)\n"
      "warning: TlsClientCA '" +
      files.ClientCa +
      "': the certificate /CN=localhost is not a certificate authority (no basic constraints "
      "CA:TRUE): no client certificate verifies against it\n";
  TLogFile log(TEventLog::kFloodWindow);
  TTcpServer server;
  server.SetEventLog(&log.Log());
  server.SetTlsContext(TTlsContext::Server(files));
  server.SetTlsPort(0);
  server.SetDefaultPort(0);
  EXPECT_EQ(log.Text(), "");
  server.SetActive(true);
  EXPECT_EQ(log.Text(), warnings);
  server.SetTlsContext(TTlsContext::Server(files));
  EXPECT_EQ(log.Text(), warnings + warnings);
  server.SetActive(false);
}

// The processor's wait gives up on a silent peer after two seconds.
class SilentPeerTest : public TServerFixture {};

TEST_F(SilentPeerTest, ASilentPeerIsDisconnectedAfterTwoSeconds) {
  TClient silent(Port());
  TClient halfHeader(Port());
  halfHeader.SendBytes(std::string(10, '\0'));
  // Inside a payload that goes straight to the file: the bytes that came stay.
  TClient halfPayload(Port());
  ASSERT_EQ(halfPayload.Expect(BeginFile("quiet.bin", 100)).Header.Command, rpFileReady);
  // The chunk announces 100 bytes but is cut after its header and 40 of them, so the server waits
  // for 60 that never come.
  halfPayload.SendBytes(Chunk(1, 1, std::string(100, 'q')).Bytes().substr(0, kHeaderSize + 40));
  const auto start = std::chrono::steady_clock::now();
  // Still open after the first second, then closed within the next three: the two checks together
  // place the end between 1 s and 4 s.
  EXPECT_FALSE(silent.ClosedByServer(1000));
  EXPECT_TRUE(silent.ClosedByServer(3000));
  EXPECT_TRUE(halfHeader.ClosedByServer(1000));
  EXPECT_TRUE(halfPayload.ClosedByServer(1000));
  // The silence began a little before start was taken, so the measured time may fall slightly
  // short of 2 s. The bound of 1900 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(ReadFile(Root() / "quiet.bin"), std::string(40, 'q'));
}

// However a connection ends, its upload file is released before the peer can
// see the end, so that a client that reconnects at once continues the upload.
class ReleaseBeforeCloseTest : public TServerFixture {
 protected:
  // Opens f<i>.bin of 10 bytes in D:\r\ and writes its first 5 bytes.
  static void StartUpload(TClient& client, int i) {
    ASSERT_EQ(client.Expect(MakeDir("D:\\r\\")).Header.Command, rpDirReady);
    ASSERT_EQ(client.Expect(BeginFile("f" + std::to_string(i) + ".bin", 10)).Header.Command,
              rpFileReady);
    // Part 1 of 2 is answered by a request for the next one, which leaves the file open on the
    // server with 5 of its 10 bytes.
    ASSERT_EQ(client.Expect(Chunk(1, 2, "12345")).Header.Command, rpSendChunk);
  }
  // A new connection asks for the same file and must be told to continue at 5.
  static void ExpectContinued(int port, int i) {
    TClient again(port);
    // The full path is given because this connection has sent no MakeDir, while StartUpload named
    // the same file relative to its folder.
    const auto ready = again.Ask(BeginFile("D:\\r\\f" + std::to_string(i) + ".bin", 10));
    ASSERT_TRUE(ready.has_value()) << "upload " << i << " is still held";
    EXPECT_EQ(ready->Header.Command, rpFileReady);
    EXPECT_EQ(ready->Header.Param1, 5u);
  }
};

// Keeps the other processor busy while it lives, as a loaded machine would.
class TBusyCore {
 public:
  TBusyCore()
      : FThread([this] {
          while (!FStop.load(std::memory_order_relaxed)) {
          }
        }) {}
  ~TBusyCore() {
    // Set before the join, which would otherwise wait for a loop that never ends.
    FStop = true;
    FThread.join();
  }

 private:
  // Declared before FThread because members are initialised in this order: the thread reads the
  // flag as soon as it starts.
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TEST_F(ReleaseBeforeCloseTest, EveryWayAConnectionEndsReleasesTheFileFirst) {
  TRequest oversized = Ping();
  oversized.DataSize = kMaxDataSize + 1;
  TRequest longName = BeginFile("x", 10);
  // The first payload byte is the length of the name, here one more than the field can hold.
  longName.Payload[0] = static_cast<char>(kMaxShortString + 1);
  const struct {
    const char* Way;
    TRequest Ending;
  } cases[] = {
      {"oversized DataSize", oversized},
      {"empty folder path", MakeDir("")},
      {"file name longer than its field", longName},
  };
  TBusyCore busy;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Way);
    // A file released too late shows up only in some runs, so each case gets 300 rounds. The
    // counter i runs on across the cases, which gives the 900 uploads the names f0.bin to
    // f899.bin, and HasFailure ends the loop early, since an ASSERT inside a helper returns only
    // from that helper.
    for (int round = 0; round < 300 && !HasFailure(); ++round, ++i) {
      {
        TClient client(Port());
        StartUpload(client, i);
        client.Send(c.Ending);
        ASSERT_TRUE(client.ClosedByServer());
      }
      // Asked with no pause after the close was seen. A wait here would hide a release that comes
      // too late.
      ExpectContinued(Port(), i);
    }
  }
}

TEST_F(ReleaseBeforeCloseTest, SilenceAndAStopReleaseTheFileFirst) {
  TBusyCore busy;
  {
    TClient client(Port());
    StartUpload(client, 0);
    ASSERT_TRUE(client.ClosedByServer(4000));
  }
  ExpectContinued(Port(), 0);

  // A second server on the same root, as a second instance over shared storage.
  TTcpServer other;
  BindUploadHooks(other, FRoot);
  other.SetDefaultPort(0);
  other.SetActive(true);
  for (int i = 1; i <= 20 && !HasFailure(); ++i) {
    TClient client(Port());
    StartUpload(client, i);
    // SetActive(false) waits for the connection threads, so it runs on a thread of its own while
    // this one watches for the close and asks the other server at once.
    std::thread stop([this] { FServer.SetActive(false); });
    EXPECT_TRUE(client.ClosedByServer());
    ExpectContinued(other.BoundPort(), i);
    // The upload has been continued by now, perhaps while the stop was still under way. The join
    // must come before the restart, so that stop and start do not overlap on FServer.
    stop.join();
    FServer.SetActive(true);
  }
  other.SetActive(false);
}

}  // namespace
}  // namespace upload
