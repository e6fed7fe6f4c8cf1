// What the script sees of a request target: the decoded, tidied path and the
// raw query string.
#pragma once

#include <string>
#include <string_view>

struct STarget {
  std::string uri;
  std::string_view query;  // into the target; meaningful only when hasQuery
  bool hasQuery = false;
};

// Splits at the first "?", decodes %XX in the path ("+" stays) and then drops,
// after every "/" or "\", the run of "/", "\" and ".." that follows it.
// An empty path is "/".
void SplitTarget(std::string_view target, STarget* out);
