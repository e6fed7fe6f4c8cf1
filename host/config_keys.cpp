#include "host/config_keys.h"

#include <cstring>

#include <cJSON.h>

namespace {

// A second walk over text the parser has accepted, beside its tree: only
// where things are is looked for, not whether they are valid.
struct SWalk {
  const char* p;
  const char* end;
  const cJSON* object;
  std::vector<std::string>* keys;
};

// The parser's whitespace: every byte up to the blank.
void SkipSpace(SWalk& w) {
  while (w.p < w.end && static_cast<unsigned char>(*w.p) <= ' ') ++w.p;
}

// Four hex digits as the parser reads them; any other byte makes 0.
unsigned Hex4(const char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v += unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      v += unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v += unsigned(c - 'A' + 10);
    else
      return 0;
  }
  return v;
}

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// A \u escape at p (the backslash); returns the bytes it takes.
std::size_t TakeUnicode(const char* p, const char* end, std::string* out) {
  if (end - p < 6) return std::size_t(end - p);
  unsigned cp = Hex4(p + 2);
  std::size_t used = 6;
  if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
    cp = 0x10000 + (((cp & 0x3FF) << 10) | (Hex4(p + 8) & 0x3FF));
    used = 12;
  }
  if (out) AppendUtf8(*out, cp);
  return used;
}

// The string at w.p (its opening quote), decoded into out when out is given.
bool TakeString(SWalk& w, std::string* out) {
  if (w.p >= w.end || *w.p != '"') return false;
  for (++w.p; w.p < w.end && *w.p != '"';) {
    if (*w.p != '\\') {
      if (out) out->push_back(*w.p);
      ++w.p;
      continue;
    }
    if (w.end - w.p < 2) return false;
    const char c = w.p[1];
    if (c == 'u') {
      w.p += TakeUnicode(w.p, w.end, out);
      continue;
    }
    if (out) {
      const char* from = std::strchr("b\bf\fn\nr\rt\t", c);
      out->push_back(from && c != '\0' ? from[1] : c);
    }
    w.p += 2;
  }
  if (w.p >= w.end) return false;
  ++w.p;
  return true;
}

// One value at w.p with node, the parser's node for it; false once the
// object's keys are taken, or when the text does not go as expected.
bool Walk(SWalk& w, const cJSON* node) {
  SkipSpace(w);
  if (w.p >= w.end) return false;
  const char open = *w.p;
  if (open == '"') return TakeString(w, nullptr);
  if (open != '{' && open != '[') {
    while (w.p < w.end && !std::strchr(",]}", *w.p) && static_cast<unsigned char>(*w.p) > ' ') ++w.p;
    return true;
  }
  const char close = open == '{' ? '}' : ']';
  const bool wanted = node && node == w.object;
  ++w.p;
  SkipSpace(w);
  if (w.p < w.end && *w.p == close) {
    ++w.p;
    return !wanted;
  }
  for (const cJSON* child = node ? node->child : nullptr;; child = child ? child->next : nullptr) {
    if (open == '{') {
      SkipSpace(w);
      std::string key;
      if (!TakeString(w, wanted ? &key : nullptr)) return false;
      // A key the parser read otherwise is the parser's, as it read it.
      if (wanted) {
        const bool same = !child || !child->string || std::strcmp(key.c_str(), child->string) == 0;
        w.keys->push_back(same ? key : std::string(child->string));
      }
      SkipSpace(w);
      if (w.p >= w.end || *w.p != ':') return false;
      ++w.p;
    }
    if (!Walk(w, child)) return false;
    SkipSpace(w);
    if (w.p < w.end && *w.p == ',') {
      ++w.p;
      continue;
    }
    if (w.p >= w.end || *w.p != close) return false;
    ++w.p;
    return !wanted;
  }
}

}  // namespace

std::vector<std::string> WholeMemberKeys(const char* text, const cJSON* root, const cJSON* object) {
  std::vector<std::string> keys;
  SWalk w{text, text + std::strlen(text), object, &keys};
  if (w.end - w.p >= 3 && std::memcmp(w.p, "\xEF\xBB\xBF", 3) == 0) w.p += 3;  // the parser skips a BOM too
  Walk(w, root);
  std::size_t i = 0;
  for (const cJSON* child = object->child; child; child = child->next, ++i)
    if (i >= keys.size()) keys.emplace_back(child->string ? child->string : "");
  keys.resize(i);
  return keys;
}
