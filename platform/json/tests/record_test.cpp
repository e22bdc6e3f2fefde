// The field-table framework with small records shaped like the service's:
// absent fields left out, required fields, enums of one, two and more wire
// strings, nested records and lists of records.
#include "platform/json/record.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::json {
namespace {

struct UserCredit {
  double available = 0;
  double reserved = 0;
};

const RecordTable& credit_table() {
  static const FieldEntry fields[] = {
      field<&UserCredit::available, F64>("available"),
      field<&UserCredit::reserved, F64>("reserved"),
  };
  static const RecordTable table("UserCredit", fields, AbsentFields::LeaveOut);
  return table;
}
using CreditCodec = Rec<UserCredit, credit_table>;

struct LoginResponse {
  std::string token;
};

const RecordTable& login_table() {
  static const FieldEntry fields[] = {field<&LoginResponse::token, Text>("token")};
  static const RecordTable table("ApiLoginResponse", fields, AbsentFields::LeaveOut);
  return table;
}
using LoginCodec = Rec<LoginResponse, login_table>;

enum class WorkerStatus { Online, Offline, Busy };
enum class FarmKind { Public, Private };
enum class Role { Peer };
constexpr std::string_view kStatusNames[] = {"ONLINE", "OFFLINE", "BUSY"};
constexpr std::string_view kFarmNames[] = {"PUBLIC", "PRIVATE"};
constexpr std::string_view kRoleNames[] = {"PEER"};
constexpr EnumNames kStatusEnum{kStatusNames, 3};
constexpr EnumNames kFarmEnum{kFarmNames, 2};
constexpr EnumNames kRoleEnum{kRoleNames, 1};

struct Worker {
  std::optional<std::string> id;
  WorkerStatus status = WorkerStatus::Online;
  std::optional<int32_t> width;
  std::optional<int64_t> created_at;
  std::optional<float> weight;
  std::optional<bool> online;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<UserCredit>> credits;
  std::optional<UserCredit> main;
  std::optional<FarmKind> farm;
  std::optional<Role> role;
  double score = 0;
};

const RecordTable& worker_table() {
  using W = Worker;
  constexpr auto opt = Presence::Optional;
  static const FieldEntry fields[] = {
      field<&W::id, Opt<Text>>("id", opt),
      field<&W::status, Enum<WorkerStatus, kStatusEnum>>("status"),
      field<&W::width, Opt<I32>>("width", opt),
      field<&W::created_at, Opt<I64>>("created_at", opt),
      field<&W::weight, Opt<F32>>("weight", opt),
      field<&W::online, Opt<Bool>>("online", opt),
      field<&W::tags, Opt<List<Text>>>("tags", opt),
      field<&W::credits, Opt<List<CreditCodec>>>("credits", opt),
      field<&W::main, Opt<CreditCodec>>("main", opt),
      field<&W::farm, Opt<Enum<FarmKind, kFarmEnum>>>("farm", opt),
      field<&W::role, Opt<Enum<Role, kRoleEnum>>>("role", opt),
      field<&W::score, F64>("score"),
  };
  static const RecordTable table("Worker", fields, AbsentFields::LeaveOut);
  return table;
}
using WorkerCodec = Rec<Worker, worker_table>;

// A local-style record: absent written as null; defaulted fields.
struct Prefs {
  std::string name;
  bool flag = false;
  std::optional<std::string> note;
  uint32_t count = 0;
};

const RecordTable& prefs_table() {
  static const FieldEntry fields[] = {
      field<&Prefs::name, Text>("name"),
      field<&Prefs::flag, Bool>("flag", Presence::Defaulted),
      field<&Prefs::note, Opt<Text>>("note", Presence::Optional),
      field<&Prefs::count, U32>("count", Presence::Defaulted),
  };
  static const RecordTable table("Prefs", fields, AbsentFields::WriteNull);
  return table;
}
using PrefsCodec = Rec<Prefs, prefs_table>;

template <class C>
std::string text_error(std::string_view text) {
  auto r = read_text<C>(text);
  return r.ok() ? "OK" : r.error();
}

template <class C>
std::string node_error(std::string_view text) {
  auto tree = parse_value(text);
  if (!tree.ok()) return "parse: " + tree.error();
  auto r = read_node<C>(*tree);
  return r.ok() ? "OK" : r.error();
}

TEST(JsonRecordWriter, AbsentFieldsAreLeftOutInDeclaredOrder) {
  Worker w;
  w.score = 2;
  EXPECT_EQ(write_text<WorkerCodec>(w), R"({"status":"ONLINE","score":2.0})");
  w.id = "w1";
  w.tags = std::vector<std::string>{};
  w.credits = std::vector<UserCredit>{{1, 0.5}};
  w.weight = 0.8f;
  w.role = Role::Peer;
  w.created_at = -5;
  EXPECT_EQ(write_text<WorkerCodec>(w),
            R"({"id":"w1","status":"ONLINE","created_at":-5,"weight":0.8,"tags":[],)"
            R"("credits":[{"available":1.0,"reserved":0.5}],"role":"PEER","score":2.0})");
}

TEST(JsonRecordWriter, NonFiniteFloatIsWrittenAsNullAndThenFailsToRead) {
  UserCredit c{std::nan(""), std::numeric_limits<double>::infinity()};
  const std::string text = write_text<CreditCodec>(c);
  EXPECT_EQ(text, R"({"available":null,"reserved":null})");
  EXPECT_EQ(text_error<CreditCodec>(text), "invalid type: null, expected f64 at line 1 column 17");
  Worker w;
  w.weight = std::nanf("");
  const std::string worker = write_text<WorkerCodec>(w);
  EXPECT_EQ(worker, R"({"status":"ONLINE","weight":null,"score":0.0})");
  auto back = read_text<WorkerCodec>(worker);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_FALSE(back->weight.has_value());
}

TEST(JsonRecordWriter, LocalRecordsWriteAbsentAsNull) {
  Prefs p;
  p.name = "n";
  EXPECT_EQ(write_text<PrefsCodec>(p), R"({"name":"n","flag":false,"note":null,"count":0})");
  nlohmann::json node;
  PrefsCodec::write_node(node, p);
  EXPECT_EQ(node.dump(), R"({"count":0,"flag":false,"name":"n","note":null})");
  Worker w;
  nlohmann::json worker;
  WorkerCodec::write_node(worker, w);
  EXPECT_EQ(worker.dump(), R"({"score":0.0,"status":"ONLINE"})");
}

TEST(JsonRecordReader, AcceptsIntegersForFloatsAndSkipsUnknownKeys) {
  auto c = read_text<CreditCodec>(
      R"( { "x" : {"deep":[1,{"a":[]}]}, "available" : 1, "y":[[],{}], "reserved":2.5 , "z":null} )");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->available, 1.0);
  EXPECT_EQ(c->reserved, 2.5);
}

