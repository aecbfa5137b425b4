/*
 * Each line feed gains a carriage return before it, so "\r\n" becomes "\r\r\n".
 */
#include "util/TextMode.h"

namespace util {

std::string toTextMode(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace util
