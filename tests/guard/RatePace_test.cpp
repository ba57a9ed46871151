// The pacing of what clients send: the token bucket's arithmetic over a
// clock the test moves, the buckets that a client's connections share by
// name, and, over real loopback sockets, a rate held over seconds by one
// connection (MaxRate) and by four connections of one client together
// (ClientMaxRate) while another client beside them keeps its own rate, and a
// paced chunk that outlasts the silence rule. Clients are named by a trusted
// balancer's PROXY header. The timed runs last kPaceSeconds (4 s;
// UPLOAD_PACE_SECONDS=10 in the fault stage).
#include "upload/guard/RatePace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/ServerFixture.h"
#include "upload/config/ServerConfig.h"
#include "upload/guard/ConnectionGuard.h"
#include "upload/net/ProxyHeader.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using TClock = TTokenBucket::TClock;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(TokenBucketTest, GivesItsCapacityThenTheRateInPiecesOfAQuarter) {
  const TClock::time_point start{};
  TTokenBucket bucket(kMiB, start);
  const std::uint64_t capacity = TTokenBucket::Capacity(kMiB);
  ASSERT_EQ(capacity, kMiB / 10);
  TClock::duration wait{};
  struct TStep {
    const char* Label;
    std::chrono::milliseconds At;  // after the start
    std::uint64_t Want;
    std::uint64_t Granted;
    std::chrono::milliseconds Wait;  // when nothing is granted
  } steps[] = {
      {"full at the start", 0ms, 10 * kMiB, capacity, 0ms},
      {"empty", 0ms, 1, 0, 1ms},
      {"below the quarter: a wait for the rest of it", 10ms, 64 * 1024, 0, 15ms},
      {"half a tenth of a second later", 50ms, 64 * 1024, kMiB / 20, 0ms},
      {"a small want is served at once", 51ms, 100, 100, 0ms},
      {"never more than the capacity", 10s, 10 * kMiB, capacity, 0ms},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Label);
    const std::uint64_t granted = bucket.Take(step.Want, start + step.At, wait);
    EXPECT_NEAR(static_cast<double>(granted), static_cast<double>(step.Granted), 2.0);
    if (step.Granted == 0) {
      EXPECT_NEAR((std::chrono::duration<double, std::milli>(wait).count()),
                  static_cast<double>(step.Wait.count()), 1.0);
    }
  }
}

// A reader that takes what it is granted and waits as it is told moves the
// rate, whatever it asks for at a time, to within the capacity.
TEST(TokenBucketTest, ATakerThatWaitsAsToldMovesTheRate) {
  for (const std::uint64_t rate : {std::uint64_t{8 * 1024}, kMiB, 100 * kMiB}) {
    for (const std::uint64_t want : {std::uint64_t{4 * 1024}, std::uint64_t{64 * 1024}}) {
      SCOPED_TRACE(std::to_string(rate) + " B/s, " + std::to_string(want) + " at a time");
      TClock::time_point now{};
      TTokenBucket bucket(rate, now);
      const TClock::time_point end = now + 10s;
      std::uint64_t moved = 0;
      while (now < end) {
        TClock::duration wait{};
        const std::uint64_t granted = bucket.Take(want, now, wait);
        moved += granted;
        if (granted == 0) now += wait;
      }
      const double expected = 10.0 * static_cast<double>(rate);
      EXPECT_GE(static_cast<double>(moved), expected);
      EXPECT_LE(static_cast<double>(moved),
                expected + static_cast<double>(TTokenBucket::Capacity(rate) + want));
    }
  }
}

TEST(ClientRatesTest, AClientsConnectionsShareOneBucketThatLivesWithThem) {
  TClientRates rates;
  EXPECT_EQ(rates.Join("alice", 0), nullptr);  // no rate, no bucket
  auto alice = rates.Join("alice", kMiB);
  auto again = rates.Join("alice", 2 * kMiB);
  auto bob = rates.Join("bob", kMiB);
  auto anonymous = rates.Join("", kMiB);
  EXPECT_EQ(alice, again);
  EXPECT_EQ(alice->Rate(), 2 * kMiB);  // the newest connection's rate (a reload's)
  EXPECT_NE(alice, bob);
  EXPECT_NE(alice, anonymous);
  EXPECT_EQ(rates.Join("anonymous", kMiB), anonymous);  // the clients without a name
  EXPECT_EQ(rates.Size(), 3u);
  alice.reset();
  again.reset();
  EXPECT_EQ(rates.Size(), 2u);
  EXPECT_NE(rates.Join("alice", kMiB), nullptr);  // a new bucket, full again
}

TEST(RatePaceTest, TheTighterBucketDecidesAndTheOtherGetsItsBytesBack) {
  auto client = std::make_shared<TTokenBucket>(kMiB);
  TRatePace pace(16 * 1024, client);  // capacity 8 KiB: the connection's is the tighter
  int waitMs = 0;
  EXPECT_EQ(pace.Grant(64 * 1024, waitMs), 8 * 1024u);
  EXPECT_EQ(pace.Grant(64 * 1024, waitMs), 0u);
  EXPECT_GE(waitMs, 1);
  // The client's bucket gave only what the connection could use.
  TClock::duration wait{};
  EXPECT_NEAR(static_cast<double>(client->Take(kMiB, TClock::now(), wait)),
              static_cast<double>(TTokenBucket::Capacity(kMiB) - 8 * 1024), 2000.0);
  EXPECT_FALSE(TRatePace().Paced());
}

