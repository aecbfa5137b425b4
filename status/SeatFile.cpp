/*
 * Keeps the parsed seat counts behind a shared pointer under mutex_. current() stats the file at
 * most once per kCheckInterval and reloads only when its FileStamp changed. reload() replaces
 * seats_ only on a successful parse and reports problems on standard error. reloadNow() forces a
 * reload and reports the result. Callers keep the snapshot they were given even after it is
 * replaced.
 */
#include "status/SeatFile.h"

#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "util/Json.h"

SeatFile::SeatFile(std::string path) : path_(std::move(path)) {}

std::shared_ptr<const SeatFile::Seats> SeatFile::current() {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    // The first call always checks. After that, the file is checked at most once per interval.
    if (!everChecked_ || now - lastCheck_ >= kCheckInterval) {
        everChecked_ = true;
        lastCheck_ = now;
        const platform::FileStamp file = platform::fileStamp(path_);
        if (!(file == read_)) reload(file);
    }
    return seats_;
}

void SeatFile::reload(const platform::FileStamp& file) {
    // The stamp is recorded even when parsing then fails, so a broken file is reported once, not
    // on every check, until it changes again.
    read_ = file;
    if (!file.exists) {  // optional: no file, no seats, nothing to say
        seats_.reset();
        return;
    }
    const base::Result<std::string> text = platform::readWholeFile(path_, util::kMaxJsonFileBytes);
    base::Result<util::SeatFileContent> content = base::Status::failure("cannot be read");
    if (text.ok()) {
        content = util::parseSeatCounts(text.value());
    } else if (text.status().systemError() == 0) {
        content = text.status();  // not a regular file, or too large
    }
    const std::string named = "Seat file " + path_ + ": ";
    if (!content.ok()) {
        platform::printErrorLine(named + content.status().text() +
                                 (seats_ ? "; the seats read before stay in use until it is fixed"
                                         : "; no seats are shown until it is fixed"));
        // seats_ is left untouched on failure.
        return;
    }
    // The map is swapped as a whole. Holders of the previous pointer keep the old counts.
    seats_ = std::make_shared<const Seats>(std::move(content.value().counts));
    if (const std::vector<std::string>& leftOut = content.value().leftOut; !leftOut.empty()) {
        platform::printErrorLine(
            named + util::leftOutText(leftOut) +
            (seats_->empty() ? "; no seats are shown until it is fixed" : "; the other modules' seats are shown"));
    }
}

void SeatFile::reloadNow() {
    std::lock_guard lock(mutex_);
    const std::shared_ptr<const Seats> before = seats_;
    everChecked_ = true;
    lastCheck_ = Clock::now();
    reload(platform::fileStamp(path_));
    const auto count = [](const std::shared_ptr<const Seats>& seats) { return seats ? seats->size() : 0; };
    // Compares the maps by content, so rewriting a file with identical counts reports "unchanged".
    const bool same = (before == nullptr && seats_ == nullptr) || (before && seats_ && *before == *seats_);
    platform::printInfoLine("Seat file " + path_ + " read again: " +
                            (same ? std::string("unchanged")
                                  : "seats now for " + std::to_string(count(seats_)) + " modules (were " +
                                        std::to_string(count(before)) + ")"));
}
