#include "config/Option.h"

#include <json/json.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/InstallFolder.h"
#include "util/TextMode.h"

namespace {

// Starts the one line that says what was wrong with the file: "Options file <path>: <problem>".
constexpr const char* kProblemLine = "Options file ";

// "not valid JSON at line N", N taken from the reader's first error, which begins "* Line N, Column M".
std::string syntaxProblem(const std::string& errors) {
    static constexpr char kMarker[] = "Line ";
    const std::size_t at = errors.find(kMarker);
    if (at == std::string::npos) return "not valid JSON";
    return "not valid JSON at line " + std::to_string(std::atol(errors.c_str() + at + sizeof kMarker - 1));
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

std::string Option::defaultPath() { return platform::installationPath("License/lmoption.txt"); }

void Option::load(std::string path) {
    if (!platform::pathExists(path)) return;  // no file yet: the defaults, as before the first save
    if (const base::Status read = readFile(path); !read) platform::printErrorLine(read.text());
}

base::Status Option::readFile(const std::string& path) {
    const auto problem = [&](const std::string& what, int systemError = 0) {
        return base::Status::failure(kProblemLine + path + ": " + what, systemError);
    };
    if (platform::isFolder(path)) return problem("a folder, not a file");
    std::ifstream file(path, std::ios::binary);
    if (!file) return problem("cannot be read", errno);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return problem("cannot be read", errno);
    if (content.empty()) return problem("empty");

    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // The reader throws rather than returning false when nesting exceeds its stack limit.
    try {
        if (!reader->parse(content.data(), content.data() + content.size(), &root, &errors)) {
            return problem(syntaxProblem(errors));
        }
    } catch (const Json::Exception&) {
        return problem("not valid JSON: nested too deeply");
    }
    if (!root.isObject()) return problem("not a JSON object");

    std::vector<std::string> problems;
    readSetting(root, "info", "port", OptionInfo::kDefaultPort, info->port, problems);
    readSetting(root, "db", "retentionDays", OptionDB::kDefaultRetentionDays, db->retentionDays, problems);
    if (problems.empty()) return {};
    std::string joined;
    for (const std::string& each : problems) joined += (joined.empty() ? "" : ", ") + each;
    return problem(joined);
}

void Option::save(std::string path) {
    Json::Value root(Json::objectValue);
    root["info"]["port"] = info->port;
    root["db"]["retentionDays"] = db->retentionDays;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "    ";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << util::toTextMode(Json::writeString(builder, root));
}
