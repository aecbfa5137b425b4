/*
 * Turns a computed Report, or the UsageData of open sessions, into CSV files, JSON and aligned
 * terminal tables. Every name passes through validUtf8 first, so bad bytes become U+FFFD and each
 * output stays valid UTF-8; JSON strings then get JSON escapes, and terminal cells go through
 * escapeRequestText and are measured in display columns. Numbers come from integer helpers that
 * round half up (hoursText, fractionText, percentText). seatFigures gives the seat columns to
 * every output, empty when a module has no seats. writeCsvFolder writes its seven files one after
 * another through writeFile and stops at the first failure.
 */
#include "stats/Writers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <numeric>

#include "log/Escape.h"
#include "stats/SessionsCsv.h"

namespace stats {

// Definitions of the figures and columns; the column names it uses (peak_uses, hours_at_seats,
// share_at_seats and so on) are the ones modulesCsv, summaryCsv and reportJson write.
const char* const kDefinitions =
    "A session is one LICENSE row: client, module, pid, start = START; end = END, or, while END is NULL, the last "
    "confirmation TIMESTAMP, and the session counts as open.\n"
    "Stored times are UTC; every output shows local time (the TZ environment variable applies).\n"
    "The period is whole local days --from to --to inclusive (default: the last 30 days including today). A "
    "session is clipped to the period; one that does not overlap it is left out.\n"
    "Concurrency uses half-open intervals [start, end): a session that ends at the second another starts does "
    "not overlap it; a zero-length session counts as a session but never in a peak.\n"
    "peak_uses: the largest number of sessions of the module open at one instant; peak_uses_at: the first "
    "instant it was reached. peak_clients: the same for distinct clients (one client with two processes counts "
    "once). Hours: clipped durations summed, in hours with two decimals.\n"
    "c(t): the number of sessions of a module open at instant t; in-use time: the time within the period with "
    "c(t) >= 1. p50, p90, p95, p99: time-weighted percentiles of c over the in-use time, the smallest k such that "
    "c(t) <= k for at least 50, 90, 95 or 99 % of the in-use time: the seats that would have covered that share "
    "of the in-use time. client_p50 and so on: the same for distinct clients.\n"
    "Seats: the owned seats S of a module, from the seat file (License/seats.json of the installation folder, or "
    "--seats FILE: {\"seats\": {\"MODULE\": N}}). utilisation = hours / (S x hours of the period); "
    "hours_at_seats: time with c(t) >= S; share_at_seats: that / in-use time (empty without in-use time); "
    "hours_over_seats: time with c(t) > S, more uses than seats. A module with seats appears even when unused. "
    "The total's seats are the sum of all seats, given only when every module listed has seats.\n"
    "Weeks are ISO weeks (Monday to Sunday) of local time, clipped to the period.\n"
    "Sites: each --db is a site; the figures of a module combine all sites (one pool: concurrency adds up), "
    "sites.csv gives each site's own.\n"
    "Rows whose START or END is not a YYYY-MM-DD HH:MM:SS time, or whose END lies before START, are skipped "
    "and counted, among the rows read: with the server's index on END, rows that end before the period are not "
    "read at all.\n";

namespace {

void appendNumber(std::string& out, std::int64_t value) { out += std::to_string(value); }

// The peak's instant, or nothing when there was no overlap at all.
std::string peakAt(LocalClock& clock, std::int64_t peak, Seconds at) { return peak > 0 ? clock.text(at) : ""; }

// Length of the sequence starting at `text[i]` when it is well-formed UTF-8, else 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    // Bytes are read as unsigned char, so lead bytes 0x80 and above compare as 128..255 and not as
    // negative chars.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t min;
    // Continuation bytes 0x80..0xBF and lead bytes 0xF8..0xFF match none of the patterns below and
    // give 0.
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed.
    if (i + length > text.size()) return 0;
    // 0x7F >> length keeps the payload bits of the lead byte: 0x1F for 2 bytes, 0x0F for 3, 0x07
    // for 4. For C3 A9, 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        // Each following byte must have the form 10xxxxxx.
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past the Unicode
    // range, and surrogates.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// The code point of the well-formed sequence of `length` bytes at `text[i]`.
std::uint32_t codePoint(std::string_view text, std::size_t i, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Length 1 keeps the lead whole: displayWidth passes 1 for a malformed byte, and the 0x3F mask
    // would drop its top bits.
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return code;
}

// Columns a terminal gives the code point: 2 for East Asian wide and full-width characters, 0 for combining
// marks and zero-width characters, else 1.
std::size_t columnsOf(std::uint32_t c) {
    struct Range {
        std::uint32_t first, last;
    };
    // Both lists are inclusive [first, last] ranges scanned in turn; a code point in neither list
    // takes one column.
    static constexpr Range kZero[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                      {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                                      {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}};
    static constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},  {0x3400, 0x4DBF},
                                      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},  {0xAC00, 0xD7A3},
                                      {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},  {0xFFE0, 0xFFE6},
                                      {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
    for (const Range& r : kZero)
        if (c >= r.first && c <= r.last) return 0;
    for (const Range& r : kWide)
        if (c >= r.first && c <= r.last) return 2;
    return 1;
}

}  // namespace

// The bytes are made valid UTF-8 before escapeRequestText sees them.
std::string terminalText(std::string_view name) { return escapeRequestText(validUtf8(name)); }

std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        // A malformed byte is taken as one code point of its own value, which falls in neither
        // range list: one column, one byte forward, so the loop always moves on. For "a" followed
        // by U+4E00, the width is 1 + 2 = 3.
        const std::size_t length = std::max<std::size_t>(utf8Length(text, i), 1);
        width += columnsOf(codePoint(text, i, length));
        i += length;
    }
    return width;
}

