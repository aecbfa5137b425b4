#include "util/SeatCounts.h"

#include <json/json.h>

#include <sstream>

namespace util {

base::Result<SeatCounts> parseSeatCounts(std::string_view text) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value root;
    std::string errors;
    std::istringstream in{std::string(text)};
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        const auto lineEnd = errors.find('\n');
        const std::string first = errors.substr(0, lineEnd);
        return base::Status::failure("not JSON: " + (first.rfind("* ", 0) == 0 ? first.substr(2) : first));
    }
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
