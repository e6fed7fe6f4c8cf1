// One shared dictionary: string keys to strings, numbers or booleans, under a
// byte cap, each entry with an optional time to live. Every thread of the
// process may use it at once; each operation holds its one mutex from start
// to end and nothing else. No Lua here: values come in as views and go out
// as copies, so no object of a script's state crosses into another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum class ESharedType : std::uint8_t { kString, kNumber, kBoolean };

// A value on its way in: the text is viewed, never kept.
struct SSharedValueView {
  ESharedType m_type = ESharedType::kNumber;
  double m_number = 0;  // a boolean is 0 or 1
  std::string_view m_text;
};

// A value on its way out: copied under the lock, read after it.
struct SSharedValue {
  ESharedType m_type = ESharedType::kNumber;
  double m_number = 0;
  std::string m_text;
};

enum class EStoreMode : std::uint8_t {
  kEvict,       // set: make room by evicting the least recently used
  kRefuse,      // safe_set: never evict; refuse when it does not fit
  kOnlyAbsent,  // add: store only where no live entry is; evicts like set
};

enum class EStoreStatus : std::uint8_t {
  kStored,
  kTooLarge,   // the entry alone is over the cap: nothing changed
  kNoMemory,   // kRefuse, and it fits only by evicting: nothing changed
  kExists,     // kOnlyAbsent, and a live entry has the key: nothing changed
  kNotFound,   // incr without init of a key that is not there
  kNotNumber,  // incr of a key whose value is a string or a boolean
};

struct SStoreResult {
  EStoreStatus m_status = EStoreStatus::kStored;
  std::size_t m_evicted = 0;  // other live entries evicted to make room
  double m_number = 0;        // incr: the new value
};

class CSharedDict {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  // What an entry costs beyond its key and value bytes: about what the
  // bookkeeping of one entry takes (its list node, index node, expiry node).
  static constexpr std::uint64_t kEntryOverhead = 192;
  // What a number's or a boolean's value counts.
  static constexpr std::uint64_t kNumberBytes = 8;
  static constexpr std::uint64_t kBooleanBytes = 1;
  // The longest time to live, in seconds (about 31 years); longer ones are cut to it.
  static constexpr double kMaxTtlSeconds = 1e9;

  // now is read under the lock, so the order of operations is the order of
  // their times; tests give a clock of their own.
  explicit CSharedDict(std::uint64_t capacity, Now now = &Clock::now);
  CSharedDict(const CSharedDict&) = delete;
  CSharedDict& operator=(const CSharedDict&) = delete;

  static std::uint64_t EntryBytes(std::string_view key, const SSharedValueView& value);

  // Every operation first reclaims what has expired: an expired entry is
  // never seen and never counts toward the cap.
  // A read counts as a use for the eviction order.
  bool Get(std::string_view key, SSharedValue& out);
  // ttl in seconds; 0 or less: never expires. A store replaces the key's
  // value and its time to live.
  SStoreResult Store(std::string_view key, const SSharedValueView& value, double ttlSeconds, EStoreMode mode);
  // Adds step to a number, keeping its time to live; a missing key is made
  // init + step, without a time to live, when init is given.
  SStoreResult Incr(std::string_view key, double step, std::optional<double> init);
  bool Delete(std::string_view key);
  // Seconds left, 0 for an entry that never expires; nullopt when missing.
  std::optional<double> Ttl(std::string_view key);
  // At most limit keys (0: all), most recently used first.
  std::vector<std::string> Keys(std::size_t limit);

  std::uint64_t Capacity();
  std::uint64_t Free();
  std::size_t Size();
  // A new cap; shrinking evicts the least recently used until the rest fits.
  // Returns how many were evicted.
  std::size_t SetCapacity(std::uint64_t capacity);

 private:
  struct SEntry;
  using Order = std::list<SEntry>;  // most recently used first
  using Index = std::unordered_map<std::string_view, Order::iterator>;  // keys view the entries' own
  using Expiry = std::multimap<Clock::time_point, SEntry*>;
  struct SEntry {
    std::string m_key;
    SSharedValue m_value;
    std::uint64_t m_bytes = 0;
    Clock::duration m_ttl{};  // zero: never expires
    bool m_expires = false;
    Expiry::iterator m_expiry;  // when m_expires
  };

  // Under the lock. Removed entries go to dropped, freed after the unlock.
  void Reclaim(Clock::time_point now, Order& dropped);
  void Remove(Order::iterator at, Order& dropped);
  // Evicts from the back while over the cap, never keep.
  std::size_t EvictFor(Order::const_iterator keep, Order& dropped);
  void Insert(Order& fresh, Clock::time_point now);
  void Replace(SEntry& known, SEntry& fresh, Clock::time_point now);
  Order::iterator Find(std::string_view key);
  void Touch(Order::iterator at) { m_order.splice(m_order.begin(), m_order, at); }
  void SetExpiry(SEntry& entry, Clock::time_point now);

  std::mutex m_mutex;
  const Now m_now;
  std::uint64_t m_capacity;
  std::uint64_t m_used = 0;
  Order m_order;
  Index m_index;
  Expiry m_expiry;
};