namespace {

// num / den with four decimals, rounded half up; empty when den is 0.
std::string fractionText(std::int64_t num, std::int64_t den) {
    // A zero or negative denominator gives empty text, which the JSON writers turn into null and
    // the CSV writers into an empty field.
    if (den <= 0) return {};
    // (num * 20000 + den) / (2 * den) is num * 10000 / den rounded half up: for 2 / 3, (40000 + 3)
    // / 6 = 6667, shown as "0.6667".
    const std::int64_t tenThousandths = (num * 20000 + den) / (2 * den);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld.%04lld", static_cast<long long>(tenThousandths / 10000),
                  static_cast<long long>(tenThousandths % 10000));
    return buffer;
}

// A share as a percentage with one decimal for people: "12.5 %".
std::string percentText(std::int64_t num, std::int64_t den) {
    if (den <= 0) return {};
    // Tenths of a percent, rounded half up: for 1 / 8, (2000 + 8) / 16 = 125, shown as "12.5 %".
    const std::int64_t tenths = (num * 2000 + den) / (2 * den);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %";
}

}  // namespace

SeatFigures seatFigures(const UseFigures& f, const Report& report) {
    SeatFigures out;
    // Without seats, every field stays empty.
    if (!f.seats) return out;
    out.seats = std::to_string(*f.seats);
    // Used seconds over seat capacity for the whole period: 2 seats over 30 days is 5,184,000
    // seat-seconds, so 1,296,000 s of use gives "0.2500". With 0 seats the denominator is 0 and
    // the field is empty.
    out.utilisation = fractionText(f.seconds, *f.seats * report.period.seconds());
    out.hoursAtSeats = hoursText(f.atSeatsSeconds);
    // Empty when the module was never in use, since inUseSeconds is then 0.
    out.shareAtSeats = fractionText(f.atSeatsSeconds, f.inUseSeconds);
    out.hoursOverSeats = hoursText(f.overSeatsSeconds);
    return out;
}

namespace {

// A plain text table: the first column left-aligned, the others right-aligned unless listed in `left`.
std::string textTable(const std::vector<std::vector<std::string>>& rows, std::size_t leftColumns) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length; widths grows to the longest row, and each column takes its
        // widest cell in display columns.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Padding counts display columns, not bytes, so wide characters line up; widths[c] is
            // at least the cell's own width, so the count never goes negative.
            const std::string pad(widths[c] - displayWidth(row[c]), ' ');
            if (c > 0) line += "  ";
            // Columns below leftColumns get their padding after the text, the rest before it; two
            // spaces separate columns.
            line += c < leftColumns ? row[c] + pad : pad + row[c];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + '\n';
    }
    return out;
}

