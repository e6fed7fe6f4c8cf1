/*
 * Appends text to a string with chosen bytes written as \xHH; both public escapers share one loop
 * and differ only in the test they pass to it.
 */
#include "http/log_text.h"

namespace {

void AppendHex(std::string& out, unsigned char c) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  // No NUL ends this array, so the append passes its length; 0x0A gives \x0A.
  const char escaped[4] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 15]};
  out.append(escaped, sizeof escaped);
}

// Runs of plain bytes are appended whole: most text has nothing to escape.
template <typename NeedsEscape>
void AppendEscaped(std::string& out, std::string_view text, NeedsEscape needsEscape) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needsEscape(c)) continue;
    // For "ab", LF, "cd" this appends "ab" at i = 2, and the append after the loop adds "cd".
    out.append(text, plain, i - plain);
    AppendHex(out, c);
    plain = i + 1;
  }
  out.append(text, plain, text.size() - plain);
}

}  // namespace

void AppendReportText(std::string& out, std::string_view text) {
  AppendEscaped(out, text, [](unsigned char c) { return c < 0x20; });
}

std::string ReportText(std::string_view text) {
  std::string out;
  AppendReportText(out, text);
  return out;
}

void AppendLogField(std::string& out, std::string_view text) {
  AppendEscaped(out, text, [](unsigned char c) { return c < 0x20 || c >= 0x7F || c == '"' || c == '\\'; });
}
