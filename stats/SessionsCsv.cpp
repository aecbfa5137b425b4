/*
 * Writes sessions.csv through raw pointers into one text buffer and hands it to `write` whenever
 * it holds a chunk's worth of bytes. Names become CSV fields once up front, dates come from a
 * per-day cache filled by LocalClock::appendText, and numbers and times of day are written digit
 * by digit. Each row first makes sure its two names plus kLongestLine bytes are free past `used`,
 * the room its pointer writes rely on.
 */
#include "stats/SessionsCsv.h"

#include <cstring>
#include <vector>

#include "stats/CsvField.h"
#include "stats/Text.h"

namespace stats {
namespace {

constexpr std::size_t kChunk = 1 << 20;     // a million sessions never sit in memory as text at once
constexpr std::size_t kLongestLine = 4096;  // a line's numbers and punctuation, besides its two names

// "00" to "99".
struct TwoDigits {
    char text[200];
    constexpr TwoDigits() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr TwoDigits kTwoDigits;

char* putTwo(char* out, int value) {
    std::memcpy(out, kTwoDigits.text + 2 * value, 2);
    return out + 2;
}

// The decimal digits of `value`, as std::to_string writes them.
char* putUnsigned(char* out, std::uint64_t value) {
    // Digits fill the scratch from its right end, last digit first, then are copied out; 24 bytes
    // hold the 20 digits of the largest uint64.
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::memcpy(out, p, static_cast<std::size_t>(end - p));
    return out + (end - p);
}

char* putSigned(char* out, std::int64_t value) {
    if (value >= 0) return putUnsigned(out, static_cast<std::uint64_t>(value));
    *out++ = '-';
    // The magnitude is taken by negating in unsigned arithmetic, which covers the most negative
    // int64 too: -7 is written as '-' then 7.
    return putUnsigned(out, ~static_cast<std::uint64_t>(value) + 1);
}

// Rounds toward negative infinity for positive b, so a negative local time falls on the earlier
// day. For example, floorDiv(-1, 86400) = -((1 + 86399) / 86400) = -1, where plain division gives
// 0. The second of the day then stays in 0..86399, and the hours passed to putTwo stay 0 to 23.
Seconds floorDiv(Seconds a, Seconds b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Local times as LocalClock::appendText writes them, the date part of each day kept as text (sessions in the
// order of sessions.csv jump between days).
class TimeWriter {
public:
    explicit TimeWriter(LocalClock& clock) : clock_(clock) {}
    char* put(char* out, Seconds instant) {
        const Seconds local = instant + clock_.offset(instant);
        const Seconds day = floorDiv(local, kSecondsPerDay);
        const int second = static_cast<int>(local - day * kSecondsPerDay);
        // There is one slot per day number modulo 1024. Another day landing in the slot replaces
        // it, at the cost of one more appendText call.
        Entry& entry = days_[static_cast<std::size_t>(day) % kDays];
        if (!entry.known || entry.day != day) {
            std::string text;
            clock_.appendText(text, instant);  // "YYYY-MM-DD HH:MM:SS": the date and the space are the day's
            std::memcpy(entry.date, text.data(), sizeof entry.date);
            entry.day = day;
            entry.known = true;
        }
        std::memcpy(out, entry.date, sizeof entry.date);
        out = putTwo(out + sizeof entry.date, second / 3600);
        *out++ = ':';
        out = putTwo(out, second / 60 % 60);
        *out++ = ':';
        return putTwo(out, second % 60);
    }

private:
    static constexpr std::size_t kDays = 1024;
    struct Entry {
        Seconds day = 0;
        bool known = false;
        char date[11] = {};
    };
    LocalClock& clock_;
    std::vector<Entry> days_ = std::vector<Entry>(kDays);
};

// Each name as its CSV field, then a comma.
std::vector<std::string> csvFields(const std::vector<std::string>& names) {
    std::vector<std::string> fields;
    fields.reserve(names.size());
    for (const std::string& name : names) {
        std::string field;
        appendCsvField(field, validUtf8(name));
        // The trailing comma lets a row put down client, comma, module, comma with two memcpy
        // calls.
        fields.push_back(field + ',');
    }
    return fields;
}

}  // namespace

bool writeSessionsCsvText(const Report& report, LocalClock& clock,
                          const std::function<bool(const std::string&)>& write) {
    const std::vector<std::string> clients = csvFields(report.clientNames), modules = csvFields(report.moduleNames);
    TimeWriter times(clock);
    std::string out;
    static constexpr char kHeader[] = "client,module,pid,start,end,open,hours\n";
    out.append(kHeader, sizeof kHeader - 1);
    std::size_t used = out.size();
    for (const SessionRow& row : report.sessions) {
        const std::string& client = clients[row.client];
        const std::string& module = modules[row.module];
        const std::size_t room = used + client.size() + module.size() + kLongestLine;
        // The buffer grows to at least a chunk plus one line's room. After a flush `used` restarts
        // at 0 within that size, so only names of about a chunk's length cause another resize.
        if (out.size() < room) out.resize(std::max(room, kChunk + kLongestLine));
        char* p = out.data() + used;
        std::memcpy(p, client.data(), client.size());
        p += client.size();
        std::memcpy(p, module.data(), module.size());
        p += module.size();
        p = putSigned(p, row.pid);
        *p++ = ',';
        p = times.put(p, row.start);
        *p++ = ',';
        p = times.put(p, row.end);
        std::memcpy(p, row.open ? ",1," : ",0,", 3);
        p += 3;
        const Seconds seconds = row.end - row.start;
        if (seconds >= 0) {
            // This uses the same half-up rounding as hoursText: 90 s gives (9000 + 1800) / 3600 =
            // 3, written "0" "." "03".
            const std::int64_t hundredths = (seconds * 100 + 1800) / 3600;
            p = putUnsigned(p, static_cast<std::uint64_t>(hundredths / 100));
            *p++ = '.';
            p = putTwo(p, static_cast<int>(hundredths % 100));
        } else {
            // A negative span goes through hoursText itself, so its sign and rounding match that
            // function.
            const std::string hours = hoursText(seconds);
            std::memcpy(p, hours.data(), hours.size());
            p += hours.size();
        }
        *p++ = '\n';
        used = static_cast<std::size_t>(p - out.data());
        // The buffer is cut to the written text, handed to `write` and then refilled from the
        // front.
        if (used >= kChunk) {
            out.resize(used);
            if (!write(out)) return false;
            used = 0;
        }
    }
    // The last part is always written: the header alone when there are no sessions, or an empty
    // string when the last row ended exactly on a flush.
    out.resize(used);
    return write(out);
}

}  // namespace stats
