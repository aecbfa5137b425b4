/*
 * Turns one StatusSnapshot into the status listener's reply bodies: Prometheus text for /metrics,
 * and JSON documents for the status, the open uses and the modules. Each public function reads
 * only the snapshot it is handed, builds its body with Exposition or util::JsonWriter, and returns
 * the finished text. The helpers in the anonymous namespace do three jobs: they rewrite the
 * store's "YYYY-MM-DD HH:MM:SS" times as ISO 8601 UTC, tally uses and distinct clients per module,
 * and stand in an empty use list when the snapshot carries none. Names and views taken from the
 * snapshot stay valid only while that snapshot lives.
 */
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
    // Only the length and the separator at index 10 are checked here. A matching value in the
    // shape "YYYY-MM-DD HH:MM:SS" becomes "YYYY-MM-DDTHH:MM:SSZ": the space turns into 'T' and 'Z'
    // is appended. Any other text comes back unchanged.
    if (sqliteUtc.size() != 19 || sqliteUtc[10] != ' ') return sqliteUtc;
    std::string iso = sqliteUtc;
    iso[10] = 'T';
    return iso + 'Z';
}

// The store's time written as ISO 8601 UTC, without a string of its own: the uses list writes two per use.
// Anything else is passed on as the text it is.
void writeTime(util::JsonWriter& json, const std::string& sqliteUtc) {
    // The characters are checked as well as the shape, because the result is written raw, with no
    // escaping. Only digits, '-', ':' and space may pass, so no quote or backslash can reach the
    // output; anything else goes through json.string and is escaped there.
    if (sqliteUtc.size() != 19 || sqliteUtc[10] != ' ' ||
        sqliteUtc.find_first_not_of("0123456789-: ") != std::string::npos) {
        json.string(sqliteUtc);
        return;
    }
    // The 22 bytes written are laid out as follows: a quote at 0, the date in 1..10, 'T' at 11,
    // the time in 12..19, 'Z' at 20 and a closing quote at 21. The 23rd byte stays zero and is not
    // written.
    char iso[23] = {'"'};
    sqliteUtc.copy(iso + 1, 10, 0);
    iso[11] = 'T';
    // The time part starts after the space at index 11 and is 8 characters long ("HH:MM:SS").
    sqliteUtc.copy(iso + 12, 8, 11);
    iso[20] = 'Z';
    iso[21] = '"';
    // The bytes already form a complete quoted JSON string, so they are appended as they are and
    // no temporary std::string is built.
    json.raw(std::string_view(iso, 22));
}

// The tally for one module. clients holds views into the snapshot's use list, so a client with
// several uses of the module counts once, and the figures must not outlive the snapshot.
struct ModuleFigures {
    std::size_t uses = 0;
    std::set<std::string_view> clients;
};

