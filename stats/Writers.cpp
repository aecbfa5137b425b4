#include "stats/Writers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <numeric>

namespace stats {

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
    "Rows whose START or END is not a YYYY-MM-DD HH:MM:SS time, or whose END lies before START, are skipped "
    "and counted.\n";

namespace {

constexpr const char* kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

void appendNumber(std::string& out, std::int64_t value) { out += std::to_string(value); }

// The peak's instant, or nothing when there was no overlap at all.
std::string peakAt(LocalClock& clock, std::int64_t peak, Seconds at) { return peak > 0 ? clock.text(at) : ""; }

// Length of the sequence starting at `text[i]` when it is well-formed UTF-8, else 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t min;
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
    if (i + length > text.size()) return 0;
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    for (unsigned char c : text) width += (c & 0xC0) != 0x80;
    return width;
}

// A plain text table: the first column left-aligned, the others right-aligned unless listed in `left`.
std::string textTable(const std::vector<std::vector<std::string>>& rows, std::size_t leftColumns) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            const std::string pad(widths[c] - displayWidth(row[c]), ' ');
            if (c > 0) line += "  ";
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

void appendJsonUses(std::string& out, const UseFigures& f, LocalClock& clock) {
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
}

// Writes the file from the chunks `produce` hands to its writer.
bool writeFile(const std::filesystem::path& path,
               const std::function<bool(const std::function<bool(const std::string&)>&)>& produce, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    const bool written = produce(
        [&](const std::string& chunk) { return std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size(); });
    const int savedErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = path.string() + ": " + std::strerror(written ? errno : savedErrno);
        return false;
    }
    return true;
}

// Open sessions ordered by client, module, pid, since.
std::vector<const Session*> openSessions(const UsageData& data) {
    std::vector<const Session*> open;
    for (const Session& s : data.sessions)
        if (s.open) open.push_back(&s);
    std::sort(open.begin(), open.end(), [&](const Session* a, const Session* b) {
        if (a->client != b->client) return data.clients[a->client] < data.clients[b->client];
        if (a->module != b->module) return data.modules[a->module] < data.modules[b->module];
        if (a->pid != b->pid) return a->pid < b->pid;
        return a->start < b->start;
    });
    return open;
}

}  // namespace

std::string hoursText(Seconds seconds) {
    const std::int64_t hundredths = (seconds * 100 + 1800) / 3600;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                  static_cast<long long>(hundredths % 100));
    return buffer;
}

