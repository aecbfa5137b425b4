#include "status/SeatFile.h"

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
    std::string problem;
    if (!in) {
        problem = "cannot be read";
    } else if (auto parsed = util::parseSeatCounts(text.str()); parsed.ok()) {
        seats_ = std::make_shared<const Seats>(std::move(parsed.value()));
    } else {
        problem = parsed.status().text();
    }
    if (!seats_)
        platform::printErrorLine("Seat file " + path_ + ": " + problem + "; no seats are shown until it is fixed");
}

void SeatFile::reloadNow() {
    std::lock_guard lock(mutex_);
    const std::shared_ptr<const Seats> before = seats_;
    everChecked_ = true;
    lastCheck_ = Clock::now();
    reload(identity());
    const auto count = [](const std::shared_ptr<const Seats>& seats) { return seats ? seats->size() : 0; };
    const bool same = (before == nullptr && seats_ == nullptr) || (before && seats_ && *before == *seats_);
    platform::printInfoLine("Seat file " + path_ + " read again: " +
                            (same ? std::string("unchanged")
                                  : "seats now for " + std::to_string(count(seats_)) + " modules (were " +
                                        std::to_string(count(before)) + ")"));
}
