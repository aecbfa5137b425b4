/*
 * Reads the seat file's text through parseJson and sorts each member of "seats" into the counts or
 * the left-out list. It also words that list as one line for people.
 */
#include "util/SeatCounts.h"

#include <json/json.h>

#include <algorithm>

#include "util/Json.h"

namespace util {

namespace {

// How many of the left-out modules a line names; the rest are counted.
constexpr std::size_t kNamedAtMost = 3;

}  // namespace

base::Result<SeatFileContent> parseSeatCounts(std::string_view text) {
    Json::Value root;
    if (const base::Status parsed = parseJson(text, root); !parsed)
        return base::Status::failure("not JSON: " + parsed.message());
    // Only a wrong overall shape fails the whole file; a bad entry fails only itself.
    if (!root.isObject() || !root.isMember("seats") || !root["seats"].isObject())
        return base::Status::failure("no object \"seats\" at the top level");
    SeatFileContent content;
    const Json::Value& seats = root["seats"];
    // leftOut follows the order in which getMemberNames gives the names.
    for (const std::string& module : seats.getMemberNames()) {
        const Json::Value& count = seats[module];
        // An integer literal only: 3.0 or "3" are not seat counts.
        const bool integer = count.type() == Json::intValue || count.type() == Json::uintValue;
        // isInt64 rules out unsigned values above the int64 range. Zero and negatives are left out
        // too, so 0, -2 and 18446744073709551615 all land in leftOut.
        if (!integer || !count.isInt64() || count.asInt64() <= 0) {
            content.leftOut.push_back(module);
            continue;
        }
        content.counts[module] = count.asInt64();
    }
    return content;
}

std::string leftOutText(const std::vector<std::string>& modules) {
    if (modules.empty()) return {};
    const std::size_t named = std::min(modules.size(), kNamedAtMost);
    std::string text = "the seats of ";
    for (std::size_t i = 0; i < named; ++i) {
        // " and " comes before the last named module only when every module is named. Three
        // modules give "a", "b" and "c"; five give "a", "b", "c" and 2 more modules.
        if (i > 0) text += i + 1 == named && named == modules.size() ? " and " : ", ";
        appendJsonString(text, modules[i], JsonStyle::Plain);
    }
    if (named < modules.size()) text += " and " + std::to_string(modules.size() - named) + " more modules";
    return text + (modules.size() == 1 ? " are not a positive integer" : " are not positive integers");
}

}  // namespace util
