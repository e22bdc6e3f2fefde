#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/handlers/queue.h"
#include "app/handlers/queue_json_memo.h"
#include "core/db/db_queue.h"
#include "handler_test_support.h"

namespace kivo_lib::handlers::queue {
namespace {

using kivo_core::entities::Timestamp;
using testing::open_db;
using testing::queued;
using testing::TempDir;

RenderModelV3 made(const std::string& id, std::optional<Timestamp> created, std::string status = "QUEUED") {
  RenderModelV3 r = queued(id);
  r.created = created;
  r.status = std::move(status);
  return r;
}

std::vector<std::string> ids_of(const std::vector<RenderModelV3>& list) {
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.id.value_or("<none>"));
  return ids;
}

class QueueHandlersTest : public ::testing::Test {
 protected:
  void store(const RenderModelV3& r) { ASSERT_TRUE(kivo_core::db_queue::update_render(queue_db_, r).ok()); }
  std::vector<std::string> listed_ids() {
    auto listed = list_queue(queue_db_);
    EXPECT_TRUE(listed.ok()) << listed.error();
    return listed.ok() ? ids_of(*listed) : std::vector<std::string>{};
  }

  TempDir dir_;
  DbHandle queue_db_ = open_db(dir_, "queue.db");
  DbHandle system_db_ = open_db(dir_, "system.db");
};

TEST_F(QueueHandlersTest, NoTableIsNoQueueAndAnEmptyTableAnEmptyList) {
  auto missing = get_queue(queue_db_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no queue");

  queue_db_->write([](kivo_core::db::Transaction& txn) { (void)txn.open_table(kivo_core::db_queue::kQueueTable); });
  auto empty = get_queue(queue_db_);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, "[]");
}

TEST_F(QueueHandlersTest, OrderIsCreationTimeWithUndatedFirstAndIdsBreakingTies) {
  store(made("e", Timestamp{200, 0}));
  store(made("d", Timestamp{100, 500}));
  store(made("c", Timestamp{100, 0}));
  store(made("b", std::nullopt));
  store(made("a", Timestamp{100, 500}));
  store(made("9", std::nullopt));
  store(made("10", Timestamp{-5, 0}));  // before 1970 still sorts by time
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"9", "b", "10", "c", "a", "d", "e"}));
}

TEST_F(QueueHandlersTest, OnlyTheExactFinishedStatusIsHidden) {
  const char* statuses[] = {"FINISHED", "finished", "FINISHED ", " FINISHED", "CANCELED", "ERROR",
                            "NETWORK",  "DRAFT",    "",          "PAUSED",    "RENDERING"};
  int64_t n = 0;
  for (const char* status : statuses) {
    ++n;
    store(made("r" + std::to_string(n), Timestamp{n, 0}, status));
  }
  auto listed = list_queue(queue_db_);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> seen;
  for (const auto& r : *listed) seen.push_back(r.status);
  EXPECT_EQ(seen, (std::vector<std::string>(std::begin(statuses) + 1, std::end(statuses))));
}

TEST_F(QueueHandlersTest, GetQueueAnswersTheRecordsAsAJsonList) {
  store(made("2", Timestamp{20, 0}));
  store(made("1", Timestamp{10, 0}));
  auto answer = get_queue(queue_db_);
  ASSERT_TRUE(answer.ok());
  const auto parsed = nlohmann::json::parse(*answer);
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["id"], "1");
  EXPECT_EQ(parsed[1]["id"], "2");
  EXPECT_EQ(parsed[0]["pos"], "a red fox");
}

