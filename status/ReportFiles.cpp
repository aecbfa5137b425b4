/*
 * Serves the report folder as read-only HTTP replies. covers() picks the paths, and get() either
 * lists the months or returns one file. A file request has its month and file name checked before
 * any file system access. It then opens the configured folder, the month subfolder and a regular
 * file of at most kMaxFileBytes, one step after the other. A failure at any step maps to 404 or
 * 403 through refused(). list() walks the same folders anew for each call and builds an HTML page
 * linking only to the names that get() would serve.
 */
#include "status/ReportFiles.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/Status.h"
#include "platform/FileSystem.h"
#include "util/Html.h"
#include "util/ReportMonth.h"

namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";

struct Extension {
    std::string_view suffix;
    const char* contentType;
};
constexpr Extension kServed[] = {
    {".html", ReportFiles::kPageType}, {".csv", "text/csv; charset=utf-8"}, {".json", "application/json"}};

// The content type of a file the folder may serve by its name; null for any other name.
const char* servedType(std::string_view name) {
    // Empty names, names starting with '.' (which covers "." and "..") and names longer than 128
    // bytes are refused before the character check.
    if (name.empty() || name.front() == '.' || name.size() > 128) return nullptr;
    for (char c : name) {
        // A slash can never pass this check, so the name is always a single entry inside the month
        // folder.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        if (!plain) return nullptr;
    }
    for (const Extension& extension : kServed) {
        // The name must be longer than its suffix. For example, "a.csv" gets text/csv and
        // "x.tar.json" gets application/json.
        if (name.size() > extension.suffix.size() && name.ends_with(extension.suffix)) return extension.contentType;
    }
    return nullptr;
}

ReportFiles::Reply textReply(int status, const char* text) { return {status, kTextType, text}; }
ReportFiles::Reply notFound() { return textReply(404, "Not Found\n"); }
ReportFiles::Reply forbidden() { return textReply(403, "Forbidden\n"); }

// A step that failed: nothing there is 404, a link or something else than a report's file 403.
ReportFiles::Reply refused(const base::Status& failure) {
    const int error = failure.systemError();
    // Only these three errors count as "nothing there" and give 404. Any other error, including an
    // error code of 0, gives 403.
    return error == ENOENT || error == ENOTDIR || error == EISDIR ? notFound() : forbidden();
}

constexpr const char* kListHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tallykeep monthly reports</title>
</head>
<body>
<h1>Monthly reports</h1>
<p><a href="/">Status</a></p>
)";

}  // namespace

bool ReportFiles::covers(std::string_view path) {
    const std::string_view prefix = kPrefix;
    // For example, "/reports" and "/reports/x" are covered, but "/reportsX" is not.
    return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

ReportFiles::Reply ReportFiles::get(std::string_view path) const {
    std::string_view rest = path.substr(std::string_view(kPrefix).size());
    if (rest.empty() || rest == "/") return list();
    // Drops the slash that covers() guarantees follows the prefix.
    rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    // A month with no file after it gives 404. A deeper path leaves a '/' in name, which
    // servedType rejects.
    if (slash == std::string_view::npos) return notFound();
    const std::string month(rest.substr(0, slash)), name(rest.substr(slash + 1));
    const char* type = servedType(name);
    // Both names are checked before any file system call, so a malformed path costs no I/O and
    // always gets 404.
    if (!util::isReportMonthName(month) || type == nullptr) return notFound();

    // The folder is opened anew for each request, so changes on disk show at once.
    base::Result<platform::Folder> folder = platform::Folder::open(folder_, platform::Folder::AtLink::Follow);
    if (!folder.ok()) return refused(folder.status());
    base::Result<platform::Folder> monthFolder = folder.value().openSubfolder(month);
    if (!monthFolder.ok()) return refused(monthFolder.status());
    base::Result<std::string> content = monthFolder.value().readRegularFile(name, kMaxFileBytes);
    if (!content.ok()) return refused(content.status());
    return {200, type, std::move(content.value())};
}

ReportFiles::Reply ReportFiles::list() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> months;
    if (base::Result<platform::Folder> folder = platform::Folder::open(folder_, platform::Folder::AtLink::Follow);
        folder.ok()) {
        for (const std::string& month : folder.value().entries()) {
            if (!util::isReportMonthName(month)) continue;
            base::Result<platform::Folder> monthFolder = folder.value().openSubfolder(month);
            if (!monthFolder.ok()) continue;
            std::vector<std::string> files;
            for (const std::string& name : monthFolder.value().entries()) {
                // Lists only the names that servedType accepts and that are regular files,
                // matching what get() would return.
                if (servedType(name) != nullptr && monthFolder.value().holdsRegularFile(name)) files.push_back(name);
            }
            std::sort(files.begin(), files.end());
            months.emplace_back(month, std::move(files));
        }
    }
    // The newest month first.
    std::sort(months.begin(), months.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string page = kListHead;
    if (months.empty()) page += "<p>No reports yet.</p>\n";
    if (!months.empty()) page += "<ul>\n";
    for (const auto& [month, files] : months) {
        // Escaped once, the month is used both as the shown text and inside each href.
        const std::string shownMonth = util::escapedHtml(month);
        page += "<li>" + shownMonth;
        for (const std::string& file : files) {
            const std::string shown = util::escapedHtml(file);
            // The href is built from kPrefix, month and file, which is the shape get() parses
            // back.
            page += " <a href=\"" + std::string(kPrefix) + "/" + shownMonth + "/" + shown + "\">" + shown + "</a>";
        }
        page += "</li>\n";
    }
    if (!months.empty()) page += "</ul>\n";
    page += "</body>\n</html>\n";
    return {200, kPageType, std::move(page)};
}
