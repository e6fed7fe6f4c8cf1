#include "discovery/json_members.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/version.hpp>
#include <sstream>
#include <vector>

namespace pt = boost::property_tree;

bool NestingWithin(std::string_view text, int limit) {
  // The reader stops at its first error, and up to there it sees strings
  // where this loop does, so it never opens more containers than counted here.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool ReadTopMembersThroughTree(std::string_view text, std::span<const std::string_view> names, std::string* values) {
  pt::ptree tree;
  try {
    std::istringstream stream{std::string(text)};
    pt::read_json(stream, tree);
  } catch (const pt::json_parser_error&) {
    return false;
  }
  // An array's members have empty keys and a scalar has none, so only an
  // object can hold the names (none of which is empty).
  std::vector<bool> found(names.size(), false);
  std::size_t missing = names.size();
  for (const auto& [key, child] : tree) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (found[i] || key != names[i]) continue;
      found[i] = true;
      values[i] = child.data();
      --missing;
      break;
    }
  }
  return missing == 0;
}

// PropertyTree's reader driven by our own callbacks, straight from the bytes,
// costs a fraction of read_json (which wants a stream and builds a whole tree
// to be freed again). Its entry lies in PropertyTree's detail namespace and
// has been checked against Boost 1.74 only; any other version, or a build
// with QXHOST_JSON_PUBLIC_READER, reads through read_json. Both give the same
// values (the unit tests and the fuzz target hold them side by side, with
// ReadTopMembersThroughTree as the oracle).
#if BOOST_VERSION / 100 == 1074 && !defined(QXHOST_JSON_PUBLIC_READER)
#define QX_JSON_EVENT_READER 1
#endif

#if QX_JSON_EVENT_READER

namespace {

// What the reader reports, kept only as far as the named members need it.
class CMemberSink {
 public:
  using char_type = char;

  CMemberSink(std::span<const std::string_view> names, std::string* values)
      : m_found(names.size(), false), m_names(names), m_values(values) {}

  bool m_rootIsObject = false;
  std::vector<bool> m_found;

  void on_null() { Scalar("null"); }
  void on_boolean(bool b) { Scalar(b ? "true" : "false"); }
  template <class Range>
  void on_number(Range units) {
    BeginValue();
    if (m_target) m_target->assign(units.begin(), units.end());
    m_target = nullptr;
  }
  void on_begin_string() {
    if (m_depth == 1 && m_expectKey) {
      m_key.clear();
      m_target = &m_key;
      m_inKey = true;
    } else {
      BeginValue();
    }
  }
  template <class Range>
  void on_code_units(Range units) {
    if (m_target) m_target->append(units.begin(), units.end());
  }
  void on_code_unit(char c) {
    if (m_target) *m_target += c;
  }
  void on_end_string() {
    m_target = nullptr;
    if (m_inKey) {
      m_inKey = false;
      m_expectKey = false;
    }
  }
  void on_begin_array() { BeginContainer(false); }
  void on_end_array() { --m_depth; }
  void on_begin_object() { BeginContainer(true); }
  void on_end_object() { --m_depth; }

 private:
  std::span<const std::string_view> m_names;
  std::string* m_values;
  int m_depth = 0;  // containers open; the top one is 1
  bool m_expectKey = false;
  bool m_inKey = false;
  std::string m_key;
  std::string* m_target = nullptr;

  // The value a member of the top object fills, if it is named and the first
  // of its name; its text starts out empty.
  std::string* Claim() {
    for (std::size_t i = 0; i < m_names.size(); ++i) {
      if (m_key != m_names[i]) continue;
      if (m_found[i]) return nullptr;
      m_found[i] = true;
      m_values[i].clear();
      return &m_values[i];
    }
    return nullptr;
  }

  void BeginValue() {
    m_target = nullptr;
    if (m_depth != 1 || !m_rootIsObject) return;
    m_target = Claim();
    m_expectKey = true;
  }

  void Scalar(const char* literal) {
    BeginValue();
    if (m_target) *m_target = literal;
    m_target = nullptr;
  }

  void BeginContainer(bool object) {
    if (m_depth == 0) {
      m_rootIsObject = object;
      m_expectKey = object;
    } else if (m_depth == 1 && m_rootIsObject) {
      Claim();  // an object or array member reads as empty text
      m_expectKey = true;
    }
    ++m_depth;
  }
};

}  // namespace

bool ReadTopMembers(std::string_view text, std::span<const std::string_view> names, std::string* values) {
  if (!NestingWithin(text, kMaxJsonDepth)) return false;
  CMemberSink sink(names, values);
  pt::json_parser::detail::encoding<char> encoding;
  try {
    pt::json_parser::detail::read_json_internal(text.data(), text.data() + text.size(), encoding, sink,
                                                std::string());
  } catch (const pt::json_parser_error&) {
    return false;
  }
  if (!sink.m_rootIsObject) return false;
  for (bool found : sink.m_found)
    if (!found) return false;
  return true;
}

#else

bool ReadTopMembers(std::string_view text, std::span<const std::string_view> names, std::string* values) {
  return NestingWithin(text, kMaxJsonDepth) && ReadTopMembersThroughTree(text, names, values);
}

#endif
