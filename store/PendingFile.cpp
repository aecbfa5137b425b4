/*
 * Turns queued usage writes into the pending-writes text and reads them back. format writes a
 * comment header, then one tab-separated line per write with its names escaped. check is the one
 * place a line becomes a UsageWrite. Reader streams a file through check, and parse does the same
 * over text already in memory. The two differ on a last line without its line end: Reader rejects
 * it, parse accepts it.
 */
#include "store/PendingFile.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/LocalTime.h"

namespace pendingfile {

namespace {

// Starts with '#', so Reader and parse skip it as a comment when the file is read back.
constexpr const char* kHeader = "# Tallykeep: usage writes not yet in license.db, written there at the next start\n";

struct KindName {
    UsageWrite::Kind kind;
    std::string_view name;
};
// format indexes this table by the kind's integer value, so each entry must sit at the index of
// its kind. check instead searches it by name.
constexpr KindName kKinds[] = {
    {UsageWrite::Kind::Insert, "insert"}, {UsageWrite::Kind::Confirm, "confirm"}, {UsageWrite::Kind::End, "end"},
    {UsageWrite::Kind::Close, "close"},   {UsageWrite::Kind::Expire, "expire"},
};

// Tab and newline are escaped, so a name can never add a field or a line. Other control bytes
// become four characters: byte 0x01 is written as "\x01", which fits hex[5] with its terminator.
void appendEscaped(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

// -1 for anything but a hex digit, which makes unescape reject the escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes appendEscaped. It fails on a trailing lone backslash, an unknown escape letter, or "\x"
// without two hex digits after it. For example, the text a\tb yields 'a', a tab, 'b'.
bool unescape(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i >= text.size()) return false;
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'x': {
                // i is at the 'x', so both digits must lie within the text: i + 2 must be below
                // its size.
                if (i + 2 >= text.size()) return false;
                const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
                if (high < 0 || low < 0) return false;
                out += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// Empty fields are kept, so "a\t\tb" gives three parts and a stray tab changes the count that
// check demands.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return parts;
        start = tab + 1;
    }
}

}  // namespace

std::string format(const std::deque<UsageWrite>& writes) {
    std::string text = kHeader;
    for (const UsageWrite& write : writes) {
        appendEscaped(text, write.time);
        text += '\t';
        text += kKinds[static_cast<int>(write.kind)].name;
        text += '\t';
        appendEscaped(text, write.client);
        text += '\t';
        text += std::to_string(write.pid);
        text += '\t';
        appendEscaped(text, write.module);
        text += '\n';
    }
    return text;
}

// The time is validated on its raw text before unescaping. When a name's escape is broken, write
// may already hold some unescaped names, even though a reason is returned.
std::string check(std::string_view line, UsageWrite& write) {
    const std::vector<std::string_view> parts = fields(line);
    if (parts.size() != 5) return "not the five fields of a write";
    const KindName* kind = nullptr;
    for (const KindName& candidate : kKinds) {
        if (candidate.name == parts[1]) kind = &candidate;
    }
    if (kind == nullptr) return "no known kind of write";
    std::uint32_t pid = 0;
    // A sign, trailing text or a value above the 32-bit range all count as no process id.
    const auto [end, error] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), pid);
    if (error != std::errc() || end != parts[3].data() + parts[3].size()) return "no process id";
    if (!platform::parseUtcText(parts[0])) return "no time in the form YYYY-MM-DD HH:MM:SS";
    if (!unescape(parts[0], write.time) || !unescape(parts[2], write.client) || !unescape(parts[4], write.module))
        return "a name with a broken escape";
    write.kind = kind->kind;
    write.pid = pid;
    return {};
}

Reader::Reader(const std::string& path) {
    // Only a regular file is read: a FIFO there would hold the start up, a device would never end.
    if (const base::Status readable = platform::readableFile(path); !readable) {
        if (readable.systemError() != ENOENT)
            problem_ =
                base::Status::failure(path + ": " + readable.text() + "; the writes it may hold are not applied");
        return;
    }
    file_ = std::fopen(path.c_str(), "rbe");
}

Reader::~Reader() {
    if (file_ != nullptr) std::fclose(file_);
}

// Callers must check opened() first, since file_ is read without a null check.
bool Reader::next(Line& line) {
    for (;;) {
        line.write.reset();
        line.reason.clear();
        line.text.clear();
        bool ended = false;
        bool tooLong = false;
        int c;
        while ((c = getc_unlocked(file_)) != EOF) {
            // Every byte read is counted, the line end included, so offset() is the start of the
            // next line.
            ++offset_;
            if (c == '\n') {
                ended = true;
                break;
            }
            if (line.text.size() < kLongestLine) {
                line.text += static_cast<char>(c);
            } else {
                // Bytes past kLongestLine are consumed and dropped, so the next call still starts
                // at a line boundary.
                tooLong = true;
            }
        }
        // False only when nothing was read. A cut-off last line with text is still returned, with
        // a reason.
        if (!ended && line.text.empty()) return false;  // the end of the file
        if (line.text.empty() || line.text.front() == '#') continue;
        if (!ended) {
            line.reason = "no line end: the line was cut off";
        } else if (tooLong) {
            line.reason = "longer than " + std::to_string(kLongestLine) + " bytes";
        } else {
            UsageWrite write{};
            line.reason = check(line.text, write);
            if (line.reason.empty()) line.write = std::move(write);
        }
        return true;
    }
}

// Unlike Reader, this accepts a last line without its line end and puts no length limit on lines.
std::deque<UsageWrite> parse(const std::string& text, std::size_t& unreadable) {
    std::deque<UsageWrite> writes;
    unreadable = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (line.empty() || line.front() == '#') continue;
        UsageWrite write{};
        if (check(line, write).empty()) {
            writes.push_back(std::move(write));
        } else {
            ++unreadable;
        }
    }
    return writes;
}

}  // namespace pendingfile
