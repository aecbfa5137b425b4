#include "stats/MonthFolder.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/FileSystem.h"
#include "util/ReportMonth.h"

namespace stats {

namespace {

constexpr const char* kPartialSuffix = ".partial";
constexpr const char* kReplacedSuffix = ".replaced";

// The failure of a step on path, named by it.
base::Status named(const std::string& path, const base::Status& failure) {
    return base::Status::failure(failure.message().empty() ? path : path + ": " + failure.message(),
                                 failure.systemError());
}

// Removes the subfolder name of dir (held open as folder) with the regular files in it: a report folder
// holds nothing else. Success also when there is none; a link in its place is refused, never followed.
base::Status removeReportFolder(const platform::Folder& folder, const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name;
    base::Result<platform::Folder> opened = folder.openSubfolder(name);
    if (!opened.ok()) return opened.status().systemError() == ENOENT ? base::Status() : named(path, opened.status());
    for (const std::string& entry : opened.value().entries()) {
        if (const base::Status removed = opened.value().removeRegularFile(entry); !removed.ok())
            return named(path + "/" + entry, removed);
    }
    if (!folder.removeEmptySubfolder(name)) return base::Status::failure(path, errno);
    return {};
}

// DIR, made when missing (its parent must exist), held open.
base::Result<platform::Folder> openReportDir(const std::string& dir) {
    std::error_code failure;
    std::filesystem::create_directory(dir, failure);
    if (failure) return base::Status::failure(dir, failure.value());
    base::Result<platform::Folder> folder = platform::Folder::open(dir, platform::Folder::AtLink::Follow);
    if (!folder.ok()) return named(dir, folder.status());
    return folder;
}

}  // namespace

std::string monthFolderName(Day day) {
    int year = 0, month = 0, dayOfMonth = 0;
    civilFromDays(day, year, month, dayOfMonth);
    return formatDate(daysFromCivil(year, month, 1)).substr(0, 7);
}

base::Status writeMonthFolder(const std::string& dir, const std::string& name,
                              const std::function<base::Status(const std::string& folder)>& write) {
    base::Result<platform::Folder> opened = openReportDir(dir);
    if (!opened.ok()) return opened.status();
    const platform::Folder& folder = opened.value();
    const std::string partialName = "." + name + kPartialSuffix, replacedName = "." + name + kReplacedSuffix;
    const std::string partial = dir + "/" + partialName, final = dir + "/" + name, replaced = dir + "/" + replacedName;
    // What an interrupted run left goes first; a report it had moved aside returns to its place.
    if (!platform::pathExists(final) && platform::isFolder(replaced)) {
        if (const base::Status restored = platform::renameDurably(replaced, final); !restored.ok()) return restored;
    }
    for (const std::string& left : {partialName, replacedName}) {
        if (const base::Status removed = removeReportFolder(folder, dir, left); !removed.ok()) return removed;
    }
    std::error_code made;
    if (!std::filesystem::create_directory(partial, made)) return base::Status::failure(partial, made.value());
    base::Status done = write(partial);
    // An earlier report of the month steps aside for the new one and goes once it stands in its place.
    const bool hadFinal = done.ok() && platform::isFolder(final);
    if (hadFinal) done = platform::renameDurably(final, replaced);
    if (done.ok()) done = platform::renameDurably(partial, final);
    if (!done.ok()) {
        // Cleaning up is best effort: the failure to tell is the one that stopped the report.
        (void)removeReportFolder(folder, dir, partialName);
        if (hadFinal && !platform::pathExists(final)) (void)platform::renameDurably(replaced, final);
        return done;
    }
    return hadFinal ? removeReportFolder(folder, dir, replacedName) : base::Status();
}

base::Status keepNewestMonthFolders(const std::string& dir, std::size_t keep) {
    base::Result<platform::Folder> opened = platform::Folder::open(dir, platform::Folder::AtLink::Follow);
    if (!opened.ok()) return named(dir, opened.status());
    std::vector<std::string> months;
    // A link named like a month is no report folder of ours: openSubfolder refuses it.
    for (const std::string& name : opened.value().entries()) {
        if (util::isReportMonthName(name) && opened.value().openSubfolder(name).ok()) months.push_back(name);
    }
    if (months.size() <= keep) return {};
    // YYYY-MM sorts as the months do.
    std::sort(months.begin(), months.end());
    base::Status first;
    for (std::size_t i = 0; i + keep < months.size(); ++i) {
        const base::Status removed = removeReportFolder(opened.value(), dir, months[i]);
        if (!removed.ok() && first.ok()) first = removed;
    }
    return first;
}

}  // namespace stats
