#include "stats/SeatFile.h"

#include <json/json.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/FileSystem.h"

namespace stats {
namespace {

SeatFileResult failure(const std::string& path, const std::string& problem) {
    SeatFileResult result;
    result.error = path + ": " + problem;
    return result;
}

}  // namespace

SeatFileResult readSeatFile(const std::string& path, bool required) {
    if (const int error = platform::readableFileError(path); error != 0) {
        if (error == ENOENT && !required) return {};
        return failure(path, platform::errorText(error));
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return failure(path, std::strerror(errno));

    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, file, &root, &errors)) {
        const auto lineEnd = errors.find('\n');
        const std::string first = errors.substr(0, lineEnd);
        return failure(path, "not JSON: " + (first.rfind("* ", 0) == 0 ? first.substr(2) : first));
    }
    if (!root.isObject() || !root.isMember("seats") || !root["seats"].isObject())
        return failure(path, "no object \"seats\" at the top level");
    SeatFileResult result;
    result.seats.emplace();
    const Json::Value& seats = root["seats"];
    for (const std::string& module : seats.getMemberNames()) {
        const Json::Value& count = seats[module];
        // An integer literal only: 3.0 or "3" are not seat counts.
        const bool integer = count.type() == Json::intValue || count.type() == Json::uintValue;
        if (!integer || !count.isInt64() || count.asInt64() <= 0)
            return failure(path, "the seats of \"" + module + "\" are not a positive integer");
        (*result.seats)[module] = count.asInt64();
    }
    return result;
}

}  // namespace stats