void appendCsvField(std::string& out, std::string_view field) {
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
    for (char c : validUtf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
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
    std::string out = "module,sessions,clients,hours,peak_uses,peak_uses_at,peak_clients,peak_clients_at\n";
    for (const UseFigures& f : report.modules) {
        appendCsvField(out, f.name);
        out += ',' + std::to_string(f.sessions) + ',' + std::to_string(f.clients) + ',' + hoursText(f.seconds) + ',' +
               std::to_string(f.peakUses) + ',' + peakAt(clock, f.peakUses, f.peakUsesAt) + ',' +
               std::to_string(f.peakClients) + ',' + peakAt(clock, f.peakClients, f.peakClientsAt) + '\n';
    }
    return out;
}

std::string clientsCsv(const Report& report) {
    std::string out = "client,sessions,modules,hours\n";
    for (const ClientFigures& f : report.clients) {
        appendCsvField(out, f.name);
        out += ',' + std::to_string(f.sessions) + ',' + std::to_string(f.modules) + ',' + hoursText(f.seconds) + '\n';
    }
    return out;
}

std::string dailyCsv(const Report& report) {
    std::string out = "date,module,sessions,hours,peak_uses\n";
    for (const DailyFigures& f : report.daily) {
        out += formatDate(f.day) + ',';
        appendCsvField(out, f.module);
        out += ',' + std::to_string(f.sessions) + ',' + hoursText(f.seconds) + ',' + std::to_string(f.peakUses) + '\n';
    }
    return out;
}

bool writeSessionsCsv(const Report& report, LocalClock& clock, const std::function<bool(const std::string&)>& write) {
    constexpr std::size_t kChunk = 1 << 20;  // a million sessions never sit in memory as text at once
    std::string out = "client,module,pid,start,end,open,hours\n";
    out.reserve(kChunk + 4096);
    for (const SessionRow& row : report.sessions) {
        appendCsvField(out, report.clientNames[row.client]);
        out += ',';
        appendCsvField(out, report.moduleNames[row.module]);
        out += ',';
        appendNumber(out, row.pid);
        out += ',';
        clock.appendText(out, row.start);
        out += ',';
        clock.appendText(out, row.end);
        out += row.open ? ",1," : ",0,";
        out += hoursText(row.end - row.start);
        out += '\n';
        if (out.size() >= kChunk) {
            if (!write(out)) return false;
            out.clear();
        }
    }
    return write(out);
}

std::string sessionsCsv(const Report& report, LocalClock& clock) {
    std::string all;
    writeSessionsCsv(report, clock, [&](const std::string& chunk) {
        all += chunk;
        return true;
    });
    return all;
}

std::string summaryCsv(const Report& report, LocalClock& clock) {
    const UseFigures& t = report.total;
    std::string out = "key,value\n";
    auto add = [&](const char* key, const std::string& value) {
        out += key;
        out += ',';
        appendCsvField(out, value);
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
    return out;
}

bool writeCsvFolder(const Report& report, LocalClock& clock, const std::string& folder, std::string& error) {
    std::error_code failure;
    std::filesystem::create_directories(folder, failure);
    if (failure) {
        error = folder + ": " + failure.message();
        return false;
    }
    const std::filesystem::path dir(folder);
    auto text = [](const std::string& content) {
        return [content](const std::function<bool(const std::string&)>& write) { return write(content); };
    };
    return writeFile(dir / "modules.csv", text(modulesCsv(report, clock)), error) &&
           writeFile(dir / "clients.csv", text(clientsCsv(report)), error) &&
           writeFile(dir / "daily.csv", text(dailyCsv(report)), error) &&
           writeFile(
               dir / "sessions.csv",
               [&](const std::function<bool(const std::string&)>& write) {
                   return writeSessionsCsv(report, clock, write);
               },
               error) &&
           writeFile(dir / "summary.csv", text(summaryCsv(report, clock)), error);
}

std::string reportJson(const Report& report, LocalClock& clock) {
    std::string out = "{\"period\":{";
    appendJsonField(out, "from", formatDate(report.period.firstDay));
    out += ',';
    appendJsonField(out, "to", formatDate(report.period.lastDay));
    out += "},";
    appendJsonField(out, "time_zone", report.zone);
    out += ',';
    appendJsonSkipped(out, report.skipped);
    out += ",\"totals\":{";
    appendJsonField(out, "modules", static_cast<std::int64_t>(report.modules.size()));
    out += ',';
    appendJsonUses(out, report.total, clock);
    out += "},\n\"modules\":[";
    for (std::size_t i = 0; i < report.modules.size(); ++i) {
        out += i ? ",\n{" : "\n{";
        appendJsonField(out, "module", report.modules[i].name);
        out += ',';
        appendJsonUses(out, report.modules[i], clock);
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
    rows.push_back({"module", "sessions", "clients", "hours", "peak uses", "peak uses at"});
    for (const UseFigures& f : report.modules)
        rows.push_back({validUtf8(f.name), std::to_string(f.sessions), std::to_string(f.clients), hoursText(f.seconds),
                        std::to_string(f.peakUses), peakAt(clock, f.peakUses, f.peakUsesAt)});
    const UseFigures& t = report.total;
    rows.push_back({"total", std::to_string(t.sessions), std::to_string(t.clients), hoursText(t.seconds),
                    std::to_string(t.peakUses), peakAt(clock, t.peakUses, t.peakUsesAt)});
    std::string out = "Usage " + periodText(report) + "\n\n" + textTable(rows, 1);
    out += "\nPeak of distinct clients at one instant: " + std::to_string(t.peakClients);
    if (t.peakClients > 0) out += " at " + clock.text(t.peakClientsAt);
    out += '\n';
    if (report.skipped.total() > 0) out += skippedText(report.skipped) + '\n';
    return out;
}

std::string openUsesTable(const UsageData& data, LocalClock& clock) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"client", "module", "pid", "since", "last confirmed"});
    const auto open = openSessions(data);
    for (const Session* s : open)
        rows.push_back({validUtf8(data.clients[s->client]), validUtf8(data.modules[s->module]), std::to_string(s->pid),
                        clock.text(s->start), clock.text(s->end)});
    std::string out = textTable(rows, 2);
    out += std::to_string(open.size()) + " open session" + (open.size() == 1 ? "" : "s") + '\n';
    if (data.skipped.total() > 0) out += skippedText(data.skipped) + '\n';
    return out;
}

std::string openUsesJson(const UsageData& data, LocalClock& clock) {
    std::string out = "{";
    appendJsonField(out, "now", clock.text(static_cast<Seconds>(std::time(nullptr))));
    out += ',';
    appendJsonField(out, "time_zone", clock.zoneName());
    out += ',';
    appendJsonSkipped(out, data.skipped);
    out += ",\"open\":[";
    const auto open = openSessions(data);
    for (std::size_t i = 0; i < open.size(); ++i) {
        const Session& s = *open[i];
        out += i ? ",\n{" : "\n{";
        appendJsonField(out, "client", data.clients[s.client]);
        out += ',';
        appendJsonField(out, "module", data.modules[s.module]);
        out += ',';
        appendJsonField(out, "pid", s.pid);
        out += ',';
        appendJsonField(out, "since", clock.text(s.start));
        out += ',';
        appendJsonField(out, "last_confirmed", clock.text(s.end));
        out += '}';
    }
    out += "]}\n";
    return out;
}

std::string skippedText(const Skipped& skipped) {
    if (skipped.total() == 0) return {};
    return "skipped " + std::to_string(skipped.total()) + (skipped.total() == 1 ? " row: " : " rows: ") +
           std::to_string(skipped.badTime) + " with START or END not a YYYY-MM-DD HH:MM:SS time, " +
           std::to_string(skipped.endBeforeStart) + " with END before START";
}

}  // namespace stats