TEST(JsonRecordReader, TextErrorTable) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case credit[] = {
      {R"({"available":1,"available":1})", "duplicate field `available` at line 1 column 26"},
      {"{\"available\":1,\"available\"\n :1}", "duplicate field `available` at line 2 column 1"},
      {R"({"available":1})", "missing field `reserved` at line 1 column 15"},
      {R"({"available":1}  )", "missing field `reserved` at line 1 column 15"},
      {R"({})", "missing field `available` at line 1 column 2"},
      {R"([1.5])", "invalid length 1, expected struct UserCredit with 2 elements at line 1 column 5"},
      {R"([1.5,0,1])", "trailing characters at line 1 column 8"},
      {R"([1.5,0,])", "trailing comma at line 1 column 8"},
      {R"({"available":1,"reserved":2} x)", "trailing characters at line 1 column 30"},
      {R"("x")", "invalid type: string \"x\", expected struct UserCredit at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct UserCredit at line 1 column 4"},
      {R"({"available":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 16"},
      {R"({"available":1,"reserved":2,})", "trailing comma at line 1 column 29"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : credit) EXPECT_EQ(text_error<CreditCodec>(c.text), c.error) << c.text;
  EXPECT_EQ(text_error<CreditCodec>("[1.5,0]"), "OK");

  EXPECT_EQ(text_error<LoginCodec>("[]"),
            "invalid length 0, expected struct ApiLoginResponse with 1 element at line 1 column 2");

  const Case worker[] = {
      {R"({"status":"ONLINE","score":1,"created_at":5.0})",
       "invalid type: floating point `5.0`, expected i64 at line 1 column 45"},
      {R"({"status":"ONLINE","score":1,"created_at":"5"})",
       "invalid type: string \"5\", expected i64 at line 1 column 45"},
      {R"({"status":"ONLINE","score":1,"width":3000000000})",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 47"},
      {R"({"status":"ONLINE","score":1,"width":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 48"},
      {R"({"status":"online","score":1})",
       "unknown variant `online`, expected one of `ONLINE`, `OFFLINE`, `BUSY` at line 1 column 18"},
      {R"({"status":"ONLINE","score":1,"farm":"public"})",
       "unknown variant `public`, expected `PUBLIC` or `PRIVATE` at line 1 column 44"},
      {R"({"status":"ONLINE","score":1,"role":"peer"})",
       "unknown variant `peer`, expected `PEER` at line 1 column 42"},
      {R"({"status":{"BUSY":1},"score":1})", "invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({"status":{"BUSY":null,"x":1},"score":1})", "expected value at line 1 column 22"},
      {R"({"status":{},"score":1})", "expected value at line 1 column 12"},
      {R"({"status":{1:null},"score":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 12"},
      {R"({"status":null,"score":1})", "expected value at line 1 column 11"},
      {R"({"status":5,"score":1})", "expected value at line 1 column 11"},
      {R"({"score":1})", "missing field `status` at line 1 column 11"},
      {R"({"status":"BUSY","score":1,"online":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 37"},
      {R"({"status":"BUSY","score":1,"tags":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 37"},
      {R"({"status":"BUSY","score":1,"tags":["a",null]})",
       "invalid type: null, expected a string at line 1 column 43"},
      {R"({"status":"BUSY","score":1,"credits":[{"available":1}]})",
       "missing field `reserved` at line 1 column 53"},
      {R"({"status":"BUSY","score":1,"credits":[null]})",
       "invalid type: null, expected struct UserCredit at line 1 column 42"},
      {R"({"status":"BUSY","score":1,"main":[1]})",
       "invalid length 1, expected struct UserCredit with 2 elements at line 1 column 37"},
      {R"({"status":"BUSY","score":1,"Status":"x","STATUS":{"a":[1]}})", "OK"},
      {R"({"status":"BUSY","score":1,"main":null,"credits":[],"tags":null})", "OK"},
  };
  for (const auto& c : worker) EXPECT_EQ(text_error<WorkerCodec>(c.text), c.error) << c.text;
}

TEST(JsonRecordReader, ArrayFormTakesDefaultsOnlyForDefaultedFields) {
  auto p = read_text<PrefsCodec>(R"(["n",true,"x"])");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->note, "x");
  EXPECT_EQ(p->count, 0u);
  // The optional third field is not defaulted: the array may not end there.
  EXPECT_EQ(text_error<PrefsCodec>(R"(["n"])"),
            "invalid length 2, expected struct Prefs with 4 elements at line 1 column 5");
  EXPECT_EQ(node_error<PrefsCodec>(R"(["n"])"), "invalid length 2, expected struct Prefs with 4 elements");
  // In object form a missing optional key is simply absent.
  auto o = read_text<PrefsCodec>(R"({"name":"n"})");
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->note.has_value());
  EXPECT_FALSE(o->flag);
}

