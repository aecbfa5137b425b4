#pragma once

#include <string>

namespace platform {

// Write text and a line end to standard output or standard error in one call and flush, so that lines of
// different threads never mix.
void printLine(const std::string& text);
void printErrorLine(const std::string& text);
// Lines of a lesser weight, on standard error as well.
void printWarningLine(const std::string& text);
void printInfoLine(const std::string& text);

// From now on every line starts with the sd-daemon priority prefix of its weight ("<3>" for errors, "<4>"
// warnings, "<6>" information, standard output's lines too), so that the journal files each by priority.
// Set once by a daemon's start-up, before its threads run.
void usePriorityPrefixes();

}  // namespace platform
