// Text that came from a peer, a script or the configuration, made safe to
// stand in one line of standard output: every byte that could end the line,
// or start a forged one, is written as \xHH (upper-case hex).
#pragma once

#include <string>
#include <string_view>

// For reports: bytes below 0x20 (CR, LF, NUL, tab and the rest). UTF-8 and
// every other byte stay as they are, so that names read as written.
void AppendReportText(std::string& out, std::string_view text);
std::string ReportText(std::string_view text);

// For a quoted field of the access log, the way readers of the combined
// format expect it: also '"' and '\', which would end or bend the quotes,
// and every byte from 0x7F.
void AppendLogField(std::string& out, std::string_view text);