// get_queue reuses each row's JSON between calls: after every kind of
// change its answer must equal a fresh listing of the stored state.
TEST_F(QueueHandlersTest, GetQueueFollowsEveryChange) {
  TempDir other_dir;
  DbHandle other_db = open_db(other_dir, "queue.db");
  auto expect_fresh = [&](const DbHandle& db, const char* after) {
    auto answer = get_queue(db);
    auto fresh = list_queue(db);
    ASSERT_TRUE(answer.ok()) << after;
    ASSERT_TRUE(fresh.ok()) << after;
    EXPECT_EQ(*answer, RenderModelV3::list_to_json_text(*fresh)) << after;
  };
  auto raw = [&](const std::string& key, const std::string& bytes) {
    queue_db_->write([&](kivo_core::db::Transaction& txn) {
      txn.open_table(kivo_core::db_queue::kQueueTable)->insert(key, bytes);
    });
  };

  for (int i = 0; i < 6; ++i) store(made(std::to_string(i), Timestamp{100 - i, 0}));
  expect_fresh(queue_db_, "first listing");
  expect_fresh(queue_db_, "unchanged");
  RenderModelV3 r = made("3", Timestamp{100 - 3, 0});
  r.step = 7;
  store(r);
  expect_fresh(queue_db_, "a step written");
  store(made("3", Timestamp{1, 0}));
  expect_fresh(queue_db_, "creation time changed: new position");
  store(made("2", Timestamp{98, 0}, "FINISHED"));
  expect_fresh(queue_db_, "finished");
  store(made("2", Timestamp{98, 0}, "QUEUED"));
  expect_fresh(queue_db_, "back from finished");
  ASSERT_TRUE(delete_render(queue_db_, "0").ok());
  ASSERT_TRUE(delete_render(queue_db_, "5").ok());
  expect_fresh(queue_db_, "first and last deleted");
  store(made("00", std::nullopt));
  store(made("9", Timestamp{0, 1}));
  expect_fresh(queue_db_, "inserted at both ends");
  raw("4", "damaged");
  expect_fresh(queue_db_, "a row damaged");
  store(made("4", Timestamp{4, 0}));
  expect_fresh(queue_db_, "the damaged row repaired");

  store(made("4", Timestamp{4, 0}));
  ASSERT_TRUE(kivo_core::db_queue::update_render(other_db, made("x", Timestamp{1, 0})).ok());
  expect_fresh(other_db, "another database");
  expect_fresh(queue_db_, "the first database again");
  for (const char* id : {"00", "1", "2", "3", "4", "9"}) ASSERT_TRUE(delete_render(queue_db_, id).ok());
  expect_fresh(queue_db_, "everything deleted");
  EXPECT_EQ(*get_queue(queue_db_), "[]");
}

// A page polls the listing while renders come and finish: what the listing
// keeps must not grow with the finished renders (each may carry a workflow of
// hundreds of KB), and a finished render that comes back is listed again.
TEST_F(QueueHandlersTest, TheListingKeepsNothingOfFinishedRenders) {
  constexpr size_t kWorkflowBytes = 200 << 10;
  QueueJsonMemo memo;
  auto expect_fresh = [&](const char* after) {
    auto answer = memo.listing_json(queue_db_);
    auto fresh = list_queue(queue_db_);
    ASSERT_TRUE(answer.ok()) << after;
    ASSERT_TRUE(fresh.ok()) << after;
    EXPECT_EQ(*answer, RenderModelV3::list_to_json_text(*fresh)) << after;
  };
  store(made("waiting", Timestamp{1, 0}));
  constexpr int kRenders = 40;
  for (int i = 0; i < kRenders; ++i) {
    RenderModelV3 r = made("big" + std::to_string(i), Timestamp{10 + i, 0});
    r.json_data = std::string(kWorkflowBytes, 'w');
    store(r);
    ASSERT_NO_FATAL_FAILURE(expect_fresh("queued"));
    r.status = "FINISHED";
    store(r);
    ASSERT_NO_FATAL_FAILURE(expect_fresh("finished"));
  }
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"waiting"}));
  EXPECT_LT(memo.held_bytes(), kWorkflowBytes) << "after " << kRenders << " finished renders";

  RenderModelV3 back = made("big7", Timestamp{17, 0}, "PAUSED");
  back.json_data = std::string(kWorkflowBytes, 'w');
  store(back);
  expect_fresh("a finished render paused again");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"waiting", "big7"}));
  // A damaged rest does not bring a finished row back.
  std::string damaged = made("big8", Timestamp{18, 0}, "FINISHED").to_bincode();
  damaged.resize(damaged.size() - 3);
  queue_db_->write([&](kivo_core::db::Transaction& txn) {
    txn.open_table(kivo_core::db_queue::kQueueTable)->insert("big8", damaged);
  });
  expect_fresh("a finished row damaged");
}

TEST_F(QueueHandlersTest, AnUndecodableRowDoesNotHideTheOthers) {
  store(made("1", Timestamp{10, 0}));
  queue_db_->write([](kivo_core::db::Transaction& txn) {
    txn.open_table(kivo_core::db_queue::kQueueTable)->insert("2", "not a render");
  });
  store(made("3", Timestamp{30, 0}));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"1", "3"}));
  EXPECT_FALSE(get_render(queue_db_, system_db_, "2").ok());
}