TEST(JsonRecordReader, ValueTreeErrorTableHasNoPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"([1.5,0,1])", "invalid length 3, expected fewer elements in array"},
      {R"([1.5])", "invalid length 1, expected struct UserCredit with 2 elements"},
      {R"({"available":1})", "missing field `reserved`"},
      {R"({"available":1,"available":2,"reserved":3})", "OK"},
      {R"("x")", "invalid type: string \"x\", expected struct UserCredit"},
      // Keys are visited in byte order: "available" is reported before "reserved".
      {R"({"reserved":"r","available":"a"})", "invalid type: string \"a\", expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_error<CreditCodec>(c.text), c.error) << c.text;

  const Case worker[] = {
      {R"({"status":{},"score":1})", "invalid value: map, expected map with a single key"},
      {R"({"status":{"BUSY":null,"ONLINE":null},"score":1})", "invalid value: map, expected map with a single key"},
      {R"({"status":null,"score":1})", "invalid type: null, expected string or map"},
      {R"({"status":4,"score":1})", "invalid type: integer `4`, expected string or map"},
      {R"({"status":{"BUSY":[]},"score":1})", "invalid type: sequence, expected unit"},
      {R"({"status":"busy","score":1})", "unknown variant `busy`, expected one of `ONLINE`, `OFFLINE`, `BUSY`"},
      {R"({"status":"BUSY","score":1,"width":512.0})", "invalid type: floating point `512.0`, expected i32"},
      {R"({"status":"BUSY","score":1,"main":[1,2,3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"status":"BUSY","score":1,"credits":[7]})", "invalid type: integer `7`, expected struct UserCredit"},
      {R"({"score":1})", "missing field `status`"},
      {R"({"status":{"BUSY":null},"score":1,"main":[1,2]})", "OK"},
  };
  for (const auto& c : worker) EXPECT_EQ(node_error<WorkerCodec>(c.text), c.error) << c.text;
}

