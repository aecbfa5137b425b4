#include "util/SeatCounts.h"

#include <json/json.h>

#include "util/Json.h"

namespace util {

base::Result<SeatCounts> parseSeatCounts(std::string_view text) {
    Json::Value root;
    if (const base::Status parsed = parseJson(text, root); !parsed)
        return base::Status::failure("not JSON: " + parsed.message());
    if (!root.isObject() || !root.isMember("seats") || !root["seats"].isObject())
        return base::Status::failure("no object \"seats\" at the top level");
    SeatCounts counts;
    const Json::Value& seats = root["seats"];
    for (const std::string& module : seats.getMemberNames()) {
        const Json::Value& count = seats[module];
        // An integer literal only: 3.0 or "3" are not seat counts.
        const bool integer = count.type() == Json::intValue || count.type() == Json::uintValue;
        if (!integer || !count.isInt64() || count.asInt64() <= 0)
            return base::Status::failure("the seats of \"" + module + "\" are not a positive integer");
        counts[module] = count.asInt64();
    }
    return counts;
}

}  // namespace util