std::string periodText(const Report& report) {
    return formatDate(report.period.firstDay) + " to " + formatDate(report.period.lastDay) + " (" + report.zone + ")";
}

// These field writers write only key:value; callers place the commas and braces.
void appendJsonField(std::string& out, const char* key, std::string_view text) {
    appendJsonString(out, key);
    out += ':';
    appendJsonString(out, text);
}

void appendJsonField(std::string& out, const char* key, std::int64_t value) {
    appendJsonString(out, key);
    out += ':';
    appendNumber(out, value);
}

// Hours as a JSON number with two decimals.
void appendJsonHours(std::string& out, const char* key, Seconds seconds) {
    appendJsonString(out, key);
    out += ':';
    out += hoursText(seconds);
}

// With no overlap at all the instant is null, not a time; the CSV writers leave that field empty
// instead.
void appendJsonPeakAt(std::string& out, const char* key, LocalClock& clock, std::int64_t peak, Seconds at) {
    appendJsonString(out, key);
    out += ':';
    if (peak > 0)
        appendJsonString(out, clock.text(at));
    else
        out += "null";
}

void appendJsonSkipped(std::string& out, const Skipped& skipped) {
    out += "\"skipped\":{";
    appendJsonField(out, "bad_time", static_cast<std::int64_t>(skipped.badTime));
    out += ',';
    appendJsonField(out, "end_before_start", static_cast<std::int64_t>(skipped.endBeforeStart));
    out += '}';
}

// value goes in unquoted, so it must be JSON number text, as seatFigures and hoursText give, or
// empty for null.
void appendJsonOptional(std::string& out, const char* key, const std::string& value) {
    appendJsonString(out, key);
    out += ':';
    out += value.empty() ? "null" : value;
}

// Writes members only, without braces, so the same figures can follow a "module" or "site" member.
// The keys p50, client_p50 and so on come from kPercentiles, and usePercentiles[i] and
// clientPercentiles[i] are read at the same index.
void appendJsonUses(std::string& out, const UseFigures& f, const Report& report, LocalClock& clock) {
    appendJsonField(out, "sessions", static_cast<std::int64_t>(f.sessions));
    out += ',';
    appendJsonField(out, "clients", static_cast<std::int64_t>(f.clients));
    out += ',';
    appendJsonHours(out, "hours", f.seconds);
    out += ',';
    appendJsonField(out, "peak_uses", f.peakUses);
    out += ',';
    appendJsonPeakAt(out, "peak_uses_at", clock, f.peakUses, f.peakUsesAt);
    out += ',';
    appendJsonField(out, "peak_clients", f.peakClients);
    out += ',';
    appendJsonPeakAt(out, "peak_clients_at", clock, f.peakClients, f.peakClientsAt);
    out += ',';
    appendJsonHours(out, "in_use_hours", f.inUseSeconds);
    for (std::size_t i = 0; i < kPercentiles.size(); ++i) {
        const std::string key = "p" + std::to_string(kPercentiles[i]);
        out += ',';
        appendJsonField(out, key.c_str(), f.usePercentiles[i]);
        out += ',';
        appendJsonField(out, ("client_" + key).c_str(), f.clientPercentiles[i]);
    }
    const SeatFigures seat = seatFigures(f, report);
    out += ',';
    appendJsonOptional(out, "seats", seat.seats);
    out += ',';
    appendJsonOptional(out, "utilisation", seat.utilisation);
    out += ',';
    appendJsonOptional(out, "hours_at_seats", seat.hoursAtSeats);
    out += ',';
    appendJsonOptional(out, "share_at_seats", seat.shareAtSeats);
    out += ',';
    appendJsonOptional(out, "hours_over_seats", seat.hoursOverSeats);
}

}  // namespace

