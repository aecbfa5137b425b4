/*
 * Parses tallykeepd's own options alongside the shared command line. DaemonOptionParser::take
 * claims each argument whose name is in kNames and stores its raw text in given_, rejecting a
 * repeat or a missing value. finish then checks those values together in a fixed order and fills
 * DaemonOptions, returning the first problem's text. answerDaemonCommandLine lends the parser to
 * answerCommandLine, together with the program's name, version and usage.
 */
#include "daemon/CommandLine.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>

#include "db/Postgres.h"
#include "platform/Socket.h"
#include "service/CommandLine.h"

namespace {

// Beyond this a period means never in practice, and milliseconds of it still fit.
constexpr double kMostHours = 24.0 * 365 * 100;
// Upper bounds handed to wholeNumber for --backup-keep and --log-keep-days; a larger value is
// refused as bad text, not clamped.
constexpr long kMostKept = 100000;
constexpr long kMostDays = 36500;

// Holds one %s, between --listen and --database, so this is a format and not plain text.
constexpr const char* kUsage =
    "Usage: tallykeepd [--help | --version]\n"
    "       tallykeepd [--listen ADDR] [--status ADDR:PORT [--status-token-file FILE]\n"
    "                  [--web.config.file FILE [--status-admins USER[,USER...]]] [--reports-dir DIR]]\n"
    "                  [--database URL | --backup-dir DIR [--backup-every HOURS] [--backup-keep N]]\n"
    "                  [--log-keep-days N]\n"
    "\n"
    "Morlun Tallykeep's usage server without a window, for systemd (Type=notify). It serves on the port of\n"
    "its options file; SIGHUP reads the options file, the seat file and the token file again. Every minute\n"
    "the retention moves the ended uses older than \"retentionDays\" (100) from License/license.db into the\n"
    "history License/license-history.db, which keeps them \"historyDays\" (1825; 0 keeps none).\n"
    "\n"
    "Options:\n"
    "  -h, --help                 print this help and exit\n"
    "  -V, --version              print the version and exit\n"
    "  --listen ADDR              the usage port's address: every IPv4 interface by default, 127.0.0.1 or\n"
    "                             another numeric address, [::] (or an IPv6 address) for both families\n"
    "%s"
    "  --database URL             keep the usage records in PostgreSQL instead of License/license.db: a libpq\n"
    "                             URI, postgresql://USER@HOST[:PORT][,HOST2[:PORT]]/DBNAME[?PARAMS], with\n"
    "                             target_session_attrs=read-write for several hosts; the password only in\n"
    "                             ~/.pgpass or the file PGPASSFILE names, never in the URI; one server per\n"
    "                             database serves, a second one stands by without listening and takes over\n"
    "  --backup-dir DIR           snapshot the database into DIR once listening, then every HOURS, and\n"
    "                             the history with the first snapshot and after each change to it\n"
    "  --backup-every HOURS       hours between snapshots, a decimal number (default 24)\n"
    "  --backup-keep N            snapshots kept, the oldest removed first (default 7)\n"
    "  --log-keep-days N          remove daily log files of days more than N days ago, at start-up and\n"
    "                             once a day (default: keep them all)\n"
    "\n"
    "Environment:\n"
    "  MORLUN_TALLYKEEP  the installation folder, holding License/ and Log/; when unset or empty:\n"
    "                    $XDG_DATA_HOME/tallykeep, else ~/.local/share/tallykeep\n"
    "  PGPASSFILE        the password file for --database (default ~/.pgpass)\n"
    "Exit status: 0 after a clean stop, 1 when it could not serve, another server took its database over or\n"
    "it lost acknowledged writes, 2 on a bad command line.\n";

// Keys given_, so a repeat is caught by name whichever spelling ("--x V" or "--x=V") it used.
enum class Name { Listen, Database, BackupDir, BackupEvery, BackupKeep, LogKeepDays };

// Matched against the text before the first '=' exactly, so an abbreviation or a different case is
// not claimed here.
const std::map<std::string_view, Name> kNames{
    {"--listen", Name::Listen},          {"--database", Name::Database},
    {"--backup-dir", Name::BackupDir},   {"--backup-every", Name::BackupEvery},
    {"--backup-keep", Name::BackupKeep}, {"--log-keep-days", Name::LogKeepDays},
};

// A whole decimal number from 0 to most; nothing for any other text.
std::optional<long> wholeNumber(const std::string& text, long most) {
    long value = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no leading blank or '+', and reports a value too large for long as an error
    // rather than clamping it.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // "12abc" stops at 'a' and is refused; "-5" parses and is refused by the sign check; "-0"
    // parses to 0 and passes.
    if (error != std::errc() || stop != end || value < 0 || value > most) return std::nullopt;
    return value;
}

// "ADDR" or "[IPV6]" as a numeric address without brackets; nothing for anything else.
std::optional<std::string> listenAddress(const std::string& text) {
    // The size check sends "[]" on to the unbracketed test, where it fails; "[::1]" yields "::1".
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        const std::string inner = text.substr(1, text.size() - 2);
        if (platform::isIpv6Address(inner)) return inner;
        return std::nullopt;
    }
    // A bare IPv6 address such as "::1" is accepted as well, though the usage asks for brackets.
    if (platform::isIpv4Address(text) || platform::isIpv6Address(text)) return text;
    return std::nullopt;
}

