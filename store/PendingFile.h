#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/Status.h"
#include "store/UsageWrite.h"

// The file that keeps acknowledged writes the database could not take when the program ended, beside the
// database, so that the next start writes them first. Plain text, one write per line, oldest first:
//   TIME <tab> insert|confirm|end|close|expire <tab> CLIENT <tab> PID <tab> MODULE
// Names are escaped so that one write is always one line: "\\", "\t", "\n", "\r" and "\xHH" for other
// control bytes. Lines starting with '#' are comments.
namespace pendingfile {

// The file's whole text for writes.
std::string format(const std::deque<UsageWrite>& writes);

// The writes of text, in order. Lines that cannot be read are skipped and counted in unreadable.
std::deque<UsageWrite> parse(const std::string& text, std::size_t& unreadable);

// Why line (without its line end) is no write; empty, with write filled in, when it is one. A write has
// every field, a known kind, a pid, names whose escapes are whole, and a time in SQLite's form.
std::string check(std::string_view line, UsageWrite& write);

// Reads a pending-writes file line by line, so that the file's size never decides the memory taken. One
// thread at a time; closes the file when destroyed.
class Reader {
public:
    // Longer lines are no writes: names come from requests of at most 255 bytes.
    static constexpr std::size_t kLongestLine = 4096;

    explicit Reader(const std::string& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // False when there is no file to read, or it cannot be opened, or it is no regular file.
    bool opened() const { return file_ != nullptr; }
    // Why a file that is there is not read, in one line to report; success when there is no file.
    const base::Status& problem() const { return problem_; }
    // The next line that is no comment or blank: write is set when it is one, else reason says why not
    // and text holds its bytes (cut at kLongestLine). A last line without its line end is no write: the
    // program that wrote it ended before it was whole. False at the end of the file.
    struct Line {
        std::optional<UsageWrite> write;
        std::string reason;
        std::string text;
    };
    bool next(Line& line);
    // Where the next line starts, in bytes from the file's start.
    std::uint64_t offset() const { return offset_; }

private:
    std::FILE* file_ = nullptr;
    base::Status problem_;
    std::uint64_t offset_ = 0;
};

}  // namespace pendingfile
