// The staging folder's files: the record beside a staged file, its name, the
// listing, and the removal of idle partials that the lock decides.
#include "upload/files/PartialStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "support/Files.h"
#include "upload/files/PosixFile.h"

namespace upload {
namespace {

using namespace testing_support;

TEST(PartialRecordTest, WhatIsWrittenReadsBack) {
  char text[kMaxPartialRecord];
  const std::size_t length =
      FormatPartialRecord("D/数据/a b.txt", 4294967295u, TCompression::Zstd, "2001:db8::7",
                          "branch 07", 1765750000, 1765750100, text);
  ASSERT_GT(length, 0u);
  TPartialRecordView record;
  ASSERT_TRUE(ParsePartialRecord({text, length}, record));
  EXPECT_EQ(record.Target, "D/数据/a b.txt");
  EXPECT_EQ(record.Announced, 4294967295u);
  EXPECT_EQ(record.Compressed, TCompression::Zstd);
  EXPECT_EQ(record.Client, "2001:db8::7");
  EXPECT_EQ(record.Name, "branch 07");
  EXPECT_EQ(record.Started, 1765750000);
  EXPECT_EQ(record.Written, 1765750100);

  // A target too long for the record does not fit rather than being cut.
  EXPECT_EQ(FormatPartialRecord(std::string(kMaxPartialRecord, 'x'), 1, TCompression::None, "", "",
                                0, 0, text),
            0u);
  // A name that would break its line is none; the record stays whole.
  TPartialRecordView unnamed;
  ASSERT_TRUE(ParsePartialRecord({text, FormatPartialRecord("a.txt", 1, TCompression::None, "::1",
                                                            "x\nwritten 9", 5, 6, text)},
                                 unnamed));
  EXPECT_EQ(unnamed.Name, "");
  EXPECT_EQ(unnamed.Written, 6);
}

// A record from before client names reads, as one without a name.
TEST(PartialRecordTest, ARecordWithoutANameReads) {
  TPartialRecordView record;
  ASSERT_TRUE(ParsePartialRecord(
      "target a.txt\nannounced 10\ncompressed 0\nclient 127.0.0.1\nstarted 5\nwritten 6\n",
      record));
  EXPECT_EQ(record.Client, "127.0.0.1");
  EXPECT_EQ(record.Name, "");
}

TEST(PartialRecordTest, DamagedRecordsAreRefused) {
  const std::string whole =
      "target a.txt\nannounced 10\ncompressed 0\nclient 127.0.0.1\nstarted 5\nwritten 6\n";
  const struct {
    const char* Label;
    std::string Text;
  } cases[] = {
      {"empty", ""},
      {"cut short by a crash", whole.substr(0, whole.size() / 2)},
      {"no target", whole.substr(whole.find('\n') + 1)},
      {"length not a number",
       "target a\nannounced ten\ncompressed 0\nclient x\nstarted 5\nwritten 6"},
      {"compressed flag out of range",
       "target a\nannounced 1\ncompressed 3\nclient x\nstarted 5\nwritten 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TPartialRecordView record;
    EXPECT_FALSE(ParsePartialRecord(c.Text, record));
  }
}

// A second unit of zero is left out, so 3600 gives "1h". 612000 is 7 days (604800) plus 7200
// seconds, hence "7d 2h". A negative time, as when the clock was set back, counts as zero.
TEST(PartialRecordTest, IdleTimesShowTheirTwoLargestUnits) {
  const struct {
    std::int64_t Seconds;
    const char* Text;
  } cases[] = {{0, "0s"},         {59, "59s"},       {90, "1m 30s"}, {3600, "1h"},
               {12000, "3h 20m"}, {612000, "7d 2h"}, {-5, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatIdle(c.Seconds), c.Text) << c.Seconds;
}

// The staged name depends on the target alone, so a later call finds the same file. Targets that
// differ only in case must stay apart.
TEST(PartialRecordTest, EachTargetHasItsOwnStagedName) {
  std::string a, again, b, record;
  partials::StagedPath("/s", "D/a.txt", a);
  partials::StagedPath("/s", "D/a.txt", again);
  partials::StagedPath("/s", "D/A.txt", b);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), std::string("/s/").size() + 32 + std::string(".part").size());
  partials::RecordPath(a, record);
  // The 5 characters cut off are ".part": a record shares its staged file's name and differs only
  // in the suffix.
  EXPECT_EQ(record, a.substr(0, a.size() - 5) + ".info");
}

class PartialExpiryTest : public ::testing::Test {
 protected:
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // A staged partial of target, bytes long, last written idle seconds ago.
  std::string Stage(const std::string& target, std::size_t bytes, std::int64_t idle) {
    std::string staged, record;
    partials::StagedPath(Folder().string(), target, staged);
    partials::RecordPath(staged, record);
    WriteFile(staged, std::string(bytes, 'p'));
    char text[kMaxPartialRecord];
    const std::int64_t then = Now() - idle;
    partials::WriteRecord(record.c_str(),
                          {text, FormatPartialRecord(target, 5000, TCompression::None, "127.0.0.1",
                                                     "", then, then, text)});
    const timespec times[2] = {{then, 0}, {then, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
    return staged;
  }
  fs::path Folder() const { return FDir.Path(); }
  TTempDir FDir;
};

// With a limit of 3600 seconds, the partial idle for 7200 goes and the one idle for 60 stays. The
// third is just as old as the first but is kept by the lock that holder has on it.
TEST_F(PartialExpiryTest, OnlyIdlePartialsThatNoOneHoldsAreRemoved) {
  const std::string idle = Stage("idle.bin", 1000, 7200);
  const std::string fresh = Stage("fresh.bin", 2000, 60);
  const std::string held = Stage("held.bin", 3000, 7200);
  TFile holder = posixfs::OpenExclusive(held.c_str());

  auto list = partials::ListStaged(Folder().string());
  // Three staged files and their three records lie in the folder; the records are not listed as
  // entries.
  ASSERT_EQ(list.size(), 3u);
  std::size_t removed = 0;
  for (auto& partial : list) {
    if (!partials::RemoveIfIdle(partial, Now(), 3600)) continue;
    ++removed;
    EXPECT_EQ(partial.Record.Target, "idle.bin");
    EXPECT_EQ(partial.Bytes, 1000u);
    // At least, not exactly, 7200: the clock may have moved on since Stage read it.
    EXPECT_GE(Now() - partial.LastWrite, 7200);
  }
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(fs::exists(idle));
  std::string record;
  partials::RecordPath(idle, record);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(held));

  // Let go, the held one goes at the next pass.
  holder.Close();
  list = partials::ListStaged(Folder().string());
  removed = 0;
  // Each removal adds one. The fresh partial is still in this list, so a count of 1 also shows
  // that it was spared again.
  for (auto& partial : list) removed += partials::RemoveIfIdle(partial, Now(), 3600);
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(fs::exists(held));
}

TEST_F(PartialExpiryTest, ARecordWithoutItsStagedFileGoesOnceOld) {
  const std::string staged = Stage("gone.bin", 10, 7200);
  fs::remove(staged);
  std::string record;
  partials::RecordPath(staged, record);
  // The current time is an argument, so the test ages the record without waiting. First the limit
  // exceeds its age; then, an hour ahead with a limit of 60 seconds, it is old whether counted
  // from the file's writing or from the times inside it.
  EXPECT_EQ(partials::RemoveOrphanRecords(Folder().string(), Now(), 1000000), 0u);
  EXPECT_EQ(partials::RemoveOrphanRecords(Folder().string(), Now() + 3600, 60), 1u);
  EXPECT_FALSE(fs::exists(record));
}

// Runs call, which must not block on the FIFO at fifo: when it has not
// returned after a few seconds, the test fails, and the FIFO's other end is
// opened (a blocked open returns, a write goes to the pipe's buffer) and
// closed again (a blocked read meets the end) to release it.
void WithinBound(const std::string& fifo, const std::function<void()>& call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "blocked on the FIFO " << fifo;
  const int release = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  done.wait_for(std::chrono::seconds(1));
  close(release);
  done.wait();
}

// A FIFO, a link or a folder in a record's place: read as no record, without
// blocking and without following the link; removed with its staged file; and
// replaced by a regular record when one is written.
TEST_F(PartialExpiryTest, ARecordThatIsNoRegularFileNeitherHoldsNorLeadsElsewhere) {
  const std::string elsewhere = (Folder() / "elsewhere.txt").string();
  char valid[kMaxPartialRecord];
  const std::size_t validLength = FormatPartialRecord("other.bin", 5000, TCompression::None,
                                                      "192.0.2.1", "", Now(), Now(), valid);
  const std::pair<const char*, std::function<void(const std::string&)>> kinds[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
      {"a link to a record",
       [&](const std::string& path) {
         WriteFile(elsewhere, std::string(valid, validLength));
         fs::create_symlink(elsewhere, path);
       }},
      {"a dangling link",
       [&](const std::string& path) {
         fs::remove(elsewhere);
         fs::create_symlink(elsewhere, path);
       }},
  };
  for (const auto& [label, make] : kinds) {
    SCOPED_TRACE(label);
    const std::string staged = Stage("d.bin", 100, 7200);
    std::string record;
    partials::RecordPath(staged, record);
    fs::remove(record);
    make(record);

    WithinBound(record, [&] {
      char text[kMaxPartialRecord];
      TPartialRecordView view;
      EXPECT_FALSE(partials::ReadRecord(record.c_str(), text, view));
    });
    std::vector<partials::TStagedPartial> list;
    WithinBound(record, [&] { list = partials::ListStaged(Folder().string()); });
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].HasRecord);
    WithinBound(record, [&] { partials::WriteRecord(record.c_str(), {valid, validLength}); });
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
    EXPECT_EQ(ReadFile(record), std::string(valid, validLength));
    const std::string before = fs::exists(elsewhere) ? ReadFile(elsewhere) : "";
    // Put back, then removed with its staged file.
    fs::remove(record);
    make(record);
    list = partials::ListStaged(Folder().string());
    ASSERT_EQ(list.size(), 1u);
    WithinBound(record, [&] { EXPECT_TRUE(partials::RemoveIfIdle(list[0], Now(), 3600)); });
    EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
    EXPECT_FALSE(fs::exists(staged));
    // A link's target is never written nor removed.
    EXPECT_EQ(fs::exists(elsewhere) ? ReadFile(elsewhere) : "", before);
  }
}

// A last write after now counts from now: the partial goes limit seconds
// later, instead of never. Its record and its time say now from then on.
TEST_F(PartialExpiryTest, ALastWriteInTheFutureCountsFromNow) {
  const std::string staged = Stage("future.bin", 100, -10 * 86400);
  auto list = partials::ListStaged(Folder().string());
  ASSERT_EQ(list.size(), 1u);
  const std::int64_t now = Now();
  EXPECT_FALSE(partials::RemoveIfIdle(list[0], now, 3600));
  struct stat info {};
  ASSERT_EQ(stat(staged.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, now);
  std::string record;
  partials::RecordPath(staged, record);
  char text[kMaxPartialRecord];
  TPartialRecordView view;
  ASSERT_TRUE(partials::ReadRecord(record.c_str(), text, view));
  EXPECT_EQ(view.Written, now);
  EXPECT_EQ(view.Target, "future.bin");

  list = partials::ListStaged(Folder().string());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(partials::RemoveIfIdle(list[0], now + 3599, 3600));
  EXPECT_TRUE(partials::RemoveIfIdle(list[0], now + 3600, 3600));
  EXPECT_FALSE(fs::exists(staged));

  // An orphan record from the future, too.
  const std::string orphan = Stage("orphan.bin", 10, -10 * 86400);
  fs::remove(orphan);
  EXPECT_EQ(partials::RemoveOrphanRecords(Folder().string(), now, 60), 0u);
  EXPECT_EQ(partials::RemoveOrphanRecords(Folder().string(), now + 60, 60), 1u);
}

}  // namespace
}  // namespace upload
