/*
 * Each function passes its own priority prefix to writeLine, which builds the whole line (prefix
 * only once usePriorityPrefixes set the shared flag) and writes it in one fwrite followed by a
 * flush.
 */
#include "platform/Console.h"

#include <atomic>
#include <cstdio>

namespace platform {
namespace {

// Atomic, because lines from other threads read it while it may be set.
std::atomic<bool> prefixed{false};

void writeLine(std::FILE* stream, const char* prefix, const std::string& text) {
    std::string line = (prefixed ? std::string(prefix) : std::string()) + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void printLine(const std::string& text) { writeLine(stdout, "<6>", text); }
void printErrorLine(const std::string& text) { writeLine(stderr, "<3>", text); }
void printWarningLine(const std::string& text) { writeLine(stderr, "<4>", text); }
void printInfoLine(const std::string& text) { writeLine(stderr, "<6>", text); }

void usePriorityPrefixes() { prefixed = true; }

}  // namespace platform