bool writeFile(const std::filesystem::path& path,
               const std::function<bool(const std::function<bool(const std::string&)>&)>& produce, std::string& error) {
    // "wb" truncates an existing file; the produce callback then pushes the content through write
    // in one or more chunks.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    // write reports whether fwrite took the whole chunk; produce is expected to stop and return
    // false on the first short write.
    const bool written = produce(
        [&](const std::string& chunk) { return std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size(); });
    // errno is saved before fclose can overwrite it: after a failed write the saved value names
    // that failure, and when only fclose fails (say, flushing buffered data) its own errno is
    // used.
    const int savedErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = path.string() + ": " + std::strerror(written ? errno : savedErrno);
        return false;
    }
    return true;
}

namespace {

// The server ends open sessions that have not been confirmed for 11 minutes.
constexpr Seconds kStaleLimit = 11 * 60;

// Open sessions ordered by site, client, module, pid, since.
std::vector<const Session*> openSessions(const UsageData& data) {
    // The pointers point into data.sessions and stay valid only while that vector is unchanged.
    std::vector<const Session*> open;
    for (const Session& s : data.sessions)
        if (s.open) open.push_back(&s);
    std::sort(open.begin(), open.end(), [&](const Session* a, const Session* b) {
        if (a->site != b->site) return a->site < b->site;
        // Clients and modules compare by name, byte by byte, not by index, which follows first
        // appearance in the reads.
        if (a->client != b->client) return data.clients[a->client] < data.clients[b->client];
        if (a->module != b->module) return data.modules[a->module] < data.modules[b->module];
        if (a->pid != b->pid) return a->pid < b->pid;
        return a->start < b->start;
    });
    return open;
}

}  // namespace

std::string hoursText(Seconds seconds) {
    // Hundredths of an hour, rounded half up: 5400 s gives (540000 + 1800) / 3600 = 150, shown as
    // "1.50"; 18 s gives exactly 1, "0.01"; 17 s gives "0.00".
    const std::int64_t hundredths = (seconds * 100 + 1800) / 3600;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                  static_cast<long long>(hundredths % 100));
    return buffer;
}

