/*
 * Reads the seat file's text, parses its seat counts and copies them into Seats. A read failure
 * passes through as it is, and a parse failure gets the path put in front.
 */
#include "stats/SeatFile.h"

#include "util/Json.h"
#include "util/SeatCounts.h"

namespace stats {

base::Result<SeatFileRead> readSeatFile(const std::string& path, bool required) {
    const base::Result<std::optional<std::string>> text = util::readJsonFileText(path, required);
    if (!text.ok()) return text.status();
    if (!text.value()) return SeatFileRead{};
    const auto content = util::parseSeatCounts(*text.value());
    if (!content.ok()) return base::Status::failure(path + ": " + content.status().text());
    SeatFileRead read;
    read.seats = Seats(content.value().counts.begin(), content.value().counts.end());
    // Left-out entries don't fail the read: the counts that parsed stay, and only the warning
    // names the left-out ones.
    if (!content.value().leftOut.empty())
        read.warning = path + ": " + util::leftOutText(content.value().leftOut) + "; the other modules' seats are used";
    return read;
}

}  // namespace stats
