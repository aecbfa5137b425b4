#include "stats/SeatFile.h"

#include <cerrno>

#include "platform/FileSystem.h"
#include "util/Json.h"
#include "util/SeatCounts.h"

namespace stats {

base::Result<std::optional<Seats>> readSeatFile(const std::string& path, bool required) {
    const base::Result<std::string> text = platform::readWholeFile(path, util::kMaxJsonFileBytes);
    if (!text.ok()) {
        if (text.status().systemError() == ENOENT && !required) return std::optional<Seats>();
        return base::Status::failure(path + ": " + text.status().text());
    }
    const auto counts = util::parseSeatCounts(text.value());
    if (!counts.ok()) return base::Status::failure(path + ": " + counts.status().text());
    return std::optional<Seats>(Seats(counts.value().begin(), counts.value().end()));
}

}  // namespace stats
