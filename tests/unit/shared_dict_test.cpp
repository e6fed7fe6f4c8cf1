// The shared dictionary's rules, from tables, on a clock the tests move.
#include "shared_dict/shared_dict.h"

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared_dict/dict_registry.h"

namespace {

using Clock = CSharedDict::Clock;
using namespace std::chrono_literals;

// Every dictionary built with &FakeNow reads this variable, so time stands still until a test
// moves it. It is shared by the whole file and keeps its value from one test to the next, so a
// test should count on differences, or set it first as Seeded does.
Clock::time_point g_now{};
Clock::time_point FakeNow() { return g_now; }

// The view does not own its bytes. Passing Text(Filler(...)) straight to Store works because the
// temporary string lives until the end of that full expression; keeping such a view in a variable
// would leave it dangling.
SSharedValueView Text(std::string_view text) { return {ESharedType::kString, 0, text}; }
SSharedValueView Number(double n) { return {ESharedType::kNumber, n, {}}; }
// A boolean travels in the number field as 1 or 0, which is how ShowGet reads it back.
SSharedValueView Boolean(bool b) { return {ESharedType::kBoolean, b ? 1.0 : 0.0, {}}; }

std::string Show(EStoreStatus status) {
  // There is no default label, so a compiler that checks switches over enums can point at a status
  // added later without a text here.
  switch (status) {
    case EStoreStatus::kStored: return "stored";
    case EStoreStatus::kTooLarge: return "too large";
    case EStoreStatus::kNoMemory: return "no memory";
    case EStoreStatus::kExists: return "exists";
    case EStoreStatus::kNotFound: return "not found";
    case EStoreStatus::kNotNumber: return "not a number";
  }
  return "?";
}

// Get counts as a use and moves the key to the front of the eviction order. Where a test checks
// the order with Keys, calling this first changes the answer.
std::string ShowGet(CSharedDict& dict, std::string_view key) {
  SSharedValue value;
  if (!dict.Get(key, value)) return "missing";
  std::ostringstream out;
  if (value.m_type == ESharedType::kString) out << "string:" << value.m_text;
  if (value.m_type == ESharedType::kNumber) out << "number:" << value.m_number;
  if (value.m_type == ESharedType::kBoolean) out << "boolean:" << (value.m_number != 0 ? "true" : "false");
  return out.str();
}

// Three outcomes are told apart: "missing" for no such key, "ttl:0" for an entry that never
// expires, and otherwise the seconds left.
std::string ShowTtl(CSharedDict& dict, std::string_view key) {
  const std::optional<double> left = dict.Ttl(key);
  if (!left) return "missing";
  std::ostringstream out;
  out << "ttl:" << *left;
  return out.str();
}

enum class EOp { kGet, kSet, kSafeSet, kAdd, kIncr, kDelete, kTtl };

struct SOpCase {
  const char* m_label;
  EOp m_op;
  const char* m_key;
  SSharedValueView m_value;  // set, safe_set, add: the value; incr: the step in m_number
  // Left empty, incr on an absent key fails with "not found"; given, the key is made from this
  // value plus the step.
  std::optional<double> m_init;
  // In seconds. Zero or a negative number means that the entry never expires. It has no effect on
  // incr, which is not passed it.
  double m_ttl;
  const char* m_result;  // what the operation gives
  const char* m_after;   // get of the key afterwards, then its ttl
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of SOpCase.
// Without it, a failure would show the parameter as raw bytes.
void PrintTo(const SOpCase& c, std::ostream* os) { *os << c.m_label; }

// Every case starts from: "s" a string, "n" the number 5, "b" true, "t" the
// number 7 living 10 s more, in a dictionary with room to spare.
std::unique_ptr<CSharedDict> Seeded() {
  // A fixed start makes every case independent of how far earlier tests moved the clock.
  g_now = Clock::time_point{} + 1h;
  auto dict = std::make_unique<CSharedDict>(100000, &FakeNow);
  dict->Store("s", Text("text"), 0, EStoreMode::kEvict);
  dict->Store("n", Number(5), 0, EStoreMode::kEvict);
  dict->Store("b", Boolean(true), 0, EStoreMode::kEvict);
  dict->Store("t", Number(7), 10, EStoreMode::kEvict);
  return dict;
}

std::string Apply(CSharedDict& dict, const SOpCase& c) {
  switch (c.m_op) {
    case EOp::kGet: return ShowGet(dict, c.m_key);
    case EOp::kTtl: return ShowTtl(dict, c.m_key);
    case EOp::kDelete: return dict.Delete(c.m_key) ? "true" : "false";
    // set, safe_set and add are one Store call that differs in its mode: evict others to make
    // room, refuse instead, or store just when the key is absent.
    case EOp::kSet: return Show(dict.Store(c.m_key, c.m_value, c.m_ttl, EStoreMode::kEvict).m_status);
    case EOp::kSafeSet: return Show(dict.Store(c.m_key, c.m_value, c.m_ttl, EStoreMode::kRefuse).m_status);
    case EOp::kAdd: return Show(dict.Store(c.m_key, c.m_value, c.m_ttl, EStoreMode::kOnlyAbsent).m_status);
    case EOp::kIncr: {
      const SStoreResult r = dict.Incr(c.m_key, c.m_value.m_number, c.m_init);
      // A refusal is shown by its status. On success the new number is the result, so 5 with a
      // step of -0.5 gives "4.5".
      if (r.m_status != EStoreStatus::kStored) return Show(r.m_status);
      std::ostringstream out;
      out << r.m_number;
      return out.str();
    }
  }
  return "?";
}

class SharedDictOps : public testing::TestWithParam<SOpCase> {};

TEST_P(SharedDictOps, ResultAndWhatStays) {
  const SOpCase& c = GetParam();
  const auto dict = Seeded();
  EXPECT_EQ(Apply(*dict, c), c.m_result);
  // The state is read after the operation, and the clock has not moved since Seeded, so "t" still
  // shows its full 10 seconds unless the operation changed them.
  EXPECT_EQ(ShowGet(*dict, c.m_key) + " " + ShowTtl(*dict, c.m_key), c.m_after);
}

// The cases worth tracing are those where something must survive: incr on "t" gives 7 + 1 = 8 and
// keeps the 10 seconds, while set on "t" drops them. incr on the absent "x" with an init of 10
// gives 10 + 1 = 11. The labels become part of the test names, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SharedDictOps,
    testing::Values(
        SOpCase{"get_string", EOp::kGet, "s", {}, {}, 0, "string:text", "string:text ttl:0"},
        SOpCase{"get_number", EOp::kGet, "n", {}, {}, 0, "number:5", "number:5 ttl:0"},
        SOpCase{"get_boolean", EOp::kGet, "b", {}, {}, 0, "boolean:true", "boolean:true ttl:0"},
        SOpCase{"get_missing", EOp::kGet, "x", {}, {}, 0, "missing", "missing missing"},
        SOpCase{"set_changes_type", EOp::kSet, "s", Number(1), {}, 0, "stored", "number:1 ttl:0"},
        SOpCase{"set_empty_string", EOp::kSet, "n", Text(""), {}, 0, "stored", "string: ttl:0"},
        SOpCase{"set_false", EOp::kSet, "x", Boolean(false), {}, 0, "stored", "boolean:false ttl:0"},
        SOpCase{"set_with_ttl", EOp::kSet, "x", Text("v"), {}, 2.5, "stored", "string:v ttl:2.5"},
        SOpCase{"set_drops_the_old_ttl", EOp::kSet, "t", Number(8), {}, 0, "stored", "number:8 ttl:0"},
        SOpCase{"set_negative_ttl_never_expires", EOp::kSet, "x", Number(1), {}, -3, "stored", "number:1 ttl:0"},
        SOpCase{"safe_set_with_room", EOp::kSafeSet, "x", Text("v"), {}, 0, "stored", "string:v ttl:0"},
        SOpCase{"add_absent", EOp::kAdd, "x", Text("v"), {}, 1, "stored", "string:v ttl:1"},
        SOpCase{"add_present", EOp::kAdd, "n", Text("v"), {}, 0, "exists", "number:5 ttl:0"},
        SOpCase{"add_present_keeps_ttl", EOp::kAdd, "t", Number(1), {}, 0, "exists", "number:7 ttl:10"},
        SOpCase{"incr_number", EOp::kIncr, "n", Number(2), {}, 0, "7", "number:7 ttl:0"},
        SOpCase{"incr_fraction_negative", EOp::kIncr, "n", Number(-0.5), {}, 0, "4.5", "number:4.5 ttl:0"},
        SOpCase{"incr_ignores_init_when_present", EOp::kIncr, "n", Number(1), 100, 0, "6", "number:6 ttl:0"},
        SOpCase{"incr_keeps_ttl", EOp::kIncr, "t", Number(1), {}, 0, "8", "number:8 ttl:10"},
        SOpCase{"incr_string", EOp::kIncr, "s", Number(1), 0, 0, "not a number", "string:text ttl:0"},
        SOpCase{"incr_boolean", EOp::kIncr, "b", Number(1), {}, 0, "not a number", "boolean:true ttl:0"},
        SOpCase{"incr_missing", EOp::kIncr, "x", Number(1), {}, 0, "not found", "missing missing"},
        SOpCase{"incr_missing_with_init", EOp::kIncr, "x", Number(1), 10, 0, "11", "number:11 ttl:0"},
        SOpCase{"delete_present", EOp::kDelete, "s", {}, {}, 0, "true", "missing missing"},
        SOpCase{"delete_missing", EOp::kDelete, "x", {}, {}, 0, "false", "missing missing"},
        SOpCase{"ttl_never", EOp::kTtl, "n", {}, {}, 0, "ttl:0", "number:5 ttl:0"},
        SOpCase{"ttl_left", EOp::kTtl, "t", {}, {}, 0, "ttl:10", "number:7 ttl:10"},
        SOpCase{"ttl_missing", EOp::kTtl, "x", {}, {}, 0, "missing", "missing missing"}),
    [](const testing::TestParamInfo<SOpCase>& info) { return std::string(info.param.m_label); });

TEST(SharedDictTtl, ExpiredIsInvisibleAndReclaimed) {
  const auto dict = Seeded();
  dict->Store("x", Text("kept for a moment"), 0.25, EStoreMode::kEvict);
  // Taken while "x" is stored, so the difference measured below is what its entry occupied.
  const std::uint64_t full = dict->Free();
  g_now += 249ms;
  EXPECT_EQ(ShowGet(*dict, "x"), "string:kept for a moment");
  // Stored with 10 s and 249 ms have passed: 10 - 0.249 = 9.751.
  EXPECT_EQ(ShowTtl(*dict, "t"), "ttl:9.751");
  g_now += 1ms;  // "x" expires exactly at its time
  EXPECT_EQ(ShowGet(*dict, "x"), "missing");
  // The expired entry's room is back by now, to the byte, without any store having asked for it.
  EXPECT_EQ(dict->Free(), full + CSharedDict::EntryBytes("x", Text("kept for a moment")));
  g_now += 10s;
  // "t" had 10 s and 10.25 s have passed, so it is gone as well. The rest come most recently
  // stored first.
  EXPECT_EQ(dict->Keys(0), (std::vector<std::string>{"b", "n", "s"}));
  // An expired key is absent for add and incr too.
  dict->Store("y", Number(1), 1, EStoreMode::kEvict);
  g_now += 1s;
  // "y" had one second and it is over, so add succeeds. Its new ttl of 0 keeps it alive for the
  // count at the end.
  EXPECT_EQ(dict->Store("y", Number(2), 0, EStoreMode::kOnlyAbsent).m_status, EStoreStatus::kStored);
  dict->Store("z", Number(1), 1, EStoreMode::kEvict);
  g_now += 1s;
  EXPECT_EQ(dict->Incr("z", 1, std::nullopt).m_status, EStoreStatus::kNotFound);
  // These are "s", "n", "b" and the second "y". "z" expired and the failed incr did not bring it
  // back.
  EXPECT_EQ(dict->Size(), 4u);
}

// Entries of exact sizes: "k<i>" keyed, a string value filling the rest.
std::string Filler(std::string_view key, std::uint64_t bytes) {
  // An entry costs its key, its value and a fixed overhead. The size asked for must be at least
  // key plus overhead: the subtraction is unsigned and would wrap to a huge length below that.
  return std::string(bytes - key.size() - CSharedDict::kEntryOverhead, 'v');
}

struct SEvictCase {
  const char* m_label;
  std::uint64_t m_capacity;
  // Steps: "N" stores the next key (k0, k1, ...) as an entry of N bytes,
  // "kI=N" stores kI again at N bytes, "get kI" reads kI (a use).
  std::vector<std::string> m_steps;
  // One text per step, in step order: the number of entries evicted as "0", "1" and so on, or the
  // refusal, such as "too large".
  std::vector<std::string> m_results;  // per step: evictions or the refusal; "read" or "missing"
  std::vector<std::string> m_keys;     // what is left, most recently used first
};

void PrintTo(const SEvictCase& c, std::ostream* os) { *os << c.m_label; }

class SharedDictEviction : public testing::TestWithParam<SEvictCase> {};

TEST_P(SharedDictEviction, EvictsLeastRecentlyUsed) {
  const SEvictCase& c = GetParam();
  CSharedDict dict(c.m_capacity, &FakeNow);
  std::vector<std::string> results;
  // Advances just for steps that store a new key. After three plain steps and "k0=200", the next
  // plain step is therefore k3, not k4.
  int next = 0;
  for (const std::string& step : c.m_steps) {
    if (step.starts_with("get ")) {
      results.push_back(ShowGet(dict, step.substr(4)) == "missing" ? "missing" : "read");
      continue;
    }
    // "k0=700" splits into the key k0 and 700 bytes. A step without "=" is a size alone and gets
    // the next key.
    const std::size_t equals = step.find('=');
    const std::string key = equals == std::string::npos ? "k" + std::to_string(next++) : step.substr(0, equals);
    const std::string value = Filler(key, std::stoull(equals == std::string::npos ? step : step.substr(equals + 1)));
    const SStoreResult r = dict.Store(key, Text(value), 0, EStoreMode::kEvict);
    results.push_back(r.m_status == EStoreStatus::kStored ? std::to_string(r.m_evicted) : Show(r.m_status));
  }
  EXPECT_EQ(results, c.m_results);
  EXPECT_EQ(dict.Keys(0), c.m_keys);
  // Free() is unsigned, so if the entries ever took more than the capacity, a plain difference
  // would wrap to a huge number and fail here.
  EXPECT_LE(dict.Free(), c.m_capacity);
}

// Sizes are chosen around the limit of 900: an entry of 900 is accepted and one of 901 refused
// with nothing evicted. Growing k0 to 700 must push out both others, as 700 + 300 is still over.
// After shrinking k0 to 200 the total is 800; adding 400 makes 1200, and evicting the oldest, k1,
// brings it to exactly 900.
INSTANTIATE_TEST_SUITE_P(
    Table, SharedDictEviction,
    testing::Values(
        SEvictCase{"fits_exactly", 900, {"300", "300", "300"}, {"0", "0", "0"}, {"k2", "k1", "k0"}},
        SEvictCase{"one_over", 900, {"300", "300", "300", "300"}, {"0", "0", "0", "1"}, {"k3", "k2", "k1"}},
        SEvictCase{"large_evicts_several", 900, {"300", "300", "300", "800"}, {"0", "0", "0", "3"}, {"k3"}},
        SEvictCase{"too_large_changes_nothing", 900, {"300", "901"}, {"0", "too large"}, {"k0"}},
        SEvictCase{"whole_cap", 900, {"300", "900"}, {"0", "1"}, {"k1"}},
        SEvictCase{"a_read_is_a_use", 900, {"300", "300", "300", "get k0", "300"}, {"0", "0", "0", "read", "1"},
                   {"k3", "k0", "k2"}},
        SEvictCase{"growing_in_place_evicts_others", 900, {"300", "300", "300", "k0=700"}, {"0", "0", "0", "2"},
                   {"k0"}},
        SEvictCase{"shrinking_in_place_makes_room", 900, {"300", "300", "300", "k0=200", "400"},
                   {"0", "0", "0", "0", "1"}, {"k3", "k0", "k2"}},
        SEvictCase{"too_large_in_place_keeps_the_old", 900, {"300", "k0=1000", "get k0"}, {"0", "too large", "read"},
                   {"k0"}},
        SEvictCase{"evicted_is_gone", 600, {"300", "300", "300", "get k0"}, {"0", "0", "1", "missing"}, {"k2", "k1"}},
        SEvictCase{"under_the_overhead", 100, {"200"}, {"too large"}, {}}),
    [](const testing::TestParamInfo<SEvictCase>& info) { return std::string(info.param.m_label); });

TEST(SharedDictRefuse, SafeSetNeverEvicts) {
  g_now = Clock::time_point{} + 1h;
  CSharedDict dict(900, &FakeNow);
  for (const char* key : {"k0", "k1", "k2"}) dict.Store(key, Text(Filler(key, 300)), 0, EStoreMode::kEvict);
  // The entry would fit an empty dictionary but not the room left, which gives "no memory". The
  // next one exceeds the whole capacity, and that is "too large" whatever is stored.
  EXPECT_EQ(dict.Store("k3", Text(Filler("k3", 300)), 0, EStoreMode::kRefuse).m_status, EStoreStatus::kNoMemory);
  EXPECT_EQ(dict.Store("k3", Text(Filler("k3", 901)), 0, EStoreMode::kRefuse).m_status, EStoreStatus::kTooLarge);
  // In place, at the same size, it fits.
  EXPECT_EQ(dict.Store("k0", Text(Filler("k0", 300)), 0, EStoreMode::kRefuse).m_status, EStoreStatus::kStored);
  // The refused stores changed nothing, while storing k0 again in place counted as a use and moved
  // it to the front.
  EXPECT_EQ(dict.Keys(0), (std::vector<std::string>{"k0", "k2", "k1"}));
  // An expired entry is not a live one: its room is free without an eviction.
  dict.Store("k1", Text(Filler("k1", 300)), 1, EStoreMode::kEvict);
  g_now += 1s;
  EXPECT_EQ(dict.Store("k3", Text(Filler("k3", 300)), 0, EStoreMode::kRefuse).m_status, EStoreStatus::kStored);
  // k0, k2 and k3 at 300 bytes each fill the 900 exactly, so the incr below cannot add a key
  // without an eviction.
  EXPECT_EQ(dict.Free(), 0u);
  // incr making a key evicts like set.
  const SStoreResult made = dict.Incr("n", 1, 0);
  EXPECT_EQ(made.m_number, 1);
  EXPECT_EQ(made.m_evicted, 1u);
}

TEST(SharedDictCapacity, ShrinkingEvictsAndGrowingKeeps) {
  CSharedDict dict(900, &FakeNow);
  for (const char* key : {"k0", "k1", "k2"}) dict.Store(key, Text(Filler(key, 300)), 0, EStoreMode::kEvict);
  EXPECT_EQ(dict.SetCapacity(2000), 0u);
  // Three entries of 300 bytes are in use: 2000 - 900 = 1100.
  EXPECT_EQ(dict.Free(), 1100u);
  // Under 650 bytes just two of the three fit. The least recently used, k0, goes, and 650 - 600
  // leaves the 50 checked below.
  EXPECT_EQ(dict.SetCapacity(650), 1u);
  EXPECT_EQ(dict.Keys(0), (std::vector<std::string>{"k2", "k1"}));
  EXPECT_EQ(dict.Capacity(), 650u);
  EXPECT_EQ(dict.Free(), 50u);
  EXPECT_EQ(dict.SetCapacity(1), 2u);
  EXPECT_EQ(dict.Size(), 0u);
}

TEST(SharedDictKeys, LimitAndOrder) {
  CSharedDict dict(100000, &FakeNow);
  for (int i = 0; i < 5; ++i) dict.Store("k" + std::to_string(i), Number(i), 0, EStoreMode::kEvict);
  EXPECT_EQ(dict.Keys(2), (std::vector<std::string>{"k4", "k3"}));
  EXPECT_EQ(dict.Keys(9).size(), 5u);
  // A limit of 0 means no limit, not an empty list.
  EXPECT_EQ(dict.Keys(0).size(), 5u);
  // Keys with any bytes, NUL included, are distinct keys.
  dict.Store(std::string_view("a\0b", 3), Number(1), 0, EStoreMode::kEvict);
  // The length is given explicitly because a view made from the bare literal would end at the NUL,
  // and both keys would become "a".
  dict.Store(std::string_view("a\0c", 3), Number(2), 0, EStoreMode::kEvict);
  EXPECT_EQ(dict.Keys(1), (std::vector<std::string>{std::string("a\0c", 3)}));
  EXPECT_EQ(ShowGet(dict, std::string_view("a\0b", 3)), "number:1");
}

TEST(SharedDictRegistry, ReloadAddsResizesAndKeeps) {
  CSharedDictRegistry registry;
  registry.Declare({{"a", 1000}, {"b", 2000}});
  CSharedDict* a = registry.Find("a");
  CSharedDict* b = registry.Find("b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(registry.Find("A"), nullptr);  // names are exact
  a->Store("k0", Text(Filler("k0", 400)), 0, EStoreMode::kEvict);
  a->Store("k1", Text(Filler("k1", 400)), 0, EStoreMode::kEvict);
  b->Store("x", Number(1), 0, EStoreMode::kEvict);
  registry.Declare({{"a", 500}, {"c", 100}});
  // A reload resizes the dictionary in place. Its address has to stay the same, since pointers
  // obtained from Find earlier, like a here, are still in use.
  EXPECT_EQ(registry.Find("a"), a);
  EXPECT_EQ(a->Capacity(), 500u);
  // k0 and k1 take 800 bytes, so the cut to 500 evicts the older one.
  EXPECT_EQ(a->Keys(0), (std::vector<std::string>{"k1"}));
  EXPECT_EQ(registry.Find("b"), b);  // left out of the reload: kept, entries and all
  EXPECT_EQ(ShowGet(*b, "x"), "number:1");
  ASSERT_NE(registry.Find("c"), nullptr);
  EXPECT_EQ(registry.Find("c")->Capacity(), 100u);
  EXPECT_EQ(registry.Find("d"), nullptr);
}

// Under ThreadSanitizer in `make test-tsan`: one key counted by four threads
// while they also store, read and evict other keys of the same dictionary.
TEST(SharedDictConcurrent, FourThreadsCountExactly) {
  constexpr int kThreads = 4;
  constexpr int kIncrements = 100000;
  // Built without FakeNow, as the short lifetimes below need a clock that moves by itself.
  CSharedDict dict(64 * 1024);
  std::vector<std::thread> threads;
  // Each thread copies t, which the loop goes on changing, and shares dict by reference; the joins
  // below keep dict alive long enough.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&dict, t] {
      SSharedValue value;
      for (int i = 0; i < kIncrements; ++i) {
        // The init of 0 lets whichever thread comes first create the key. Were "count" ever
        // evicted, it would start again from 0 and the final sum would fall short.
        dict.Incr("count", 1, 0);
        if (i % 16 == 0) {
          // i is a multiple of 16 here, so a thread cycles through 4096 / 16 = 256 keys of its own
          // and overwrites them in later rounds.
          const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 4096);
          // Every other store lives for one millisecond, so expiry runs alongside the counting as
          // well.
          dict.Store(key, Text(key), i % 32 == 0 ? 0.001 : 0, EStoreMode::kEvict);
          // The result is ignored on purpose: another thread may have evicted the key, or it may
          // have expired already.
          dict.Get(key, value);
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  SSharedValue count;
  ASSERT_TRUE(dict.Get("count", count));
  // 4 * 100000 = 400000, a whole number that a double holds exactly, so one lost update would
  // show.
  EXPECT_EQ(count.m_number, double(kThreads) * kIncrements);
  EXPECT_LE(dict.Free(), dict.Capacity());
}

}  // namespace
