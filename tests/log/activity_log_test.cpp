#include "log/activity_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "datastore/store.h"
#include "platform/local_time.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace brinmoor::log {
namespace {

using testing::IsOk;

// The process-wide store, open on a fresh file for each test.
class ActivityLog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(datastore::Open(dir_.Join("sync.ds")), IsOk()); }
  void TearDown() override { EXPECT_THAT(datastore::Close(), IsOk()); }

  // Every key and value of the bucket "log", oldest first.
  std::vector<std::pair<std::string, std::string>> stored() {
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_THAT(datastore::Handle()->View([&](datastore::ReadTxn& txn) -> Status {
      Result<datastore::Cursor> c = txn.OpenCursor(datastore::kLog);
      if (!c.ok()) return c.status();
      for (bool on = c->First(); on; on = c->Next()) out.emplace_back(c->key(), c->value());
      return c->status();
    }),
                IsOk());
    return out;
  }

  // Stores entries directly, as a log written earlier would have them.
  void fill(const std::vector<Entry>& entries) {
    ASSERT_THAT(datastore::Handle()->Update([&](datastore::WriteTxn& txn) -> Status {
      for (const Entry& e : entries) {
        std::string value =
            R"({"when":")" + e.When + R"(","type":")" + e.Type + R"(","log":")" + e.Log + "\"}";
        if (Status s = txn.Put(datastore::kLog, e.When + "_" + e.Type, value); !s.ok()) return s;
      }
      return {};
    }),
                IsOk());
  }

  testing::TempDir dir_;
};

// Sets the local zone for one test and restores it afterwards.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// An old moment, `i` seconds after a fixed start; all sort before anything written today.
std::string oldTime(int i) {
  return base::FormatRfc3339(base::Time(std::chrono::seconds(1'400'000'000 + i)), 0);
}

TEST_F(ActivityLog, NewStoresUnderLocalTimeAndType) {
  struct Row {
    const char* tz;
    const char* zone;
  } rows[] = {{"CST6", "-06:00"}, {"UTC0", "Z"}, {"IST-5:30", "+05:30"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tz);
    ASSERT_THAT(datastore::Close(), IsOk());
    ASSERT_THAT(datastore::Open(dir_.Join(std::string(row.tz) + ".ds")), IsOk());
    Zone zone(row.tz);
    New("uploaded a \"b\"", kLocal);

    auto entries = stored();
    ASSERT_EQ(entries.size(), 1u);
    const auto& [key, value] = entries[0];
    std::smatch parts;
    ASSERT_TRUE(
        std::regex_match(key, parts, std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(.*))_local)")))
        << key;
    EXPECT_EQ(parts[2].str(), row.zone);
    std::string when = parts[1].str();
    EXPECT_EQ(value, R"({"when":")" + when + R"(","type":"local","log":"uploaded a \"b\""})");
  }
}

TEST_F(ActivityLog, SameSecondKeepsEveryEntryAndCountsRepeats) {
  // The writes fall into one second unless the clock turns over between them; then try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_THAT(datastore::Close(), IsOk());
    ASSERT_THAT(datastore::Open(dir_.Join("try" + std::to_string(attempt) + ".ds")), IsOk());
    std::string before = platform::FormatRfc3339Local(base::Now());
    New("first", kRemote, "photos");
    New("second", kRemote, "photos");
    New("other side", kLocal);
    New("first", kRemote, "photos");
    New("first", kRemote, "music");
    if (platform::FormatRfc3339Local(base::Now()) != before) continue;

    Result<std::vector<Entry>> all = Get("", 0);
    ASSERT_THAT(all, IsOk());
    std::vector<std::string> texts;
    for (const Entry& e : *all)
      texts.push_back(e.Log + "/" + e.Profile + "/" + std::to_string(e.Count));
    // Nothing replaces another entry; the repeat counts and moves up among the newest, and the
    // same text of another profile is an entry of its own.
    EXPECT_EQ(texts, (std::vector<std::string>{"first/music/1", "first/photos/2", "second/photos/1",
                                               "other side//1"}));
    EXPECT_EQ((*all)[1].When, before);
    EXPECT_EQ((*all)[1].Last, before);
    EXPECT_EQ((*all)[0].Last, "") << "a single entry has no repeat";
    return;
  }
  GTEST_SKIP() << "the clock turned over a second during every attempt";
}

TEST_F(ActivityLog, RepeatsAcrossSecondsKeepTheFirstTimeAndTheLast) {
  fill({{oldTime(0), "remote", "Error getting differences"}});
  // A repeat is known by the key it was last written under: entries of an earlier run of the
  // program start afresh, while those of this run count.
  New("Error getting differences", kRemote, "photos");
  New("Error getting differences", kRemote, "photos");
  Result<std::vector<Entry>> all = Get("", 0);
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Count, 2);
  EXPECT_EQ((*all)[0].Profile, "photos");
  EXPECT_FALSE((*all)[0].Last.empty());
  EXPECT_EQ((*all)[1], (Entry{oldTime(0), "remote", "Error getting differences"}));
  auto stored = this->stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[1].second.find(R"("profile":"photos","count":2,"last":")"), std::string::npos)
      << stored[1].second;
}