// Over real sockets: a server with MaxRate, ClientMaxRate and a trusted
// balancer at 127.0.0.1 whose PROXY header names each client.
class PacedUploadTest : public ::testing::Test {
 protected:
  static double PaceSeconds() {
    const char* text = std::getenv("UPLOAD_PACE_SECONDS");
    return text ? std::atof(text) : 4.0;
  }

  void Start(const std::string& maxRate, const std::string& clientMaxRate) {
    FRoot = FreshRoot(FDir.Path());
    TSettings settings;
    settings.MaxRate = maxRate;
    settings.ClientMaxRate = clientMaxRate;
    settings.ProxyProtocolFrom = "127.0.0.1";
    FGuard.Update(ValidServerConfig(settings, "/srv/config.ini").Guards);
    BindUploadHooks(FServer, FRoot);
    FServer.SetGuard(&FGuard);
    FServer.SetDefaultPort(0);
    FServer.SetActive(true);
  }
  void TearDown() override { FServer.SetActive(false); }

  // A connection of client name (a balancer's word for it), ready for requests.
  std::unique_ptr<TClient> Connect(std::string_view name) {
    auto client = std::make_unique<TClient>(FServer.BoundPort());
    TProxyHeader header{false, *TNetAddress::Parse("192.0.2.10"), 40000};
    header.ClientNameLength = name.copy(header.ClientName, sizeof header.ClientName);
    std::uint8_t bytes[kMaxProxyV2Written];
    const auto length = WriteProxyHeaderV2(header, *TNetAddress::Parse("127.0.0.1"), 60606, bytes);
    client->SendBytes(std::string(reinterpret_cast<const char*>(bytes), length));
    return client;
  }

  // Uploads size bytes as name on a connection of client; the seconds it took.
  double TimedUpload(std::string_view client, const std::string& name, std::size_t size,
                     std::size_t chunk = 64 * 1024) {
    auto connection = Connect(client);
    const std::string data = Pattern(size, static_cast<unsigned>(name.size()));
    const auto start = std::chrono::steady_clock::now();
    const TUploadRun run = Upload(*connection, name, data, {.ChunkSize = chunk});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(run.Completed) << name << ": " << run.Failure;
    EXPECT_EQ(ReadFile(FRoot.Path / fs::path(name)), data) << name;
    return seconds;
  }

  TTempDir FDir;
  TUploadRoot FRoot;
  TConnectionGuard FGuard;
  TTcpServer FServer;
};

// What a bucket of rate gives at once, and then in seconds.
std::size_t BytesFor(std::uint64_t rate, double seconds) {
  return static_cast<std::size_t>(TTokenBucket::Capacity(rate) +
                                  seconds * static_cast<double>(rate));
}

TEST_F(PacedUploadTest, OneConnectionHoldsMaxRate) {
  Start("1M", "0");
  const double seconds = PaceSeconds();
  const double took = TimedUpload("alice", "one.bin", BytesFor(kMiB, seconds));
  EXPECT_GT(took, seconds * 0.9);
  EXPECT_LT(took, seconds * 1.1);
}

// Four connections of alice share ClientMaxRate; bob's connection beside
// them has a bucket of its own, and moves at its full rate meanwhile.
TEST_F(PacedUploadTest, FourConnectionsOfOneClientShareClientMaxRateAndAnotherKeepsItsOwn) {
  Start("0", "1M");
  const double seconds = PaceSeconds();
  std::vector<double> took(4);
  std::vector<std::thread> alice;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i)
    alice.emplace_back([&, i] {
      took[i] =
          TimedUpload("alice", "alice" + std::to_string(i) + ".bin", BytesFor(kMiB, seconds) / 4);
    });
  // Bob sends half as long as alice, at his own rate.
  std::this_thread::sleep_for(100ms);
  const double bob = TimedUpload("bob", "bob.bin", BytesFor(kMiB, seconds / 2));
  for (auto& thread : alice) thread.join();
  const double all =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(all, seconds * 0.9);
  EXPECT_LT(all, seconds * 1.1);
  // Each of hers took more than half the time: they shared the rate (with a
  // bucket each, each would take a quarter of it). The bucket is no queue,
  // so one may finish somewhat before the others.
  for (const double one : took) EXPECT_GT(one, seconds * 0.5);
  // Bob at his own rate: had he shared alice's bucket, a fifth of it, he
  // would take 2.5 times as long.
  EXPECT_GT(bob, seconds / 2 * 0.9);
  EXPECT_LT(bob, seconds / 2 * 1.2);
}

// A chunk held back for longer than the silence rule allows (8 KiB/s: 32
// KiB take 3 s) completes: the wait is the server's pace, not the client's
// silence.
TEST_F(PacedUploadTest, APacedChunkOutlastsTheSilenceRule) {
  Start("8K", "0");
  const double took = TimedUpload("carol", "slow.bin", 32 * 1024, 32 * 1024);
  EXPECT_GT(took, kRecvTimeoutMs / 1000.0);
}

}  // namespace
}  // namespace upload
