// The watch over the TLS files' ends, on a clock of the test's: what is told
// at a load, the moment one comes near its end or passes it, every minute
// while one is past it and once a day while one is near; and the gauges.
#include "upload/service/TlsExpiryWatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "support/Files.h"
#include "support/TestCertificates.h"
#include "upload/metrics/Metrics.h"

namespace upload {
namespace {

using namespace testing_support;

class TlsExpiryWatchTest : public ::testing::Test {
 protected:
  ~TlsExpiryWatchTest() override { close(FFd); }
  // The lines written since the last call.
  std::vector<std::string> NewLines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(FDir.Path() / "events"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::string> fresh(lines.begin() + static_cast<long>(FSeen), lines.end());
    FSeen = lines.size();
    return fresh;
  }

  TTempDir FDir;
  TTestPki FPki{FDir.Path()};
  int FFd = open((FDir.Path() / "events").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  TEventLog FEvents{FFd, TLogLevel::Info, TLogStyle::Words, std::chrono::milliseconds(0)};
  std::size_t FSeen = 0;
};

// The server's pair and the authority end in two days, the list in 100 s.
TEST_F(TlsExpiryWatchTest, AListThatRunsOutIsToldAtOnceAndEveryMinuteAndOneNearItsEndDaily) {
  TTlsFiles files;
  files.Certificate = FPki.Server().Cert;
  files.Key = FPki.Server().Key;
  files.ClientCa = FPki.Ca();
  files.ClientCrl = FPki.List("soon", {"-crlsec", "100"});
  const auto context = TTlsContext::Server(files);
  const std::int64_t list = context->Lifetimes().back().End;
  const auto count = [](const std::vector<std::string>& lines, const std::string& start) {
    return std::count_if(lines.begin(), lines.end(),
                         [&start](const std::string& line) { return line.rfind(start, 0) == 0; });
  };
  const std::string certificate = "warning: TlsCertificate '", authority = "warning: TlsClientCA '",
                    ending = "warning: TlsClientCRL '", expired = "error: TlsClientCRL '";
  TTlsExpiryWatch watch(FEvents);

  // TlsExpiryWarning 1 minute: nothing is near its end yet.
  watch.Watch(context, 60, list - 90);
  EXPECT_EQ(NewLines(), std::vector<std::string>{});
  const auto gauges = Metrics().TlsExpiry.Get();
  ASSERT_EQ(gauges.size(), 3u);
  EXPECT_EQ(gauges[0].Kind, "server_certificate");
  EXPECT_EQ(gauges[0].Subject, "CN=localhost");
  EXPECT_EQ(gauges[1].Kind, "client_ca");
  EXPECT_EQ(gauges[2].Kind, "crl");
  EXPECT_EQ(gauges[2].End, list);
  EXPECT_EQ(Metrics().TlsExpiry.Warning(), 60);  // for the alert to warn when the server does
  // The list comes within a minute of its end: told the moment it does, once.
  watch.Tick(list - 60);
  watch.Tick(list - 1);
  EXPECT_EQ(NewLines(), (std::vector<std::string>{
                            "warning: TlsClientCRL '" + files.ClientCrl +
                            "': the revocation list of CN=upload test authority is due for its "
                            "next update on " +
                            UtcTimeText(list) +
                            ", in 1 minute (TlsExpiryWarning 1m): issue a new one and reload the "
                            "settings before then, or every client certificate is refused"}));
  // Past its end: an error at once, and every minute while it stays so.
  watch.Tick(list + 1);
  EXPECT_EQ(
      NewLines(),
      (std::vector<std::string>{"error: TlsClientCRL '" + files.ClientCrl +
                                "': the revocation list of CN=upload test authority is out of date "
                                "since " +
                                UtcTimeText(list) +
                                " (its next update): every client certificate is refused until a "
                                "new list is in place and the settings are reloaded"}));
  for (std::int64_t t = list + 2; t <= list + 181; ++t) watch.Tick(t);
  EXPECT_EQ(count(NewLines(), expired), 3);

  // A reload with TlsExpiryWarning 3 days: every one is told at once, the
  // ones near their end once a day from then on.
  watch.Watch(context, 3 * 86400, list + 200);
  auto lines = NewLines();
  EXPECT_EQ(count(lines, certificate), 1);
  EXPECT_EQ(count(lines, authority), 1);
  EXPECT_EQ(count(lines, expired), 1);
  watch.Tick(list + 200 + 86399);
  lines = NewLines();
  EXPECT_EQ(count(lines, certificate), 0);
  watch.Tick(list + 200 + 86400);
  lines = NewLines();
  EXPECT_EQ(count(lines, certificate), 1);
  EXPECT_EQ(count(lines, authority), 1);
  EXPECT_EQ(count(lines, ending), 0);

  // Stopped: nothing watched, no gauge.
  watch.Clear();
  watch.Tick(list + 86400 * 2);
  EXPECT_EQ(NewLines(), std::vector<std::string>{});
  EXPECT_TRUE(Metrics().TlsExpiry.Get().empty());
}

}  // namespace
}  // namespace upload
