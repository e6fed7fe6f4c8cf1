// A set of byte values as 256 flags: one load a byte, for the scans that
// run over every request's bytes.
#pragma once

struct SByteSet {
  bool is[256];
};

// The byte values for which in(c) holds.
template <typename FIn>
constexpr SByteSet ByteSetOf(FIn in) {
  SByteSet set{};
  for (int c = 0; c < 256; ++c) set.is[c] = in(static_cast<unsigned char>(c));
  return set;
}
