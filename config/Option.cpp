#include "config/Option.h"

#include <json/json.h>

#include <fstream>

#include "platform/FileSystem.h"
#include "platform/InstallFolder.h"
#include "platform/TextMode.h"

namespace {

constexpr std::int32_t kDefaultPort = 7529;
constexpr std::int32_t kDefaultRetentionDays = 100;

// Json::Value's integer conversion: in-range integers, truncated fractions, booleans and null convert;
// strings, arrays, objects and out-of-range numbers do not.
void readSetting(const Json::Value& root, const char* group, const char* key, std::int32_t fallback,
                 std::int32_t& setting) {
    if (!root.isObject() || !root.isMember(group)) return;
    const Json::Value& section = root[group];
    if (!section.isObject()) return;
    if (!section.isMember(key)) {
        setting = fallback;
        return;
    }
    const Json::Value& value = section[key];
    if (value.isConvertibleTo(Json::intValue)) setting = value.asInt();
}

}  // namespace

std::string Option::defaultPath() { return platform::installationPath("License/lmoption.txt"); }

void Option::load(std::string path) {
    if (!platform::pathExists(path) || platform::isFolder(path)) return;
    std::ifstream file(path, std::ios::binary);
    if (!file) return;
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    // The reader throws rather than returning false when nesting exceeds its stack limit.
    try {
        if (!Json::parseFromStream(builder, file, &root, &errors)) return;
    } catch (const Json::Exception&) {
        return;
    }
    readSetting(root, "info", "port", kDefaultPort, info->port);
    readSetting(root, "db", "retentionDays", kDefaultRetentionDays, db->retentionDays);
}

void Option::save(std::string path) {
    Json::Value root(Json::objectValue);
    root["info"]["port"] = info->port;
    root["db"]["retentionDays"] = db->retentionDays;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "    ";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << platform::toTextMode(Json::writeString(builder, root));
}