// The daemon's own options: each "--name VALUE" or "--name=VALUE", once.
class DaemonOptionParser : public OwnOptionParser {
public:
    explicit DaemonOptionParser(DaemonOptions& options) : options_(options) {}

    // Returns false only for a name it does not own, leaving it to the shared parser; once claimed
    // it returns true, with problem set when the argument is bad.
    bool take(int argc, const char* const* argv, int& i, std::string& problem) override {
        const std::string_view argument = argv[i];
        const std::size_t equals = argument.find('=');
        const std::string_view name = argument.substr(0, equals);
        const auto found = kNames.find(name);
        if (found == kNames.end()) return false;
        // Any second occurrence is refused, even one with the same value.
        if (given_.count(found->second)) {
            problem = std::string(name) + " given twice";
            return true;
        }
        std::string value;
        if (equals != std::string_view::npos) {
            value = std::string(argument.substr(equals + 1));
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it is, so "--listen --database" makes
            // "--database" the address.
            value = argv[++i];
        }
        // Both "--listen=" and a trailing "--listen" end here.
        if (value.empty()) {
            problem = std::string(name) + " needs a value";
            return true;
        }
        given_[found->second] = value;
        return true;
    }

    // Runs after every argument was taken. Fields set before a later check fails stay set in
    // options_; an empty return means all passed.
    std::string finish() override {
        if (given_.count(Name::Listen)) {
            const std::optional<std::string> address = listenAddress(given_[Name::Listen]);
            if (!address) {
                return "--listen wants a numeric IPv4 address or an IPv6 address in brackets, not '" +
                       given_[Name::Listen] + "'";
            }
            options_.listenAddress = *address;
        }
        if (given_.count(Name::Database)) {
            // The value is not echoed: it may hold a password.
            const std::string& url = given_[Name::Database];
            if (!pg::isUri(url)) return "--database wants a libpq URI, postgresql://USER@HOST[:PORT]/DBNAME[?PARAMS]";
            // A URI whose redacted form differs from itself carries a password.
            if (pg::redactedUri(url) != url)
                return "--database must not carry a password, since every user can read a command line: put it "
                       "in ~/.pgpass or the file PGPASSFILE names";
            if (given_.count(Name::BackupDir))
                return "--backup-dir snapshots the SQLite database only: back a PostgreSQL database up with "
                       "pg_dump or pg_basebackup";
            options_.database = url;
        }
        // Checked before --backup-dir is copied, so backups.folder is never set for a rejected
        // combination.
        if ((given_.count(Name::BackupEvery) || given_.count(Name::BackupKeep)) && !given_.count(Name::BackupDir))
            return "--backup-every and --backup-keep need --backup-dir";
        if (given_.count(Name::BackupDir)) options_.backups.folder = given_[Name::BackupDir];
        if (given_.count(Name::BackupEvery)) {
            const std::string& text = given_[Name::BackupEvery];
            char* end = nullptr;
            // strtod accepts forms such as "1e2" and leading blanks; the end check refuses
            // trailing text, and isfinite refuses "inf" and "nan".
            const double hours = std::strtod(text.c_str(), &end);
            if (end != text.c_str() + text.size() || !std::isfinite(hours) || hours <= 0 || hours > kMostHours)
                return "--backup-every wants a number of hours above 0, not '" + text + "'";
            // 1.5 hours gives 1.5 × 3600000 = 5400000 ms; kMostHours keeps the product well inside
            // long long.
            options_.backups.every = std::chrono::milliseconds(static_cast<long long>(std::llround(hours * 3600000.0)));
            // A tiny positive value such as 1e-9 rounds to 0 ms and is raised to 1 ms, so the
            // period is never zero.
            if (options_.backups.every.count() < 1) options_.backups.every = std::chrono::milliseconds(1);
        }
        if (given_.count(Name::BackupKeep)) {
            const std::optional<long> keep = wholeNumber(given_[Name::BackupKeep], kMostKept);
            // "0" parses but is refused here, so at least one snapshot is kept; the accepted range
            // is 1 to kMostKept.
            if (!keep || *keep < 1)
                return "--backup-keep wants a whole number from 1, not '" + given_[Name::BackupKeep] + "'";
            options_.backups.keep = static_cast<std::size_t>(*keep);
        }
        if (given_.count(Name::LogKeepDays)) {
            const std::optional<long> days = wholeNumber(given_[Name::LogKeepDays], kMostDays);
            // Unlike --backup-keep, 0 is accepted here.
            if (!days)
                return "--log-keep-days wants a whole number of days from 0, not '" + given_[Name::LogKeepDays] + "'";
            options_.logKeepDays = static_cast<int>(*days);
        }
        return {};
    }

private:
    DaemonOptions& options_;
    std::map<Name, std::string> given_;
};

constexpr CommandLineProgram kProgram{"tallykeepd", TALLYKEEP_VERSION, kUsage};

}  // namespace

std::optional<int> answerDaemonCommandLine(int argc, const char* const* argv, DaemonOptions& options, std::FILE* out,
                                           std::FILE* err) {
    // The parser refers to options, so answerCommandLine fills it before this call returns.
    DaemonOptionParser own(options);
    return answerCommandLine(kProgram, argc, argv, options.status, &own, out, err);
}