void appendCsvField(std::string& out, std::string_view field) {
    // A field is quoted only when it holds a comma, quote, CR or LF; inside quotes each quote is
    // doubled, so a"b becomes "a""b".
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8Length(text, i);
        // Each bad byte gives one U+FFFD and moves on one byte: E6 97 followed by x gives two
        // replacement characters, then x.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    // After validUtf8, bytes 0x80 and above belong to well-formed sequences and are copied as they
    // are.
    for (char c : validUtf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        // byte is unsigned here; with a signed char, bytes of 0x80 and above would be negative and
        // pass the < 0x20 test below.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
            out += buffer;
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string modulesCsv(const Report& report, LocalClock& clock) {
    std::string out =
        "module,sessions,clients,hours,peak_uses,peak_uses_at,peak_clients,peak_clients_at,p50,p90,p95,p99,seats,"
        "utilisation,hours_at_seats,share_at_seats,hours_over_seats\n";
    // The header's p50..p99 columns are filled by the loop below, one per entry of usePercentiles,
    // in that order.
    for (const UseFigures& f : report.modules) {
        // Names pass through validUtf8 before CSV quoting, so the file stays valid UTF-8.
        appendCsvField(out, validUtf8(f.name));
        out += ',' + std::to_string(f.sessions) + ',' + std::to_string(f.clients) + ',' + hoursText(f.seconds) + ',' +
               std::to_string(f.peakUses) + ',' + peakAt(clock, f.peakUses, f.peakUsesAt) + ',' +
               std::to_string(f.peakClients) + ',' + peakAt(clock, f.peakClients, f.peakClientsAt);
        for (const std::int64_t p : f.usePercentiles) out += ',' + std::to_string(p);
        const SeatFigures seat = seatFigures(f, report);
        out += ',' + seat.seats + ',' + seat.utilisation + ',' + seat.hoursAtSeats + ',' + seat.shareAtSeats + ',' +
               seat.hoursOverSeats + '\n';
    }
    return out;
}

std::string weeklyCsv(const Report& report) {
    std::string out = "week,module,sessions,clients,hours,peak_uses,p95,hours_at_seats\n";
    for (const WeeklyFigures& f : report.weekly) {
        // f.week indexes weekPeriod.weekFirstDays; each row is labelled with the ISO week of that
        // week's first day.
        out += isoWeekText(report.weekPeriod.weekFirstDays[f.week]) + ',';
        appendCsvField(out, validUtf8(f.module));
        out += ',' + std::to_string(f.sessions) + ',' + std::to_string(f.clients) + ',' + hoursText(f.seconds) + ',' +
               std::to_string(f.peakUses) + ',' + std::to_string(f.p95) + ',' +
               (f.seats ? hoursText(f.atSeatsSeconds) : "") + '\n';
    }
    return out;
}

std::string sitesCsv(const Report& report, LocalClock& clock) {
    std::string out = "site,module,sessions,clients,hours,peak_uses,peak_uses_at,p95\n";
    for (const SiteFigures& s : report.sites) {
        const UseFigures& f = s.figures;
        appendCsvField(out, validUtf8(s.site));
        out += ',';
        appendCsvField(out, validUtf8(f.name));
        out += ',' + std::to_string(f.sessions) + ',' + std::to_string(f.clients) + ',' + hoursText(f.seconds) + ',' +
               std::to_string(f.peakUses) + ',' + peakAt(clock, f.peakUses, f.peakUsesAt) + ',' +
               std::to_string(f.usePercentiles[2]) + '\n';
    }
    return out;
}

std::string clientsCsv(const Report& report) {
    std::string out = "client,sessions,modules,hours\n";
    for (const ClientFigures& f : report.clients) {
        appendCsvField(out, validUtf8(f.name));
        out += ',' + std::to_string(f.sessions) + ',' + std::to_string(f.modules) + ',' + hoursText(f.seconds) + '\n';
    }
    return out;
}

std::string dailyCsv(const Report& report) {
    std::string out = "date,module,sessions,hours,peak_uses\n";
    for (const DailyFigures& f : report.daily) {
        out += formatDate(f.day) + ',';
        appendCsvField(out, validUtf8(f.module));
        out += ',' + std::to_string(f.sessions) + ',' + hoursText(f.seconds) + ',' + std::to_string(f.peakUses) + '\n';
    }
    return out;
}

bool writeSessionsCsv(const Report& report, LocalClock& clock, const std::function<bool(const std::string&)>& write) {
    return writeSessionsCsvText(report, clock, write);
}

std::string sessionsCsv(const Report& report, LocalClock& clock) {
    std::string all;
    // This collector never refuses a chunk, so the result is not checked and every chunk is held
    // in memory at once.
    writeSessionsCsv(report, clock, [&](const std::string& chunk) {
        all += chunk;
        return true;
    });
    return all;
}

std::string summaryCsv(const Report& report, LocalClock& clock) {
    const UseFigures& t = report.total;
    std::string out = "key,value\n";
    // Every value, the time zone name included, goes through validUtf8 and CSV quoting; keys are
    // plain literals.
    auto add = [&](const char* key, const std::string& value) {
        out += key;
        out += ',';
        appendCsvField(out, validUtf8(value));
        out += '\n';
    };
    add("from", formatDate(report.period.firstDay));
    add("to", formatDate(report.period.lastDay));
    add("time_zone", report.zone);
    add("sessions", std::to_string(t.sessions));
    add("clients", std::to_string(t.clients));
    add("modules", std::to_string(report.modules.size()));
    add("hours", hoursText(t.seconds));
    add("peak_uses", std::to_string(t.peakUses));
    add("peak_uses_at", peakAt(clock, t.peakUses, t.peakUsesAt));
    add("peak_clients", std::to_string(t.peakClients));
    add("peak_clients_at", peakAt(clock, t.peakClients, t.peakClientsAt));
    add("skipped_bad_time", std::to_string(report.skipped.badTime));
    add("skipped_end_before_start", std::to_string(report.skipped.endBeforeStart));
    add("sites", std::to_string(report.siteNames.size()));
    for (std::size_t i = 0; i < kPercentiles.size(); ++i)
        add(("p" + std::to_string(kPercentiles[i])).c_str(), std::to_string(t.usePercentiles[i]));
    // Seat fields are empty when the total has no seats.
    const SeatFigures seat = seatFigures(t, report);
    add("seats", seat.seats);
    add("utilisation", seat.utilisation);
    add("hours_at_seats", seat.hoursAtSeats);
    add("share_at_seats", seat.shareAtSeats);
    add("hours_over_seats", seat.hoursOverSeats);
    return out;
}

bool writeCsvFolder(const Report& report, LocalClock& clock, const std::string& folder, std::string& error) {
    std::error_code failure;
    // An existing folder is not an error; a failure names the folder and the system's message.
    std::filesystem::create_directories(folder, failure);
    if (failure) {
        error = folder + ": " + failure.message();
        return false;
    }
    const std::filesystem::path dir(folder);
    // Wraps text already built in a producer that writes it as one chunk; the string is copied
    // into the lambda.
    auto text = [](const std::string& content) {
        return [content](const std::function<bool(const std::string&)>& write) { return write(content); };
    };
    // && stops at the first failed write, so later files are neither built nor written, earlier
    // ones remain on disk, and error names the failing path.
    return writeFile(dir / "modules.csv", text(modulesCsv(report, clock)), error) &&
           writeFile(dir / "clients.csv", text(clientsCsv(report)), error) &&
           writeFile(dir / "daily.csv", text(dailyCsv(report)), error) &&
           writeFile(
               dir / "sessions.csv",
               [&](const std::function<bool(const std::string&)>& write) {
                   // sessions.csv is streamed through writeSessionsCsv chunk by chunk instead of
                   // being built as one string first.
                   return writeSessionsCsv(report, clock, write);
               },
               error) &&
           writeFile(dir / "summary.csv", text(summaryCsv(report, clock)), error) &&
           writeFile(dir / "weekly.csv", text(weeklyCsv(report)), error) &&
           writeFile(dir / "sites.csv", text(sitesCsv(report, clock)), error);
}

std::string reportJson(const Report& report, LocalClock& clock) {
    // Built by hand; every element of the arrays starts on a new line, and only the first has no
    // comma before it.
    std::string out = "{\"period\":{";
    appendJsonField(out, "from", formatDate(report.period.firstDay));
    out += ',';
    appendJsonField(out, "to", formatDate(report.period.lastDay));
    out += "},";
    appendJsonField(out, "time_zone", report.zone);
    out += ',';
    // The skipped counts come from report.skipped, the rows read but left out.
    appendJsonSkipped(out, report.skipped);
    out += ",\"totals\":{";
    appendJsonField(out, "modules", static_cast<std::int64_t>(report.modules.size()));
    out += ',';
    appendJsonUses(out, report.total, report, clock);
    // The totals object holds the module count and the same members as every module entry.
    out += "},\n\"modules\":[";
    for (std::size_t i = 0; i < report.modules.size(); ++i) {
        out += i ? ",\n{" : "\n{";
        appendJsonField(out, "module", report.modules[i].name);
        out += ',';
        appendJsonUses(out, report.modules[i], report, clock);
        out += '}';
    }
    out += "],\n\"clients\":[";
    for (std::size_t i = 0; i < report.clients.size(); ++i) {
        const ClientFigures& f = report.clients[i];
        out += i ? ",\n{" : "\n{";
        appendJsonField(out, "client", f.name);
        out += ',';
        appendJsonField(out, "sessions", static_cast<std::int64_t>(f.sessions));
        out += ',';
        appendJsonField(out, "modules", static_cast<std::int64_t>(f.modules));
        out += ',';
        appendJsonHours(out, "hours", f.seconds);
        out += '}';
    }
    out += "],\n\"daily\":[";
    for (std::size_t i = 0; i < report.daily.size(); ++i) {
        const DailyFigures& f = report.daily[i];
        out += i ? ",\n{" : "\n{";
        appendJsonField(out, "date", formatDate(f.day));
        out += ',';
        appendJsonField(out, "module", f.module);
        out += ',';
        appendJsonField(out, "sessions", static_cast<std::int64_t>(f.sessions));
        out += ',';
        appendJsonHours(out, "hours", f.seconds);
        out += ',';
        appendJsonField(out, "peak_uses", f.peakUses);
        out += '}';
    }
    out += "],\n\"weekly\":[";
    for (std::size_t i = 0; i < report.weekly.size(); ++i) {
        const WeeklyFigures& f = report.weekly[i];
        out += i ? ",\n{" : "\n{";
        appendJsonField(out, "week", isoWeekText(report.weekPeriod.weekFirstDays[f.week]));
        out += ',';
        appendJsonField(out, "module", f.module);
        out += ',';
        appendJsonField(out, "sessions", static_cast<std::int64_t>(f.sessions));
        out += ',';
        appendJsonField(out, "clients", static_cast<std::int64_t>(f.clients));
        out += ',';
        appendJsonHours(out, "hours", f.seconds);
        out += ',';
        appendJsonField(out, "peak_uses", f.peakUses);
        out += ',';
        appendJsonField(out, "p95", f.p95);
        out += ',';
        // hours_at_seats is null for a module without seats.
        appendJsonOptional(out, "hours_at_seats", f.seats ? hoursText(f.atSeatsSeconds) : "");
        out += '}';
    }
    out += "],\n\"sites\":[";
    for (std::size_t i = 0; i < report.sites.size(); ++i) {
        const SiteFigures& f = report.sites[i];
        out += i ? ",\n{" : "\n{";
        appendJsonField(out, "site", f.site);
        out += ',';
        appendJsonField(out, "module", f.figures.name);
        out += ',';
        appendJsonUses(out, f.figures, report, clock);
        out += '}';
    }
    // hour_of_week is seven rows of 24 averages, one row per entry of kWeekdays in that order.
    out += "],\n\"hour_of_week\":{\"days\":[";
    for (int d = 0; d < 7; ++d) {
        if (d) out += ',';
        appendJsonString(out, kWeekdays[d]);
    }
    out += "],\"average_uses\":[";
    for (int d = 0; d < 7; ++d) {
        out += d ? ",\n[" : "\n[";
        for (int h = 0; h < 24; ++h) {
            char buffer[32];
            // The comma goes before every hour but the first; %.2f prints 1.5 as 1.50.
            std::snprintf(buffer, sizeof buffer, "%s%.2f", h ? "," : "", report.hourOfWeek[d][h]);
            out += buffer;
        }
        out += ']';
    }
    out += "]}}\n";
    return out;
}

std::string reportTable(const Report& report, LocalClock& clock) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"module", "sessions", "clients", "hours", "peak uses", "peak uses at", "p95"});
    // Seat columns appear only when the report has seats; a module without seats then gets two
    // empty cells.
    if (report.hasSeats) rows.front().insert(rows.front().end(), {"seats", "at seats"});
    auto add = [&](const std::string& name, const UseFigures& f) {
        rows.push_back({name, std::to_string(f.sessions), std::to_string(f.clients), hoursText(f.seconds),
                        std::to_string(f.peakUses), peakAt(clock, f.peakUses, f.peakUsesAt),
                        std::to_string(f.usePercentiles[2])});
        if (report.hasSeats)
            rows.back().insert(rows.back().end(), {f.seats ? std::to_string(*f.seats) : "",
                                                   f.seats ? percentText(f.atSeatsSeconds, f.inUseSeconds) : ""});
    };
    // Module names go through terminalText; the total row's label is a literal.
    for (const UseFigures& f : report.modules) add(terminalText(f.name), f);
    const UseFigures& t = report.total;
    add("total", t);
    // textTable(rows, 1) left-aligns only the module column; the numbers are right-aligned.
    std::string out = "Usage " + periodText(report) + "\n\n" + textTable(rows, 1);
    out += "\nPeak of distinct clients at one instant: " + std::to_string(t.peakClients);
    // No instant is shown when no two sessions ever overlapped.
    if (t.peakClients > 0) out += " at " + clock.text(t.peakClientsAt);
    out += '\n';
    if (report.skipped.total() > 0) out += skippedText(report.skipped) + '\n';
    return out;
}

