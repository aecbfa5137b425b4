#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "store/UsageWrite.h"

// The file that keeps acknowledged writes the database could not take when the program ended, beside the
// database, so that the next start writes them first. Plain text, one write per line, oldest first:
//   TIME <tab> insert|confirm|end|close|expire <tab> CLIENT <tab> PID <tab> MODULE
// Names are escaped so that one write is always one line: "\\", "\t", "\n", "\r" and "\xHH" for other
// control bytes. Lines starting with '#' are comments.
namespace pendingfile {

// The file's whole text for writes.
std::string format(const std::deque<UsageWrite>& writes);

// The writes of text, in order. Lines that cannot be read are skipped and counted in unreadable.
std::deque<UsageWrite> parse(const std::string& text, std::size_t& unreadable);

}  // namespace pendingfile
