#pragma once

#include <string>
#include <string_view>

// A request text as the logs show it, so that one request is always exactly one line and no request can
// pass for a log line of its own: CR as \r, LF as \n, every other byte below 0x20 and 0x7F as \xHH (two
// upper-case hex digits), a backslash as \\. Every other byte, non-ASCII ones included, stays as it is.
std::string escapeRequestText(std::string_view text);
