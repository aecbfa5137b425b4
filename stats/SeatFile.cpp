#include "stats/SeatFile.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/FileSystem.h"
#include "util/SeatCounts.h"

namespace stats {

base::Result<std::optional<Seats>> readSeatFile(const std::string& path, bool required) {
    if (base::Status readable = platform::readableFile(path); !readable) {
        if (readable.systemError() == ENOENT && !required) return std::optional<Seats>();
        return readable;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return base::Status::failure(path, errno);
    std::stringstream text;
    text << file.rdbuf();

    const auto counts = util::parseSeatCounts(text.str());
    if (!counts.ok()) return base::Status::failure(path + ": " + counts.status().text());
    return std::optional<Seats>(Seats(counts.value().begin(), counts.value().end()));
}

}  // namespace stats