TEST_F(ActivityLog, GetPagesNewestFirst) {
  // 30 entries, one a second; every tenth is "local", the others "remote".
  std::vector<Entry> entries;
  for (int i = 0; i < 30; ++i) {
    entries.push_back({oldTime(i), i % 10 == 0 ? "local" : "remote", "entry " + std::to_string(i)});
  }
  fill(entries);
  auto numbersOf = [](const Result<std::vector<Entry>>& page) {
    std::vector<int> numbers;
    EXPECT_THAT(page, IsOk());
    if (page.ok()) {
      for (const Entry& e : *page) numbers.push_back(std::stoi(e.Log.substr(6)));
    }
    return numbers;
  };
  // The numbers from `from` down to `downTo`, leaving out those of `except`.
  auto down = [](int from, int downTo, std::vector<int> except = {}) {
    std::vector<int> v;
    for (int i = from; i >= downTo; --i) {
      if (std::find(except.begin(), except.end(), i) == except.end()) v.push_back(i);
    }
    return v;
  };

  struct Row {
    const char* name;
    std::string type;
    int page;
    std::vector<int> want;
  } rows[] = {
      {"first page", "", 0, down(29, 5)},
      {"second page", "", 1, down(4, 0)},
      {"past the end", "", 2, {}},
      {"negative page", "", -1, down(29, 5)},
      {"huge page", "", 2'000'000'000, {}},
      {"one type", "local", 0, {20, 10, 0}},
      {"other type, first page", "remote", 0, down(29, 3, {20, 10})},
      {"other type, second page: skipped entries are not counted", "remote", 1, {2, 1}},
      {"type words are case-sensitive", "Local", 0, {}},
      {"a type no entry has", "Both", 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(numbersOf(Get(row.type, row.page)), row.want);
  }
  EXPECT_EQ((*Get("", 0))[0], (Entry{oldTime(29), "remote", "entry 29"}));
}

TEST_F(ActivityLog, GetFailsOnAnEntryThatDoesNotDecode) {
  fill({{oldTime(0), "local", "fine"}});
  ASSERT_THAT(datastore::Put(datastore::kLog, oldTime(1) + "_local", "{broken"), IsOk());
  EXPECT_FALSE(Get("", 0).ok());
}

TEST_F(ActivityLog, TrimKeepsTheNewestTenThousand) {
  std::vector<Entry> entries;
  for (int i = 0; i < 10'003; ++i) entries.push_back({oldTime(i), "local", std::to_string(i)});
  fill(entries);

  ASSERT_THAT(trimOldLogs(), IsOk());
  auto left = stored();
  ASSERT_EQ(left.size(), kMaxEntries);
  EXPECT_EQ(left.front().first, oldTime(3) + "_local") << "exactly the three oldest went";
  EXPECT_EQ(left.back().first, oldTime(10'002) + "_local");

  New("new", kBoth);
  left = stored();
  ASSERT_EQ(left.size(), kMaxEntries);
  EXPECT_EQ(left.front().first, oldTime(4) + "_local") << "a new entry pushes out the oldest";
  EXPECT_EQ((*Get("", 0))[0].Log, "new");
}

TEST_F(ActivityLog, EntryTextThatIsNotUtf8IsStillLogged) {
  New("cannot read /home/u/caf\xe9.txt", kLocal);
  Result<std::vector<Entry>> all = Get("", 0);
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Log.substr(0, 22), "cannot read /home/u/ca");
}

TEST_F(ActivityLog, NewOnAClosedStoreEndsTheProcessWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_THAT(datastore::Close(), IsOk());
  EXPECT_EXIT(New("shutting down", kLocal), ::testing::ExitedWithCode(1),
              "^Error can't log entry to brinmoor-sync log\\. Entry: shutting down error: "
              "the store is not open\n$");
  EXPECT_FALSE(Get("", 0).ok());
  EXPECT_FALSE(trimOldLogs().ok());
  ASSERT_THAT(datastore::Open(dir_.Join("sync.ds")), IsOk());
}

// While the program ends, a late entry from another task is dropped instead of ending the process
// a second time with a message of its own. (Shutdown is for good, so it runs in a child.)
TEST_F(ActivityLog, NewAfterShutdownBeganIsDroppedQuietly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BeginShutdown();
        (void)datastore::Close();
        New("too late", kRemote);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace brinmoor::log
