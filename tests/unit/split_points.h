// Where a table test cuts an input: in two, or into the pieces in which a
// connection receives it. A short input is cut at every byte. A long one is
// long because a run of one byte repeats to reach a limit, and a cut inside
// such a run meets the scanner in the same state wherever it falls: it is cut
// near either end, near every byte that differs from the one before it (so at
// every byte outside the runs, and at the runs' ends), near each given limit
// counted from the start of every line, and only now and then inside the runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

inline std::vector<std::size_t> SplitPoints(std::string_view input, std::initializer_list<std::size_t> lineLimits) {
  constexpr std::size_t kShort = 1024;  // at most this long: every byte
  constexpr std::size_t kNear = 32;     // cuts on each side of an edge or limit
  constexpr std::size_t kStride = 251;  // inside a run; prime, so no alignment repeats
  const std::size_t n = input.size();
  std::vector<bool> cut(n + 1, n <= kShort);
  const auto near = [&](std::size_t at) {
    if (at > n + kNear) return;
    for (std::size_t k = at > kNear ? at - kNear : 0; k <= std::min(n, at + kNear); ++k) cut[k] = true;
  };
  near(0);
  near(n);
  for (std::size_t i = 1; i < n; ++i)
    if (input[i] != input[i - 1]) near(i);
  for (std::size_t start = 0; start <= n; ++start) {
    if (start > 0 && input[start - 1] != '\n') continue;
    for (std::size_t limit : lineLimits) near(start + limit);
  }
  for (std::size_t k = 0; k <= n; k += kStride) cut[k] = true;
  std::vector<std::size_t> points;
  for (std::size_t k = 0; k <= n; ++k)
    if (cut[k]) points.push_back(k);
  return points;
}