// Per module: its open uses and distinct clients; the seated modules are there even without uses.
std::map<std::string_view, ModuleFigures> modulesOf(const std::vector<StatusSnapshot::Use>& uses,
                                                    const SeatFile::Seats* seats) {
    // The keys are views into the use list and into the seats map, and std::map keeps them sorted,
    // so modulesJson lists the modules by name.
    std::map<std::string_view, ModuleFigures> modules;
    for (const StatusSnapshot::Use& use : uses) {
        // operator[] starts a module at zero uses and no clients the first time it is seen.
        ModuleFigures& figures = modules[use.module];
        ++figures.uses;
        figures.clients.insert(use.client);
    }
    if (seats != nullptr) {
        // operator[] alone inserts an empty tally for a seated module that has no uses, and leaves
        // an existing tally unchanged.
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

// A snapshot without the uses part reads as an empty list, so usesJson and modulesJson write no
// uses instead of dereferencing null. The static vector lives as long as the program, so the
// returned reference stays valid.
const std::vector<StatusSnapshot::Use>& usesOf(const StatusSnapshot& state) {
    static const std::vector<StatusSnapshot::Use> kNone;
    return state.uses ? *state.uses : kNone;
}

}  // namespace

std::string metricsText(const StatusSnapshot& state) {
    Exposition out;
    out.family("tallykeep_build_info", "gauge", "Always 1; the version and source commit of the running program.");
    out.sample("tallykeep_build_info", {{"version", state.version}, {"revision", state.revision}}, 1);
    out.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    out.sample("process_start_time_seconds", {}, static_cast<double>(state.started));
    // The process families are written only when the snapshot carries process figures; without
    // them these families are absent, not zero.
    if (state.process) appendProcessFigures(out, *state.process);
    out.family("tallykeep_active", "gauge",
               "1 while this server serves the usage records, 0 while it waits as a standby for another that does.");
    out.sample("tallykeep_active", {}, state.active ? 1 : 0);
    out.family("tallykeep_listening", "gauge", "1 while the usage port is listening, else 0.");
    out.sample("tallykeep_listening", {}, state.listening ? 1 : 0);
    out.family("tallykeep_listen_port", "gauge", "The configured usage port.");
    out.sample("tallykeep_listen_port", {}, state.port);

    // The counts are copied into a map keyed by view so that modules can be added below at zero.
    // try_emplace never overwrites, so a module with open uses keeps its count, and the map sorts
    // the samples by module name.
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

    // The request families arrive already formatted in the snapshot and are appended unchanged,
    // between the open-use and the closed-use families.
    out.append(state.requestFamilies);

    const StatusSnapshot::Closed& closed = state.closed;
    // All four reasons are written on every scrape, even at zero, so each series exists from the
    // first scrape on.
    out.family("tallykeep_uses_closed_total", "counter", "Uses ended, by what ended them.");
    out.sample("tallykeep_uses_closed_total", {{"reason", "disconnect"}}, static_cast<double>(closed.disconnect));
    out.sample("tallykeep_uses_closed_total", {{"reason", "stale"}}, static_cast<double>(closed.stale));
    out.sample("tallykeep_uses_closed_total", {{"reason", "retention"}}, static_cast<double>(closed.retention));
    out.sample("tallykeep_uses_closed_total", {{"reason", "admin"}}, static_cast<double>(closed.admin));
    out.family("tallykeep_db_write_failures_total", "counter", "Failed attempts to write to the usage database.");
    out.sample("tallykeep_db_write_failures_total", {}, static_cast<double>(state.writeFailures));
    out.family("tallykeep_database_up", "gauge",
               "1 while the usage database can be used (its last open or commit reached it), else 0.");
    out.sample("tallykeep_database_up", {}, state.databaseUp ? 1.0 : 0.0);
    out.family("tallykeep_pending_writes", "gauge",
               "Usage writes not stored yet: queued, being written or waiting after a failure.");
    out.sample("tallykeep_pending_writes", {}, static_cast<double>(state.pendingWrites));
    out.family("tallykeep_history_uses", "gauge", "Ended uses in the history the retention moves them into.");
    out.sample("tallykeep_history_uses", {}, static_cast<double>(state.history.uses));
    out.family("tallykeep_history_moved_total", "counter", "Uses the retention moved into the history.");
    out.sample("tallykeep_history_moved_total", {}, static_cast<double>(state.history.moved));
    // The backup families exist only when backups are configured, so an installation without
    // backups has no backup series at all rather than zeros.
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
    // One tallykeep_seats sample per module named in the seats map; without the map the family is
    // left out.
    if (state.seats) {
        out.family("tallykeep_seats", "gauge", "Seats of a module, from License/seats.json.");
        for (const auto& [module, count] : *state.seats) out.sample("tallykeep_seats", {{"module", module}}, count);
    }
    return out.text();
}

std::string statusJson(const StatusSnapshot& state) {
    std::size_t usesOpen = 0;
    // uses_open is the sum of the per-module counts; for example, {a: 2, b: 3} gives 5.
    for (const auto& entry : state.counts.perModule) usesOpen += entry.second;
    util::JsonWriter json(util::JsonStyle::InertInHtml);
    json.beginObject();
    json.key("version").string(state.version);
    // platform::utcText gives the store's format, which isoTime turns into ISO 8601. Any other
    // shape is passed through unchanged.
    json.key("started").string(isoTime(platform::utcText(state.started)));
    json.key("now").string(isoTime(platform::utcText(state.now)));
    // For the page, which shows people the server's local time.
    json.key("utc_offset_seconds").integer(state.utcOffset);
    json.key("zone").string(state.zone);
    json.key("active").boolean(state.active);
    json.key("listening").boolean(state.listening);
    json.key("port").integer(state.port);
    json.key("uses_open").integer(usesOpen);
    json.key("clients_open").integer(state.counts.clients);
    json.key("pending_writes").integer(state.pendingWrites);
    json.key("db_write_failures").integer(state.writeFailures);
    json.key("installation_folder").string(state.installationFolder);
    json.endObject();
    return json.take();
}

std::string usesJson(const StatusSnapshot& state, const std::string* module, const std::string* client) {
    const std::vector<StatusSnapshot::Use>& all = usesOf(state);
    util::JsonWriter json(util::JsonStyle::InertInHtml);
    json.beginObject().key("uses").beginArray();
    for (const StatusSnapshot::Use& use : all) {
        // A null module or client means no filter on that field. When both are given, a use must
        // match both exactly; for example, module "m" with a null client lists every use of "m".
        if ((module != nullptr && use.module != *module) || (client != nullptr && use.client != *client)) continue;
        json.beginObject();
        json.key("client").string(use.client);
        json.key("module").string(use.module);
        json.key("pid").integer(use.pid);
        json.key("start");
        // writeTime writes the value directly after the key, without building an intermediate
        // string.
        writeTime(json, use.start);
        json.key("confirmed");
        writeTime(json, use.confirmed);
        json.endObject();
    }
    json.endArray().endObject();
    return json.take();
}

std::string modulesJson(const StatusSnapshot& state) {
    // The pointer is null when the snapshot has no seats map; every module is then written with
    // "seats": null.
    const SeatFile::Seats* seats = state.seats.get();
    util::JsonWriter json(util::JsonStyle::InertInHtml);
    json.beginObject().key("modules").beginArray();
    // The temporary map from modulesOf is kept alive for the whole loop by the range-for, and its
    // keys point into the snapshot's uses and seats.
    for (const auto& [module, figures] : modulesOf(usesOf(state), seats)) {
        json.beginObject();
        json.key("module").string(module);
        json.key("uses").integer(figures.uses);
        json.key("clients").integer(figures.clients.size());
        json.key("seats");
        // The default iterator is never used when seats is null, because the test below checks
        // seats before comparing with end(). A module without a seat count gets null.
        const auto seat = seats ? seats->find(module) : SeatFile::Seats::const_iterator();
        if (seats && seat != seats->end())
            json.integer(seat->second);
        else
            json.null();
        json.endObject();
    }
    json.endArray().endObject();
    return json.take();
}

}  // namespace status
