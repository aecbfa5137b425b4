#pragma once

#include <string>
#include <string_view>

// The monthly reports' folder (--reports-dir), served read-only under /reports/: a list of the months at
// /reports/ and each month folder's files at /reports/YYYY-MM/NAME. Only what a report folder holds can be
// reached: a month folder named YYYY-MM and in it a file of a plain name (letters, digits, '.', '-', '_', not
// starting with '.') ending in .html, .csv or .json. Every step is taken inside the folder held open and
// follows no symbolic link, so no "..", no link and no other name leads out of it. The folder is read anew
// by every request; a missing one lists no months. The caller has checked the asker's access before.
// Holds only its path; any thread.
class ReportFiles {
public:
    // The reply to a GET: status 200 with the content and its type, or 403/404 with a short text.
    struct Reply {
        int status = 404;
        std::string contentType;
        std::string body;
    };
    static constexpr const char* kPrefix = "/reports";
    // The content type of the pages: the list and the HTML reports.
    static constexpr const char* kPageType = "text/html; charset=utf-8";
    // The largest file served; an HTML report with its chart library is a few MiB.
    static constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

    explicit ReportFiles(std::string folder) : folder_(std::move(folder)) {}

    // True for the paths this serves: /reports and everything below /reports/.
    static bool covers(std::string_view path);
    // The reply for a decoded request path that covers() accepts.
    Reply get(std::string_view path) const;

private:
    Reply list() const;

    std::string folder_;
};