std::string durationText(Seconds seconds) {
    char buffer[32];
    // Hours do not wrap at 24: 90061 s gives "25:01:01".
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return buffer;
}

std::string openUsesTable(const UsageData& data, LocalClock& clock, Seconds now,
                          const std::vector<std::string>& siteNames) {
    // A site column is added only when there is more than one site; the left-aligned columns are
    // then site, client and module (3), else client and module (2).
    const bool sites = siteNames.size() > 1;
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"client", "module", "pid", "since", "last confirmed", "unconfirmed"});
    if (sites) rows.front().insert(rows.front().begin(), "site");
    const auto open = openSessions(data);
    std::size_t stale = 0;
    for (const Session* s : open) {
        // Time since the last confirmation, clamped to 0 when that confirmation is later than now.
        const Seconds unconfirmed = std::max<Seconds>(0, now - s->end);
        // Only more than 660 s counts as stale: confirmed at 12:00:00, shown at 12:11:01, gives
        // 661 s, "0:11:01 stale"; exactly 660 s does not.
        const bool isStale = unconfirmed > kStaleLimit;
        stale += isStale;
        rows.push_back({terminalText(data.clients[s->client]), terminalText(data.modules[s->module]),
                        std::to_string(s->pid), clock.text(s->start), clock.text(s->end),
                        durationText(unconfirmed) + (isStale ? " stale" : "")});
        if (sites) rows.back().insert(rows.back().begin(), terminalText(siteNames[s->site]));
    }
    std::string out = textTable(rows, sites ? 3 : 2);
    // "session" for exactly one, "sessions" otherwise, zero included.
    out += std::to_string(open.size()) + " open session" + (open.size() == 1 ? "" : "s");
    if (stale > 0)
        out += ", " + std::to_string(stale) + " stale (unconfirmed for more than " + std::to_string(kStaleLimit / 60) +
               " minutes)";
    out += '\n';
    // The skipped line is added only when rows were skipped.
    if (data.skipped.total() > 0) out += skippedText(data.skipped) + '\n';
    return out;
}

