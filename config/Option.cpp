#include "config/Option.h"

#include <json/json.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "util/Json.h"
#include "util/TextMode.h"

namespace {

// Starts the one line that says what was wrong with the file: "Options file <path>: <problem>".
constexpr const char* kProblemLine = "Options file ";

// "not valid JSON at line N" when the reader placed its first error ("Line N, Column M"), else "not valid
// JSON: " and what it found ("nested too deeply").
std::string syntaxProblem(const std::string& error) {
    static constexpr char kMarker[] = "Line ";
    if (error.rfind(kMarker, 0) != 0) return "not valid JSON: " + error;
    return "not valid JSON at line " + std::to_string(std::atol(error.c_str() + sizeof kMarker - 1));
}

// A value counts only as a 32-bit integer (a whole number written with a fraction or exponent is one, too):
// anything else counts as missing and gives the default, with its problem noted.
void readSetting(const Json::Value& root, const char* group, const char* key, std::int32_t fallback,
                 std::int32_t& setting, std::vector<std::string>& problems) {
    if (!root.isMember(group)) return;
    const Json::Value& section = root[group];
    if (!section.isObject()) {
        problems.push_back(std::string(group) + " is not an object");
        return;
    }
    if (!section.isMember(key)) {
        setting = fallback;
        return;
    }
    const Json::Value& value = section[key];
    if (value.isInt()) {
        setting = value.asInt();
        return;
    }
    setting = fallback;
    const bool whole = value.isNumeric() && std::trunc(value.asDouble()) == value.asDouble();
    problems.push_back(std::string(group) + "." + key + (whole ? " is out of range" : " is not an integer"));
}

}  // namespace

void Option::load(std::string path) {
    if (!platform::pathExists(path)) return;  // no file yet: the defaults, as before the first save
    if (const base::Status read = readFile(path); !read) platform::printErrorLine(read.text());
}

base::Status Option::readFile(const std::string& path) {
    const auto problem = [&](const std::string& what, int systemError = 0) {
        return base::Status::failure(kProblemLine + path + ": " + what, systemError);
    };
    const base::Result<std::string> content = platform::readWholeFile(path, util::kMaxJsonFileBytes);
    if (!content.ok()) {
        const int error = content.status().systemError();
        if (error == EISDIR) return problem("a folder, not a file");
        if (error != 0) return problem("cannot be read", error);
        return problem(content.status().message());  // not a regular file, or too large
    }
    if (content.value().empty()) return problem("empty");

    Json::Value root;
    if (const base::Status parsed = util::parseJson(content.value(), root); !parsed) {
        return problem(syntaxProblem(parsed.message()));
    }
    if (!root.isObject()) return problem("not a JSON object");

    std::vector<std::string> problems;
    readSetting(root, "info", "port", OptionInfo::kDefaultPort, info->port, problems);
    readSetting(root, "db", "retentionDays", OptionDB::kDefaultRetentionDays, db->retentionDays, problems);
    // A "db" that is no object was said once already.
    if (root.isMember("db") && root["db"].isObject())
        readSetting(root, "db", "historyDays", OptionDB::kDefaultHistoryDays, db->historyDays, problems);
    if (problems.empty()) return {};
    std::string joined;
    for (const std::string& each : problems) joined += (joined.empty() ? "" : ", ") + each;
    return problem(joined);
}

void Option::save(std::string path) {
    Json::Value root(Json::objectValue);
    root["info"]["port"] = info->port;
    root["db"]["retentionDays"] = db->retentionDays;
    if (db->historyDays != OptionDB::kDefaultHistoryDays) root["db"]["historyDays"] = db->historyDays;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "    ";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << util::toTextMode(Json::writeString(builder, root));
}