TEST_F(QueueHandlersTest, GetRenderAnswersTheRecordOrNotFound) {
  auto before_any = get_render(queue_db_, system_db_, "1");
  ASSERT_FALSE(before_any.ok());
  EXPECT_EQ(before_any.error(), "no such table: queue");

  store(made("7", Timestamp{1, 0}));
  auto found = get_render(queue_db_, system_db_, "7");
  ASSERT_TRUE(found.ok());
  auto back = RenderModelV3::from_json_text(*found);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->same_as(made("7", Timestamp{1, 0})));

  auto missing = get_render(queue_db_, system_db_, "unknown id");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Get Render Not Found unknown id");
}

TEST_F(QueueHandlersTest, UpdateReplacesTheWholeRecordAndCreatesUnknownOnes) {
  RenderModelV3 first = made("5", Timestamp{1, 0});
  first.notes = "old notes";
  store(first);
  RenderModelV3 second = made("5", Timestamp{2, 0}, "PAUSED");
  auto answer = update_render(queue_db_, system_db_, second);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "null");
  auto stored = kivo_core::db_queue::get_render(queue_db_, "5");
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->same_as(second));  // nothing merged: the notes are gone

  ASSERT_TRUE(update_render(queue_db_, system_db_, made("new", Timestamp{3, 0})).ok());
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"5", "new"}));
}

TEST(InsideFolder, Table) {
  const std::string f = "/home/u/KIVO/renders/";
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {f + "a.png", true},
      {f + "project/a.png", true},
      {f, false},
      {f + "../config/system.db", false},
      {f + "x/../../a.png", false},
      {f + "./a.png", false},
      {f + "x//a.png", false},
      {f + "x/", false},
      {"/home/u/KIVO/renders-other/a.png", false},
      {"/home/u/KIVO/rendersa.png", false},
      {"/etc/passwd", false},
      {"relative/a.png", false},
      {f + std::string("a\0.png", 6), false},
  };
  for (const Case& c : cases) EXPECT_EQ(inside_folder(c.path, f), c.inside) << c.path;
  EXPECT_FALSE(inside_folder(f + "a.png", "/home/u/KIVO/renders"));  // the folder must end in '/'
}

// The engine writes to the record's filename: the interface cannot point it
// outside the renders folder.
TEST_F(QueueHandlersTest, UpdateKeepsOutputFilesInsideTheRendersFolder) {
  const std::string app = dir_.folder();
  RenderModelV3 r = made("1", Timestamp{1, 0});
  r.filename = app + "renders/2025-03-07_14_05_09_fox.png";
  ASSERT_TRUE(update_render(queue_db_, system_db_, r, app).ok());

  RenderModelV3 paused = r;
  paused.status = "PAUSED";
  ASSERT_TRUE(update_render(queue_db_, system_db_, paused, app).ok());

  RenderModelV3 hostile = r;
  hostile.filename = app + "renders/../config/system-v0.9.25.db";
  auto refused = update_render(queue_db_, system_db_, hostile, app);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the output file of render 1 must be inside the renders folder");
  EXPECT_EQ(kivo_core::db_queue::get_render(queue_db_, "1")->status, "PAUSED");

  RenderModelV3 fresh = made("2", Timestamp{2, 0});
  fresh.filename = "/etc/cron.d/job";
  EXPECT_FALSE(update_render(queue_db_, system_db_, fresh, app).ok());
  EXPECT_FALSE(kivo_core::db_queue::get_render(queue_db_, "2").ok());

  // A record stored earlier under another app folder can still be paused
  // and resumed: its own path is kept as it is.
  RenderModelV3 legacy = made("3", Timestamp{3, 0});
  legacy.filename = "/Users/old/KIVO/renders/x.png";
  store(legacy);
  legacy.status = "CANCEL";
  EXPECT_TRUE(update_render(queue_db_, system_db_, legacy, app).ok());
  legacy.filename = "/Users/old/KIVO/renders/y.png";
  EXPECT_FALSE(update_render(queue_db_, system_db_, legacy, app).ok());
}

