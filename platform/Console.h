#pragma once

#include <string>

namespace platform {

// Write text and a line end to standard output or standard error in one call and flush, so that lines of
// different threads never mix.
void printLine(const std::string& text);
void printErrorLine(const std::string& text);

}  // namespace platform