std::string openUsesJson(const UsageData& data, LocalClock& clock, Seconds now,
                         const std::vector<std::string>& siteNames) {
    std::string out = "{";
    appendJsonField(out, "now", clock.text(now));
    out += ',';
    appendJsonField(out, "time_zone", clock.zoneName());
    out += ',';
    appendJsonField(out, "stale_after_seconds", kStaleLimit);
    out += ',';
    appendJsonSkipped(out, data.skipped);
    out += ",\"open\":[";
    // The order and the stale rule are those of openUsesTable; names get JSON escapes instead of
    // terminalText.
    const auto open = openSessions(data);
    for (std::size_t i = 0; i < open.size(); ++i) {
        const Session& s = *open[i];
        const Seconds unconfirmed = std::max<Seconds>(0, now - s.end);
        out += i ? ",\n{" : "\n{";
        // The site member appears only with more than one site, as in the table.
        if (siteNames.size() > 1) {
            appendJsonField(out, "site", siteNames[s.site]);
            out += ',';
        }
        appendJsonField(out, "client", data.clients[s.client]);
        out += ',';
        appendJsonField(out, "module", data.modules[s.module]);
        out += ',';
        appendJsonField(out, "pid", s.pid);
        out += ',';
        appendJsonField(out, "since", clock.text(s.start));
        out += ',';
        appendJsonField(out, "last_confirmed", clock.text(s.end));
        out += ',';
        appendJsonField(out, "unconfirmed_seconds", unconfirmed);
        // stale is a JSON boolean and closes the object.
        out += unconfirmed > kStaleLimit ? ",\"stale\":true}" : ",\"stale\":false}";
    }
    out += "]}\n";
    return out;
}

std::string skippedText(const Skipped& skipped) {
    // Nothing skipped gives empty text, which callers check before adding a line.
    if (skipped.total() == 0) return {};
    // "row" for a total of exactly one, else "rows"; both reasons are always listed, zeros
    // included.
    return "skipped " + std::to_string(skipped.total()) + (skipped.total() == 1 ? " row: " : " rows: ") +
           std::to_string(skipped.badTime) + " with START or END not a YYYY-MM-DD HH:MM:SS time, " +
           std::to_string(skipped.endBeforeStart) + " with END before START";
}

}  // namespace stats