// The interface's pause, resume and cancel send a whole record built from
// an earlier read. Stored status × requested status: what is stored after.
TEST_F(QueueHandlersTest, StatusChangesFollowTheStoredStatus) {
  const std::string app = dir_.folder();
  const std::vector<std::string> stored_words = {"QUEUED", "ACTIVE", "PAUSED", "LOADING", "RENDERING",
                                                 "CANCEL", "FINISHED", "CANCELED", "ERROR", "NETWORK"};
  const std::vector<std::string> requested_words = {"PAUSED", "ACTIVE", "CANCEL", "QUEUED", "FINISHED"};
  int n = 0;
  for (const std::string& stored_word : stored_words) {
    for (const std::string& requested : requested_words) {
      const std::string id = "r" + std::to_string(n++);
      RenderModelV3 stored = made(id, Timestamp{n, 0}, stored_word);
      stored.step = 7;
      stored.filename = app + "renders/engine.png";
      stored.notes = "engine note";
      store(stored);

      // The interface's copy was read before the engine got going.
      RenderModelV3 copy = made(id, Timestamp{n, 0}, requested);
      copy.step = 2;
      copy.filename = app + "renders/old.png";
      auto answer = update_render(queue_db_, system_db_, copy, app);
      auto after = kivo_core::db_queue::get_render(queue_db_, id);
      ASSERT_TRUE(after.ok());
      const std::string label = stored_word + " <- " + requested;

      const bool ended = stored_word == "FINISHED" || stored_word == "CANCELED" || stored_word == "ERROR";
      const bool requeue = requested == "PAUSED" || requested == "ACTIVE" || requested == "CANCEL";
      if (ended && requeue) {
        ASSERT_FALSE(answer.ok()) << label;
        EXPECT_EQ(answer.error(), "render " + id + " has ended (" + stored_word + "); it cannot become " + requested);
        EXPECT_EQ(after->status, stored_word) << label;
        EXPECT_EQ(after->step, 7u) << label;
        continue;
      }
      ASSERT_TRUE(answer.ok()) << label << ": " << answer.error();
      EXPECT_EQ(after->status, requested) << label;
      if (stored_word == "LOADING" || stored_word == "RENDERING") {
        // Only the status is taken: the engine's step, file and notes stay.
        EXPECT_EQ(after->step, 7u) << label;
        EXPECT_EQ(after->filename, app + "renders/engine.png") << label;
        EXPECT_EQ(after->notes, "engine note") << label;
      } else {
        EXPECT_EQ(after->step, 2u) << label;
        EXPECT_EQ(after->filename, app + "renders/old.png") << label;
      }
    }
  }
}

// A render that finishes between the interface's get_render and its
// update_render is not queued again (it would render over its file).
TEST_F(QueueHandlersTest, ARenderFinishedAfterTheReadIsNotPausedAgain) {
  RenderModelV3 r = made("1", Timestamp{1, 0}, "RENDERING");
  store(r);
  auto read = kivo_core::db_queue::get_render(queue_db_, "1");
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(kivo_core::db_queue::update_render_with(queue_db_, "1", [](RenderModelV3& s) {
                s.status = "FINISHED";
                s.step = 9;
                return true;
              }).ok());
  RenderModelV3 paused = *read;
  paused.status = "PAUSED";
  EXPECT_FALSE(update_render(queue_db_, system_db_, paused).ok());
  RenderModelV3 cancel = *read;
  cancel.status = "CANCEL";
  EXPECT_FALSE(update_render(queue_db_, system_db_, cancel).ok());
  auto after = kivo_core::db_queue::get_render(queue_db_, "1");
  EXPECT_EQ(after->status, "FINISHED");
  EXPECT_EQ(after->step, 9u);
  EXPECT_TRUE(listed_ids().empty());
}

TEST_F(QueueHandlersTest, AFinishedRecordLeavesTheListButStaysReadable) {
  store(made("1", Timestamp{1, 0}));
  ASSERT_TRUE(update_render(queue_db_, system_db_, made("1", Timestamp{1, 0}, "FINISHED")).ok());
  EXPECT_TRUE(listed_ids().empty());
  auto render = get_render(queue_db_, system_db_, "1");
  ASSERT_TRUE(render.ok());
  EXPECT_NE(render->find("\"FINISHED\""), std::string::npos);
}

TEST_F(QueueHandlersTest, ARecordWithoutIdIsRefusedAndStoresNothing) {
  store(made("1", Timestamp{1, 0}));
  auto answer = update_render(queue_db_, system_db_, queued(std::nullopt));
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().empty());
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"1"}));
}

TEST_F(QueueHandlersTest, DeleteIsIdempotent) {
  auto on_empty_db = delete_render(queue_db_, "1");
  ASSERT_TRUE(on_empty_db.ok()) << on_empty_db.error();
  EXPECT_EQ(*on_empty_db, "null");

  store(made("1", Timestamp{1, 0}));
  store(made("2", Timestamp{2, 0}));
  for (int i = 0; i < 2; ++i) {
    auto answer = delete_render(queue_db_, "1");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, "null");
  }
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"2"}));
  ASSERT_TRUE(delete_render(queue_db_, "never stored").ok());
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"2"}));
}

}  // namespace
}  // namespace kivo_lib::handlers::queue
