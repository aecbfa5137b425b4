#include "platform/WideText.h"

namespace platform {

std::size_t wideLength(const std::string& utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += (c >= 0xF0) ? 2 : 1;      // a four-byte sequence needs a surrogate pair
    }
    return units;
}

}  // namespace platform
