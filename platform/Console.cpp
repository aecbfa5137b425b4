#include "platform/Console.h"

#include <cstdio>

namespace platform {
namespace {

void writeLine(std::FILE* stream, const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void printLine(const std::string& text) { writeLine(stdout, text); }
void printErrorLine(const std::string& text) { writeLine(stderr, text); }

}  // namespace platform
