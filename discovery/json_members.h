// Reads the top-level members of a small JSON object the way Boost
// PropertyTree's JSON reader does, with a bound on nesting.
#pragma once

#include <span>
#include <string>
#include <string_view>

// Containers open at once, the top object included, beyond which a text is
// refused before it is parsed: the reader recurses once per level, and a
// datagram of 65,507 brackets would take most of a thread's stack. The
// datagrams read this way are flat objects.
inline constexpr int kMaxJsonDepth = 32;

// True when no point of the text lies inside more than `limit` arrays and
// objects, counted outside strings.
bool NestingWithin(std::string_view text, int limit);

// For a text that PropertyTree reads as an object nested at most
// kMaxJsonDepth deep, sets values[i] to the text the reader's tree holds for
// the first member named names[i] (a string's content with escapes resolved,
// a number's literal, true, false or null, empty for an object or an array)
// and returns true when every name is present. False otherwise.
bool ReadTopMembers(std::string_view text, std::span<const std::string_view> names, std::string* values);

// The same through PropertyTree's public read_json, which builds the whole
// tree first, and without the bound on nesting: what ReadTopMembers reads
// where the faster reader is not built, and the oracle it is held against.
bool ReadTopMembersThroughTree(std::string_view text, std::span<const std::string_view> names, std::string* values);
