// The ledger of the client quotas: whose folder is whose, the seats of
// MaxConnectionsPerClient, reservations that keep uploads at once within a
// quota, and a walk that keeps what uploads changed while it ran.
#include "upload/guard/ClientLedger.h"

#include <gtest/gtest.h>

#include "upload/base/Error.h"

namespace upload {
namespace {

std::shared_ptr<const TClientPolicies> Policies(std::uint64_t quota, bool anonymousLimited = true) {
  TClientPolicy defaults;
  defaults.Quota = quota;
  TClientPolicy alice;
  alice.Quota = 2 * quota;
  return std::make_shared<const TClientPolicies>(
      defaults, TClientPolicies::TLines{{"alice", alice}}, anonymousLimited);
}

TRootUsage Walked(std::initializer_list<std::pair<const char*, std::uint64_t>> folders) {
  TRootUsage usage;
  for (const auto& [name, bytes] : folders) usage.Top[name] = {bytes, 1};
  return usage;
}

// A folder is a client's once the quota file names it or its client
// connects; until then it is the anonymous client's, whose usage is all that
// lies outside the client folders.
TEST(ClientLedgerTest, TheAnonymousClientHoldsWhatNoClientFolderHolds) {
  TClientLedger ledger;
  ledger.SetPolicies(Policies(1000));
  ledger.BeginCount();
  ledger.EndCount(Walked({{"", 10}, {"alice", 100}, {"bob", 200}, {"D", 300}}));
  EXPECT_EQ(ledger.UsageOf("alice").Bytes, 100u);
  EXPECT_EQ(ledger.UsageOf("anonymous").Bytes, 510u);  // bob is nobody yet
  {
    const auto seat = ledger.Seat("bob", 0);
    ASSERT_TRUE(seat);
    EXPECT_EQ(ledger.UsageOf("bob").Bytes, 200u);
    EXPECT_EQ(ledger.UsageOf("").Bytes, 310u);
  }
  // An upload of anybody into bob's folder is bob's; one admitted holds the
  // room it announced until it settles.
  EXPECT_EQ(ledger.CheckBegin("bob", 800, true), 800u);
  EXPECT_THROW(ledger.CheckBegin("bob", 1, true), TError);
  EXPECT_EQ(ledger.UsageOf("bob").Files, 2u);  // the new file counted with its check
  EXPECT_EQ(ledger.CheckBegin("D", 690, true), 690u);
  try {
    ledger.CheckBegin("D", 1, false);
    ADD_FAILURE() << "admitted";
  } catch (const TError& error) {
    EXPECT_EQ(error.Kind(), TErrorKind::OverQuota);
    EXPECT_EQ(error.Limit(), 1000u);
  }
  const auto rows = ledger.Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "anonymous");
  EXPECT_EQ(rows[0].Refusals[0], 1u);
  EXPECT_EQ(rows[1].Name, "alice");
  EXPECT_EQ(rows[2].Name, "bob");
  EXPECT_EQ(rows[2].Refusals[0], 1u);
}

// Reservations count as taken until they are settled with what was written;
// a walk keeps the changes made while it ran, and the reservations.
TEST(ClientLedgerTest, ReservationsAndAWalkUnderWay) {
  TClientLedger ledger;
  ledger.SetPolicies(Policies(500));
  ledger.BeginCount();
  ledger.EndCount(Walked({{"alice", 400}}));
  ledger.Reserve("alice", 300);
  ledger.Reserve("alice", 300);
  EXPECT_THROW(ledger.Reserve("alice", 1), TError);  // 1,000 taken of 1,000
  EXPECT_THROW(ledger.CheckBegin("alice", 1, false), TError);
  ledger.Settle("alice", 100, 0, 300);  // a chunk cut short: 100 of 300 written
  ledger.Reserve("alice", 200);

  ledger.BeginCount();
  ledger.Settle("alice", 300, 1, 300);        // a chunk written while the walk runs
  ledger.EndCount(Walked({{"alice", 500}}));  // it saw the first 100 bytes, not the 300
  EXPECT_EQ(ledger.UsageOf("alice").Bytes, 800u);
  EXPECT_EQ(ledger.UsageOf("alice").Files, 2u);
  EXPECT_EQ(ledger.Rows().at(1).Reserved, 200u);
  ledger.Settle("alice", 0, 0, 200);
  EXPECT_EQ(ledger.Rows().at(1).Reserved, 0u);
  ledger.Settle("alice", -5000, -9, 7);  // never below zero
  EXPECT_EQ(ledger.UsageOf("alice"), TUsage{});
}

// MaxConnectionsPerClient: a seat each, given back when it goes; the anonymous
// client is one client, or none with AnonymousLimits=no.
TEST(ClientLedgerTest, SeatsPerClientName) {
  TClientLedger ledger;
  ledger.SetPolicies(Policies(0));
  std::optional<TClientSeat> first = ledger.Seat("alice", 2);
  std::optional<TClientSeat> second = ledger.Seat("alice", 2);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(ledger.Seat("alice", 2));
  EXPECT_TRUE(ledger.Seat("bob", 2));
  first.reset();
  EXPECT_TRUE(ledger.Seat("alice", 2));
  const auto a = ledger.Seat("", 1);
  EXPECT_TRUE(a);
  EXPECT_FALSE(ledger.Seat("", 1));
  EXPECT_EQ(ledger.Rows().at(0).Refusals[2], 1u);
  EXPECT_EQ(ledger.Rows().at(0).Connections, 1u);

  ledger.SetPolicies(
      std::make_shared<const TClientPolicies>(TClientPolicy{}, TClientPolicies::TLines{}, false));
  EXPECT_TRUE(ledger.Seat("", 1));
  EXPECT_FALSE(ledger.Counting());  // no quota: nothing is checked or counted
  ledger.CheckBegin("alice", 1ull << 50, true);
}

}  // namespace
}  // namespace upload
