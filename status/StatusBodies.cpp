#include "status/StatusBodies.h"

#include <map>
#include <set>
#include <string_view>

#include "platform/LocalTime.h"
#include "status/Exposition.h"
#include "util/Json.h"

namespace status {

namespace {

// "YYYY-MM-DD HH:MM:SS" as the store keeps it, as ISO 8601 UTC; anything else is shown as it is.
std::string isoTime(const std::string& sqliteUtc) {
    if (sqliteUtc.size() != 19 || sqliteUtc[10] != ' ') return sqliteUtc;
    std::string iso = sqliteUtc;
    iso[10] = 'T';
    return iso + 'Z';
}

// Appends "name":"time" with the store's time written as ISO 8601 UTC, without a string of its own: the
// uses list writes two per use.
void appendTime(std::string& out, const char* name, const std::string& sqliteUtc) {
    if (sqliteUtc.size() != 19 || sqliteUtc[10] != ' ' ||
        sqliteUtc.find_first_not_of("0123456789-: ") != std::string::npos) {
        out.append("\"").append(name).append("\":");
        util::appendJsonString(out, sqliteUtc, util::JsonStyle::InertInHtml);
        return;
    }
    out.append("\"")
        .append(name)
        .append("\":\"")
        .append(sqliteUtc, 0, 10)
        .append("T")
        .append(sqliteUtc, 11, 8)
        .append("Z\"");
}

void appendMember(std::string& out, const char* name, const std::string& text) {
    out.append("\"").append(name).append("\":");
    util::appendJsonString(out, text, util::JsonStyle::InertInHtml);
}

void appendNumber(std::string& out, const char* name, std::uint64_t value) {
    out.append("\"").append(name).append("\":").append(std::to_string(value));
}

struct ModuleFigures {
    std::size_t uses = 0;
    std::set<std::string_view> clients;
};

// Per module: its open uses and distinct clients; the seated modules are there even without uses.
std::map<std::string_view, ModuleFigures> modulesOf(const std::vector<StatusSource::Use>& uses,
                                                    const SeatFile::Seats* seats) {
    std::map<std::string_view, ModuleFigures> modules;
    for (const StatusSource::Use& use : uses) {
        ModuleFigures& figures = modules[use.module];
        ++figures.uses;
        figures.clients.insert(use.client);
    }
    if (seats != nullptr) {
        for (const auto& entry : *seats) modules[entry.first];
    }
    return modules;
}

// The families every Prometheus client library exports for its process, with their names and meanings.
void appendProcessFigures(Exposition& out, const platform::ProcessFigures& process) {
    out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out.sample("process_cpu_seconds_total", {}, process.cpuSeconds);
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.sample("process_resident_memory_bytes", {}, static_cast<double>(process.residentBytes));
    out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.sample("process_virtual_memory_bytes", {}, static_cast<double>(process.virtualBytes));
    out.family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.sample("process_open_fds", {}, static_cast<double>(process.openFds));
    out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.sample("process_max_fds", {}, static_cast<double>(process.maxFds));
}

const std::vector<StatusSource::Use>& usesOf(const StatusSnapshot& state) {
    static const std::vector<StatusSource::Use> kNone;
    return state.uses ? *state.uses : kNone;
}

}  // namespace

std::string metricsText(const StatusSnapshot& state) {
    Exposition out;
    out.family("tallykeep_build_info", "gauge", "Always 1; the version and source commit of the running program.");
    out.sample("tallykeep_build_info", {{"version", state.version}, {"revision", state.revision}}, 1);
    out.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    out.sample("process_start_time_seconds", {}, static_cast<double>(state.started));
    if (state.process) appendProcessFigures(out, *state.process);
    out.family("tallykeep_listening", "gauge", "1 while the usage port is listening, else 0.");
    out.sample("tallykeep_listening", {}, state.listening ? 1 : 0);
    out.family("tallykeep_listen_port", "gauge", "The configured usage port.");
    out.sample("tallykeep_listen_port", {}, state.port);

    std::map<std::string_view, std::size_t> perModule(state.counts.perModule.begin(), state.counts.perModule.end());
    // Seated modules and those seen since start-up stay at 0, so that rates and alerts over them go on.
    for (const std::string& module : state.modulesSeen) perModule.try_emplace(module, 0);
    if (state.seats) {
        for (const auto& entry : *state.seats) perModule.try_emplace(entry.first, 0);
    }
    out.family("tallykeep_uses_open", "gauge", "Open uses, by module.");
    for (const auto& [module, uses] : perModule) {
        out.sample("tallykeep_uses_open", {{"module", module}}, static_cast<double>(uses));
    }
    out.family("tallykeep_clients_open", "gauge", "Distinct clients with an open use.");
    out.sample("tallykeep_clients_open", {}, static_cast<double>(state.counts.clients));

    out.append(state.requestFamilies);

    const StatusSource::Closed& closed = state.closed;
    out.family("tallykeep_uses_closed_total", "counter", "Uses ended, by what ended them.");
    out.sample("tallykeep_uses_closed_total", {{"reason", "disconnect"}}, static_cast<double>(closed.disconnect));
    out.sample("tallykeep_uses_closed_total", {{"reason", "stale"}}, static_cast<double>(closed.stale));
    out.sample("tallykeep_uses_closed_total", {{"reason", "retention"}}, static_cast<double>(closed.retention));
    out.sample("tallykeep_uses_closed_total", {{"reason", "admin"}}, static_cast<double>(closed.admin));
    out.family("tallykeep_db_write_failures_total", "counter", "Failed attempts to write to the usage database.");
    out.sample("tallykeep_db_write_failures_total", {}, static_cast<double>(state.writeFailures));
    out.family("tallykeep_pending_writes", "gauge", "Usage writes not stored yet: queued, being written or waiting after a failure.");
    out.sample("tallykeep_pending_writes", {}, static_cast<double>(state.pendingWrites));
    out.family("tallykeep_history_uses", "gauge", "Ended uses in the history the retention moves them into.");
    out.sample("tallykeep_history_uses", {}, static_cast<double>(state.history.uses));
    out.family("tallykeep_history_moved_total", "counter", "Uses the retention moved into the history.");
    out.sample("tallykeep_history_moved_total", {}, static_cast<double>(state.history.moved));
    if (state.backups.configured) {
        out.family("tallykeep_backups_total", "counter", "Snapshots of the usage database taken.");
        out.sample("tallykeep_backups_total", {}, static_cast<double>(state.backups.taken));
        out.family("tallykeep_backup_failures_total", "counter", "Snapshots of the usage database that failed.");
        out.sample("tallykeep_backup_failures_total", {}, static_cast<double>(state.backups.failures));
        out.family("tallykeep_last_backup_timestamp_seconds", "gauge",
                   "When the last snapshot was taken, in seconds since the epoch; 0 before the first.");
        out.sample("tallykeep_last_backup_timestamp_seconds", {}, static_cast<double>(state.backups.lastTaken));
        out.family("tallykeep_backup_period_seconds", "gauge", "The time between two snapshots, as configured.");
        out.sample("tallykeep_backup_period_seconds", {}, state.backups.periodSeconds);
    }
    out.family("tallykeep_oldest_pending_write_seconds", "gauge",
               "Age of the oldest write not stored in the usage database yet; 0 when every write is stored.");
    out.sample("tallykeep_oldest_pending_write_seconds", {}, state.oldestPendingWriteSeconds);
    out.family("tallykeep_last_commit_timestamp_seconds", "gauge",
               "When the database writer last committed, in seconds since the epoch; 0 before its first commit.");
    out.sample("tallykeep_last_commit_timestamp_seconds", {}, state.lastCommitTime);
    out.family("tallykeep_connections_open", "gauge", "Usage connections open now.");
    out.sample("tallykeep_connections_open", {}, static_cast<double>(state.connectionsOpen));
    out.family("tallykeep_connections_evicted_total", "counter", "Silent usage connections closed to make room.");
    out.sample("tallykeep_connections_evicted_total", {}, static_cast<double>(state.connectionsEvicted));
    out.family("tallykeep_connections_limit", "gauge",
               "Usage connections allowed at once, after the descriptor limit.");
    out.sample("tallykeep_connections_limit", {}, static_cast<double>(state.connectionsLimit));
    if (state.seats) {
        out.family("tallykeep_seats", "gauge", "Seats of a module, from License/seats.json.");
        for (const auto& [module, count] : *state.seats) out.sample("tallykeep_seats", {{"module", module}}, count);
    }
    return out.text();
}

std::string statusJson(const StatusSnapshot& state) {
    std::size_t usesOpen = 0;
    for (const auto& entry : state.counts.perModule) usesOpen += entry.second;
    std::string out = "{";
    appendMember(out, "version", state.version);
    out += ',';
    appendMember(out, "started", isoTime(platform::utcText(state.started)));
    out += ',';
    appendMember(out, "now", isoTime(platform::utcText(state.now)));
    // For the page, which shows people the server's local time.
    out.append(",\"utc_offset_seconds\":").append(std::to_string(state.utcOffset)).append(",");
    appendMember(out, "zone", state.zone);
    out.append(",\"listening\":").append(state.listening ? "true" : "false").append(",");
    out.append("\"port\":").append(std::to_string(state.port)).append(",");
    appendNumber(out, "uses_open", usesOpen);
    out += ',';
    appendNumber(out, "clients_open", state.counts.clients);
    out += ',';
    appendNumber(out, "pending_writes", state.pendingWrites);
    out += ',';
    appendNumber(out, "db_write_failures", state.writeFailures);
    out += ',';
    appendMember(out, "installation_folder", state.installationFolder);
    out += '}';
    return out;
}

std::string usesJson(const StatusSnapshot& state, const std::string* module, const std::string* client) {
    const std::vector<StatusSource::Use>& all = usesOf(state);
    std::string out = "{\"uses\":[";
    out.reserve(all.size() * 128);
    bool first = true;
    for (const StatusSource::Use& use : all) {
        if ((module != nullptr && use.module != *module) || (client != nullptr && use.client != *client)) continue;
        out += first ? "{" : ",{";
        first = false;
        appendMember(out, "client", use.client);
        out += ',';
        appendMember(out, "module", use.module);
        out.append(",\"pid\":").append(std::to_string(use.pid)).append(",");
        appendTime(out, "start", use.start);
        out += ',';
        appendTime(out, "confirmed", use.confirmed);
        out += '}';
    }
    out += "]}";
    return out;
}

std::string modulesJson(const StatusSnapshot& state) {
    const SeatFile::Seats* seats = state.seats.get();
    std::string out = "{\"modules\":[";
    bool first = true;
    for (const auto& [module, figures] : modulesOf(usesOf(state), seats)) {
        out += first ? "{" : ",{";
        first = false;
        appendMember(out, "module", std::string(module));
        out += ',';
        appendNumber(out, "uses", figures.uses);
        out += ',';
        appendNumber(out, "clients", figures.clients.size());
        out += ",\"seats\":";
        auto seat = seats ? seats->find(module) : SeatFile::Seats::const_iterator();
        out += seats && seat != seats->end() ? std::to_string(seat->second) : std::string("null");
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace status
