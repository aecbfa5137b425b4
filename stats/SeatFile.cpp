#include "stats/SeatFile.h"

#include <cerrno>

#include "platform/FileSystem.h"
#include "util/Json.h"
#include "util/SeatCounts.h"

namespace stats {

base::Result<SeatFileRead> readSeatFile(const std::string& path, bool required) {
    const base::Result<std::string> text = platform::readWholeFile(path, util::kMaxJsonFileBytes);
    if (!text.ok()) {
        if (text.status().systemError() == ENOENT && !required) return SeatFileRead{};
        return base::Status::failure(path + ": " + text.status().text());
    }
    const auto content = util::parseSeatCounts(text.value());
    if (!content.ok()) return base::Status::failure(path + ": " + content.status().text());
    SeatFileRead read;
    read.seats = Seats(content.value().counts.begin(), content.value().counts.end());
    if (!content.value().leftOut.empty())
        read.warning = path + ": " + util::leftOutText(content.value().leftOut) + "; the other modules' seats are used";
    return read;
}

}  // namespace stats
