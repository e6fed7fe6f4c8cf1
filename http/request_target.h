// What the script sees of a request target: the decoded, tidied path and the
// raw query string.
#pragma once

#include <string>
#include <string_view>

struct STarget {
  // Into the target when the path needs no decoding or tidying (nearly
  // always), else into `decoded`; good while the target's bytes are.
  std::string_view uri;
  std::string_view query;  // into the target; meaningful only when hasQuery
  bool hasQuery = false;
  std::string decoded;     // keeps its capacity from one request to the next

  STarget() = default;
  // The uri may point into this record's own `decoded`: a copy would keep
  // pointing into the original.
  STarget(const STarget&) = delete;
  STarget& operator=(const STarget&) = delete;
};

// Splits at the first "?", decodes %XX in the path ("+" stays) and then drops,
// after every "/" or "\", the run of "/", "\" and ".." that follows it.
// An empty path is "/".
void SplitTarget(std::string_view target, STarget* out);
