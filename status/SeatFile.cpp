#include "status/SeatFile.h"

#include <json/json.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "platform/Console.h"
#include "platform/FileSystem.h"

SeatFile::SeatFile(std::string path) : path_(std::move(path)) {}

std::shared_ptr<const SeatFile::Seats> SeatFile::current() {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (!everChecked_ || now - lastCheck_ >= kCheckInterval) {
        everChecked_ = true;
        lastCheck_ = now;
        const Identity file = identity();
        if (!(file == read_)) reload(file);
    }
    return seats_;
}

SeatFile::Identity SeatFile::identity() const {
    const auto file = platform::fileInfo(path_);
    if (!file.ok()) return {};
    const platform::FileInfo& info = file.value();
    return {true, info.identity.device, info.identity.inode, info.size, info.modifiedNs};
}

void SeatFile::reload(const Identity& file) {
    read_ = file;
    seats_.reset();
    if (!file.exists) return;  // optional: no file, no seats, nothing to say
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in) {
        error = "cannot be read";
    } else {
        seats_ = parse(text.str(), error);
    }
    if (!seats_)
        platform::printErrorLine("Seat file " + path_ + ": " + error + "; no seats are shown until it is fixed");
}

std::shared_ptr<const SeatFile::Seats> SeatFile::parse(const std::string& text, std::string& error) {
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string parseErrors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &root, &parseErrors)) {
        error = "not valid JSON";
        return nullptr;
    }
    if (!root.isObject() || !root.isMember("seats") || !root["seats"].isObject()) {
        error = "no \"seats\" object";
        return nullptr;
    }
    auto seats = std::make_shared<Seats>();
    const Json::Value& all = root["seats"];
    for (auto it = all.begin(); it != all.end(); ++it) {
        const Json::Value& count = *it;
        const bool integer = count.type() == Json::intValue || count.type() == Json::uintValue;
        if (!integer || !count.isInt64() || count.asInt64() <= 0) {
            error = "the seats of module \"" + it.name() + "\" are not a positive integer";
            return nullptr;
        }
        (*seats)[it.name()] = count.asInt64();
    }
    return seats;
}
