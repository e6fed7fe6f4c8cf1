#include "discovery/datagrams.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/version.hpp>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string MakeHelloText(std::string_view ip, std::uint32_t port) {
  std::string text;
  text.reserve(32);
  text.append("{\"ip\":\"").append(ip).append("\",\"port\":").append(std::to_string(port)).append("}");
  return text;
}

std::string FormatIPv4(std::uint32_t address) {
  char text[16];
  char* at = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned part = (address >> shift) & 0xFFu;
    if (part >= 100) *at++ = static_cast<char>('0' + part / 100);
    if (part >= 10) *at++ = static_cast<char>('0' + part / 10 % 10);
    *at++ = static_cast<char>('0' + part % 10);
    if (shift) *at++ = '.';
  }
  return std::string(text, at);
}

std::string_view ReplyText(const char* bytes, std::size_t size) {
  std::string_view all(bytes, size);
  return all.substr(0, all.find('\0'));
}

std::optional<std::uint32_t> ReadReplyPort(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  const std::size_t digitsStart = i;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (i == digitsStart) return std::nullopt;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i != text.size()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

namespace {

namespace pt = boost::property_tree;

constexpr const char* kMembers[] = {"deviceid", "ip", "devname", "qxversion", "port"};
enum Member { kDeviceId, kIp, kDevName, kQxVersion, kPort, kMemberCount };

// What PropertyTree's JSON reader reports, kept only as far as a reply needs
// it: the text of the first occurrence of each of the five members of the top
// object, as the reader's tree would hold it (a string's content, the literal
// of a number, true, false or null, and empty text for an object or an
// array). The reader builds a whole tree for this otherwise, and building and
// freeing it was most of the cost of a reply.
class CReplySink {
 public:
  using char_type = char;

  bool m_rootIsObject = false;
  bool m_found[kMemberCount] = {};
  std::string m_values[kMemberCount];

  void on_null() { Scalar("null"); }
  void on_boolean(bool b) { Scalar(b ? "true" : "false"); }
  template <class Range>
  void on_number(Range units) {
    BeginValue();
    if (m_target) m_target->assign(units.begin(), units.end());
    m_target = nullptr;
  }
  void on_begin_number() { BeginValue(); }
  void on_digit(char c) {
    if (m_target) *m_target += c;
  }
  void on_end_number() { m_target = nullptr; }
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
  int m_depth = 0;  // containers open; the top one is 1
  bool m_expectKey = false;
  bool m_inKey = false;
  std::string m_key;
  std::string* m_target = nullptr;

  // The member a value of the top object belongs to, if it is one of ours and
  // the first of its name; the value's text starts out empty.
  std::string* Claim() {
    for (int m = 0; m < kMemberCount; ++m) {
      if (m_key != kMembers[m]) continue;
      if (m_found[m]) return nullptr;
      m_found[m] = true;
      return &m_values[m];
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

// PropertyTree's JSON reader, fed straight from the bytes (read_json itself
// wants a stream, which cost more per datagram than the parse). Its entry
// sits in PropertyTree's detail namespace, checked against Boost 1.74, the
// version the build requires.
static_assert(BOOST_VERSION / 100 == 1074, "check the JSON reader's entry for this Boost version");

bool ReadJson(std::string_view text, CReplySink& sink) {
  pt::json_parser::detail::encoding<char> encoding;
  try {
    pt::json_parser::detail::read_json_internal(text.data(), text.data() + text.size(), encoding, sink,
                                                std::string());
  } catch (const pt::json_parser_error&) {
    return false;
  }
  return true;
}

}  // namespace

std::optional<DeviceInfo> ReadReply(std::string_view text) {
  CReplySink sink;
  if (!ReadJson(text, sink) || !sink.m_rootIsObject) return std::nullopt;
  for (bool found : sink.m_found)
    if (!found) return std::nullopt;
  const std::optional<std::uint32_t> portValue = ReadReplyPort(sink.m_values[kPort]);
  if (!portValue) return std::nullopt;
  DeviceInfo info;
  info.ip = std::move(sink.m_values[kIp]);
  info.deviceid = std::move(sink.m_values[kDeviceId]);
  info.devname = std::move(sink.m_values[kDevName]);
  info.qxversion = std::move(sink.m_values[kQxVersion]);
  info.port = *portValue;
  return info;
}