// An f32 field refuses a number that would become an infinity (written back
// as null), in text and tree alike; the largest floats still read.
TEST(JsonRecordReader, SinglePrecisionRefusesNumbersBeyondItsRange) {
  struct Case {
    std::string weight;
    std::string error;  // text reader; the tree reader gives it without the place
  };
  const Case cases[] = {
      {"1e39", "invalid value: floating point `1e39`, expected f32"},
      {"-1e39", "invalid value: floating point `-1e39`, expected f32"},
      // Halfway between the largest float and 2^128: rounds to the infinity.
      {"340282356779733661637539395458142568448", "invalid value: floating point `3.4028235677973366e38`, expected f32"},
      {"1e308", "invalid value: floating point `1e308`, expected f32"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"status":"ONLINE","score":1,"weight":)" + c.weight + "}";
    EXPECT_EQ(text_error<WorkerCodec>(text), c.error + " at line 1 column " + std::to_string(text.size() - 1))
        << text;
    EXPECT_EQ(node_error<WorkerCodec>(text), c.error) << text;
  }
  const std::pair<std::string, float> in_range[] = {
      {"3.4028235e38", std::numeric_limits<float>::max()},
      // Above the largest float, the double just below halfway to 2^128.
      {"340282356779733623858607532500980858880", std::numeric_limits<float>::max()},
      {"-3.4028235e38", -std::numeric_limits<float>::max()},
      {"1e-50", 0.0f},
  };
  for (const auto& [weight, expected] : in_range) {
    const std::string text = R"({"status":"ONLINE","score":1,"weight":)" + weight + "}";
    auto from_text = read_text<WorkerCodec>(text);
    ASSERT_TRUE(from_text.ok()) << text << ": " << from_text.error();
    EXPECT_EQ(from_text->weight, expected) << text;
    auto tree = parse_value(text);
    ASSERT_TRUE(tree.ok());
    auto from_tree = read_node<WorkerCodec>(*tree);
    ASSERT_TRUE(from_tree.ok()) << text << ": " << from_tree.error();
    EXPECT_EQ(from_tree->weight, expected) << text;
  }
}

TEST(JsonRecordReader, ReadsWhatItWroteInBothForms) {
  Worker w;
  w.id = "w\"1\n";
  w.status = WorkerStatus::Busy;
  w.width = -7;
  w.created_at = std::numeric_limits<int64_t>::min();
  w.weight = 0.1f;
  w.online = false;
  w.tags = std::vector<std::string>{"a", ""};
  w.credits = std::vector<UserCredit>{{1, 2}, {3.25, -0.5}};
  w.main = UserCredit{5, 6};
  w.farm = FarmKind::Private;
  w.role = Role::Peer;
  w.score = 1e300;
  const std::string text = write_text<WorkerCodec>(w);
  auto back = read_text<WorkerCodec>(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(write_text<WorkerCodec>(*back), text);
  nlohmann::json node;
  WorkerCodec::write_node(node, w);
  auto from_node = read_node<WorkerCodec>(node);
  ASSERT_TRUE(from_node.ok()) << from_node.error();
  EXPECT_EQ(write_text<WorkerCodec>(*from_node), text);
  EXPECT_EQ(from_node->weight, 0.1f);
}

TEST(JsonRecordReader, ListsOfRecordsFromText) {
  using Credits = List<CreditCodec>;
  auto empty = read_text<Credits>(" [ ] ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto two = read_text<Credits>(R"([{"available":1,"reserved":2},[3,4]])");
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ((*two)[1].reserved, 4.0);
  EXPECT_EQ(text_error<Credits>(R"({"available":1})"), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(text_error<Credits>(R"([{"available":1,"reserved":2},{"available":1}])"),
            "missing field `reserved` at line 1 column 45");
  EXPECT_EQ(write_text<Credits>({}), "[]");
}

TEST(JsonRecordReader, NestingLimitCountsRecordsListsAndSkippedValues) {
  // Level 1 is the record, 2 the list, 3 each element; a skipped value
  // inside an element may open 124 more levels but not 125.
  auto text = [](int depth) {
    std::string skipped(static_cast<size_t>(depth), '[');
    skipped += std::string(static_cast<size_t>(depth), ']');
    return R"({"status":"BUSY","score":1,"credits":[{"available":1,"reserved":2,"x":)" + skipped + "}]}";
  };
  EXPECT_EQ(text_error<WorkerCodec>(text(124)), "OK");
  EXPECT_EQ(text_error<WorkerCodec>(text(125)), "recursion limit exceeded at line 1 column 195");
}

}  // namespace
}  // namespace kivo::json
