/*
 * Turns the command line of tallykeep-stats into an Arguments value, then resolves from it what
 * the report reads and covers. parseArguments walks the arguments once, storing each option, and
 * only after the loop rejects combinations of options that make no sense together. The other
 * functions take its result: resolveSites turns the --db values into uniquely named sites,
 * historiesOf finds one history path per site in the same order, and resolvePeriod or
 * monthlyPeriod turns the dates into the first and last day of the report. Each failure is a
 * one-line status, without the usage text.
 */
#include "stats/Arguments.h"

#include <filesystem>
#include <string_view>

#include "db/Postgres.h"
#include "db/UsageTable.h"
#include "platform/FileSystem.h"
#include "stats/Period.h"

namespace stats {

// The text shown for --help; every option it lists has to match a branch of parseArguments, and
// each option said to take a value has to appear in its takesValue list.
const char* const kUsage =
    "Usage: tallykeep-stats [--db [NAME=]PATH]... [--history PATH | --no-history] [--seats FILE]\n"
    "                       [--groups FILE] [--from YYYY-MM-DD]\n"
    "                       [--to YYYY-MM-DD] [--weeks N] [--target-at-seats PERCENT] [--csv DIR] [--html FILE]\n"
    "                       [--json] [--by-group]\n"
    "       tallykeep-stats --now [--db [NAME=]PATH]... [--json]\n"
    "       tallykeep-stats --monthly-report DIR [--keep N] [--month YYYY-MM] [--db [NAME=]PATH]...\n"
    "                       [--history PATH | --no-history] [--seats FILE] [--groups FILE]\n"
    "                       [--target-at-seats PERCENT]\n"
    "\n"
    "Usage figures of Tallykeep's usage database, computed exactly from its records.\n"
    "\n"
    "  --db PATH       the database (default: License/license.db in the installation folder, MORLUN_TALLYKEEP);\n"
    "                  repeat it for several servers, each a site, optionally named: --db NAME=PATH; a\n"
    "                  PostgreSQL database as a URI: --db postgresql://HOST/DATABASE (passwords in ~/.pgpass)\n"
    "  --history PATH  the history of the one database: the ended uses its retention moved out of it\n"
    "                  (default: license-history.db beside each database file, when present; a PostgreSQL\n"
    "                  database has none)\n"
    "  --no-history    read the databases alone, without their histories\n"
    "  --seats FILE    the seat file (default: License/seats.json in the installation folder, when present)\n"
    "  --groups FILE   the groups of clients (default: License/groups.json in the installation folder, when\n"
    "                  present): {\"groups\": {\"GROUP\": [\"PATTERN\", ...], ...}}\n"
    "  --from DATE     first local day of the period (default: 29 days before --to; with --weeks N, the\n"
    "                  first day of those N weeks)\n"
    "  --to DATE       last local day of the period (default: today)\n"
    "  --csv DIR       write modules.csv, clients.csv, daily.csv, weekly.csv, sites.csv, groups.csv,\n"
    "                  sessions.csv and summary.csv into DIR\n"
    "  --html FILE     write a self-contained HTML report with charts\n"
    "  --weeks N       the weekly figures cover the N ISO weeks up to --to (from the week of the first\n"
    "                  session on) instead of the weeks of the period; without --from, so does the period\n"
    "  --target-at-seats PERCENT\n"
    "                  the share of in-use time at the seats that suggested_seats allows (default 5)\n"
    "  --json          print the figures as one JSON document\n"
    "  --by-group      print the groups' figures below the table of the modules\n"
    "  --now           list the sessions open at this moment instead\n"
    "  --monthly-report DIR\n"
    "                  write the report of the last whole month into DIR/YYYY-MM (created whole: written\n"
    "                  under a temporary name, then renamed): report.html and the CSV files of --csv\n"
    "  --keep N        with --monthly-report: then remove all but the newest N month folders of DIR\n"
    "  --month YYYY-MM with --monthly-report: that month instead of the last whole one\n"
    "  --help          show this text\n"
    "Without --csv, --html or --json a table of the modules is printed. Options may be combined.\n"
    "Environment: TALLYKEEP_CHART_JS names the Chart.js file copied into the HTML page (default: the one of\n"
    "Debian's libjs-chart.js, /usr/share/javascript/chart.js/chart.min.js).\n"
    "Exit codes: 0 done, 1 a database, the seat file or the groups file could not be read or an output not\n"
    "written, 2 bad arguments.\n";

namespace {

// Upper bound for --keep: 1200 months are a hundred years of month folders.
constexpr std::size_t kMaxKeptMonths = 1200;

// The option's value: after its '=', else the next argument, which it then takes.
base::Result<std::string> takeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& option,
                                    const std::optional<std::string>& inlineValue) {
    // An inline value wins even when empty, so "--db=" fails rather than taking the next argument;
    // otherwise the next argument is taken whatever it looks like ("--db --json" makes "--json"
    // the path), and advancing i makes the caller's loop skip it.
    std::string value;
    if (inlineValue)
        value = *inlineValue;
    else if (i + 1 < args.size())
        value = args[++i];
    // Empty covers both a missing next argument and an empty string given as one.
    if (value.empty()) return base::Status::failure("option " + option + " needs a value");
    return value;
}

// "5", "2.5", "0.25": a percentage from 0 to 100 with at most two decimals, in hundredths.
std::optional<std::int64_t> parsePercent(const std::string& text) {
    // Only the first '.' splits: in "1.2.3" the decimals "2.3" fail the digit test, so at most one
    // point is accepted.
    const auto point = text.find('.');
    const std::string whole = text.substr(0, point),
                      decimals = point == std::string::npos ? "" : text.substr(point + 1);
    auto digits = [](const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; };
    // A whole part of at most three digits keeps stoll in range; "5." (point, no decimals) and
    // ".5" (no whole part) are both rejected.
    if (whole.empty() || whole.size() > 3 || !digits(whole) || decimals.size() > 2 || !digits(decimals) ||
        (point != std::string::npos && decimals.empty()))
        return std::nullopt;
    // The decimals are padded to two digits: "2.5" gives 2*100 + 50 = 250, "0.25" gives 25, "100"
    // gives 10000.
    const std::int64_t hundredths =
        std::stoll(whole) * 100 + (decimals.empty() ? 0 : std::stoll(decimals + std::string(2 - decimals.size(), '0')));
    // Above 100 percent fails here: "100.01" gives 10001 and "999" gives 99900, both rejected.
    if (hundredths > 10000) return std::nullopt;
    return hundredths;
}

base::Result<Day> takeDate(const std::string& option, const std::string& value) {
    // Checking the date is left to parseDate; this only adds the option and the value to its
    // failure.
    const std::optional<Day> day = parseDate(value);
    if (!day) return base::Status::failure("option " + option + ": '" + value + "' is not a date YYYY-MM-DD");
    return *day;
}

}  // namespace

base::Result<Arguments> parseArguments(const std::vector<std::string>& args) {
    Arguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> inlineValue;
        // Only arguments beginning with "--" are split, at their first '=': "--db=north=/srv/a.db"
        // gives option "--db" and value "north=/srv/a.db"; "-h=x" stays one unknown option.
        if (const auto equals = option.find('='); option.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = option.substr(equals + 1);
            option.resize(equals);
        }
        // This list decides which options consume a value; an option missing from it but handled
        // below would see an empty value.
        const bool takesValue = option == "--db" || option == "--history" || option == "--seats" ||
                                option == "--from" || option == "--to" || option == "--csv" || option == "--html" ||
                                option == "--weeks" || option == "--groups" || option == "--target-at-seats" ||
                                option == "--monthly-report" || option == "--keep" || option == "--month";
        // A flag such as "--json=1" is refused instead of its value being ignored.
        if (!takesValue && inlineValue) return base::Status::failure("option " + option + " takes no value");
        std::string value;
        if (takesValue) {
            base::Result<std::string> taken = takeValue(args, i, option, inlineValue);
            if (!taken.ok()) return taken.status();
            value = std::move(taken.value());
        }

        if (option == "--db") {
            // --db is the only option that collects repeats; every other option keeps the last
            // value given.
            out.dbs.push_back(value);
        } else if (option == "--history") {
            out.history = value;
        } else if (option == "--no-history") {
            out.noHistory = true;
        } else if (option == "--seats") {
            out.seats = value;
        } else if (option == "--from" || option == "--to") {
            const base::Result<Day> day = takeDate(option, value);
            if (!day.ok()) return day.status();
            (option == "--from" ? out.from : out.to) = day.value();
        } else if (option == "--weeks") {
            // Four digits at most keep stoll in range; text with any non-digit becomes 0, which
            // the range check then rejects with the same message.
            const bool digits = value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
            const Day weeks = digits ? std::stoll(value) : 0;
            // kMaxPeriodDays / 7 is 36600 / 7 = 5228 weeks, so N whole weeks always fit in the
            // longest period.
            if (weeks < 1 || weeks > kMaxPeriodDays / 7)
                return base::Status::failure("option --weeks: '" + value + "' is not a number of weeks from 1 to " +
                                             std::to_string(kMaxPeriodDays / 7));
            out.weeks = weeks;
        } else if (option == "--groups") {
            out.groups = value;
        } else if (option == "--target-at-seats") {
            // Stored in hundredths of a percent: "5" becomes 500.
            out.targetAtSeats = parsePercent(value);
            if (!out.targetAtSeats)
                return base::Status::failure("option --target-at-seats: '" + value +
                                             "' is not a percentage from 0 to 100 (at most two decimals)");
        } else if (option == "--by-group") {
            out.byGroup = true;
        } else if (option == "--csv") {
            out.csvFolder = value;
        } else if (option == "--html") {
            out.htmlFile = value;
        } else if (option == "--json") {
            out.json = true;
        } else if (option == "--now") {
            out.now = true;
        } else if (option == "--monthly-report") {
            out.monthlyReport = value;
        } else if (option == "--keep") {
            // Same four-digit rule as --weeks, here with the range 1 to kMaxKeptMonths.
            const bool digits = value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
            const std::size_t months = digits ? std::stoul(value) : 0;
            if (months < 1 || months > kMaxKeptMonths)
                return base::Status::failure("option --keep: '" + value + "' is not a number of months from 1 to " +
                                             std::to_string(kMaxKeptMonths));
            out.keep = months;
        } else if (option == "--month") {
            // Only exactly seven characters are tried; "-01" is appended so that parseDate checks
            // year and month, and the month is stored as its first day.
            const std::optional<Day> first = value.size() == 7 ? parseDate(value + "-01") : std::nullopt;
            if (!first) return base::Status::failure("option --month: '" + value + "' is not a month YYYY-MM");
            out.month = *first;
        } else if (option == "--help" || option == "-h") {
            out.help = true;
        } else {
            // Nothing here takes positional arguments: anything starting with '-' is an unknown
            // option, anything else an unexpected argument.
            return base::Status::failure((option.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") +
                                         option);
        }
    }
    // The combination checks run only after every argument is read, so they see all options
    // whatever their order; the first check that fails gives the message.
    if (out.history && out.noHistory) return base::Status::failure("--history and --no-history exclude each other");
    if (out.history && out.dbs.size() > 1)
        return base::Status::failure("--history names the history of one database: give at most one --db with it");
    // Both forms of a PostgreSQL --db are caught: a bare URI, and NAME=URI; with no '=', find
    // gives npos and npos + 1 wraps to 0, so substr takes the whole value again.
    if (out.history && out.dbs.size() == 1 &&
        (pg::isUri(out.dbs.front()) || pg::isUri(out.dbs.front().substr(out.dbs.front().find('=') + 1))))
        return base::Status::failure("--history belongs to a database file: a PostgreSQL database has none");
    // --help is not among the excluded options, so "--now --help" parses.
    if (out.now && (out.history || out.noHistory || out.from || out.to || out.csvFolder || out.htmlFile || out.seats ||
                    out.weeks || out.groups || out.byGroup || out.targetAtSeats))
        return base::Status::failure("--now takes only --db and --json");
    if (out.monthlyReport &&
        (out.now || out.from || out.to || out.csvFolder || out.htmlFile || out.weeks || out.json || out.byGroup))
        return base::Status::failure(
            "--monthly-report takes only --keep, --month, --db, --history, --no-history, --seats, --groups and "
            "--target-at-seats");
    // When both --keep and --month lack --monthly-report, the message names --keep.
    if (!out.monthlyReport && (out.keep || out.month))
        return base::Status::failure(std::string(out.keep ? "--keep" : "--month") + " needs --monthly-report");
    return out;
}

namespace {

// For ".../plant/License/license.db" the site is "plant"; for "data/north.db" it is "north"; a
// relative "License/license.db" has no folder above License, so it becomes "license".
std::string derivedSiteName(const std::filesystem::path& path) {
    const std::string stem = path.stem().string();
    const std::filesystem::path folder = path.parent_path();
    // An installation's database: name it after the installation folder.
    if (stem == "license" && folder.filename() == "License" && !folder.parent_path().filename().empty())
        return folder.parent_path().filename().string();
    // A path with no stem still gets a name, so resolveSites never sees an empty derived name.
    return stem.empty() ? "site" : stem;
}

// A PostgreSQL database is named after the database of its URI ("postgresql://host/usage" is site usage).
std::string uriSiteName(std::string_view uri) {
    const std::size_t authority = uri.find("://") + 3;
    const std::size_t slash = uri.find('/', authority);
    if (slash == std::string_view::npos) return "postgres";
    const std::string_view database = uri.substr(slash + 1, uri.find('?', slash) - slash - 1);
    return database.empty() ? "postgres" : std::string(database);
}

}  // namespace

base::Result<std::vector<Site>> resolveSites(const std::vector<std::string>& dbs) {
    std::vector<Site> sites;
    std::vector<bool> named;
    for (const std::string& value : dbs) {
        const auto equals = value.find('=');
        const bool hasName = equals != std::string::npos && value.substr(0, equals).find('/') == std::string::npos;
        // "=PATH" and "NAME=" both fail, so a given name and its path are never empty.
        if (hasName && (equals == 0 || equals + 1 == value.size()))
            return base::Status::failure("option --db: '" + value + "' needs a name and a path: NAME=PATH");
        // Each name is only provisional here; names and named stay index-aligned for the passes
        // below.
        sites.push_back(hasName ? Site{value.substr(0, equals), value.substr(equals + 1)}
                                : Site{pg::isUri(value) ? uriSiteName(value) : derivedSiteName(value), value});
        named.push_back(hasName);
    }
    for (std::size_t i = 0; i < sites.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // Only two given names clash; a derived name equal to another name is renamed below
            // instead.
            if (named[i] && named[j] && sites[i].name == sites[j].name)
                return base::Status::failure("option --db: the site name " + sites[i].name + " is given twice");
        }
    }
    // Derived names give way to given ones, and to each other in order.
    auto taken = [&](const std::string& name, std::size_t self) {
        // A derived name gives way to every given name and to earlier derived names, which are
        // already final because the loop below goes in order.
        for (std::size_t j = 0; j < sites.size(); ++j)
            if (j != self && sites[j].name == name && (named[j] || j < self)) return true;
        return false;
    };
    for (std::size_t i = 0; i < sites.size(); ++i) {
        if (named[i]) continue;
        const std::string derived = sites[i].name;
        // With "a/site.db", "b/site.db" and "site-2=...", the first stays "site", the second finds
        // "site" taken by the first and "site-2" taken by the given name, and becomes "site-3".
        for (int n = 2; taken(sites[i].name, i); ++n) sites[i].name = derived + "-" + std::to_string(n);
    }
    return sites;
}

std::vector<std::string> historiesOf(const Arguments& args, const std::vector<Site>& sites) {
    // One entry per site, in the sites' order; an empty path means that site is read without a
    // history.
    std::vector<std::string> histories;
    for (const Site& site : sites) {
        // The retention moves uses out of database files only.
        if (pg::isUri(site.path)) {
            histories.emplace_back();
            continue;
        }
        // The candidate history sits in the database file's own folder, under
        // usagetable::kHistoryFileName.
        std::string beside = (std::filesystem::path(site.path).parent_path() / usagetable::kHistoryFileName).string();
        if (args.noHistory || !platform::pathExists(beside)) beside.clear();
        // --history replaces the file found beside the database; parseArguments allows it only
        // with at most one --db that is not PostgreSQL, and never with --no-history.
        histories.push_back(args.history ? *args.history : beside);
    }
    return histories;
}

base::Result<PeriodDays> resolvePeriod(const Arguments& args, Day today) {
    // Without --to, the period ends today, or on --from when that lies after today, which makes a
    // one-day period.
    const Day lastDay = args.to ? *args.to : (args.from ? std::max(*args.from, today) : today);
    // With --weeks N and no --from, the period starts on the day mondayOf gives for lastDay, moved
    // back N - 1 weeks: for N = 4 that is 21 days earlier. The default is 30 days counted
    // inclusively: lastDay - 29.
    const Day firstDay = args.from    ? *args.from
                         : args.weeks ? mondayOf(lastDay) - 7 * (*args.weeks - 1)
                                      : lastDay - (kDefaultPeriodDays - 1);
    // Only a given --from can lie after lastDay, since lastDay is at least --from when --to is
    // absent.
    if (firstDay > lastDay)
        return base::Status::failure("--from " + formatDate(firstDay) + " lies after --to " + formatDate(lastDay));
    // The length counts both ends: a period from day 10 to day 10 is one day long.
    if (lastDay - firstDay + 1 > kMaxPeriodDays)
        return base::Status::failure("the period is longer than " + std::to_string(kMaxPeriodDays) + " days");
    return PeriodDays{firstDay, lastDay};
}

PeriodDays monthlyPeriod(const Arguments& args, Day today) {
    int year = 0, month = 0, day = 0;
    // --month is stored as a first day, so only its year and month are used; the day is discarded.
    if (args.month) {
        civilFromDays(*args.month, year, month, day);
    } else {
        civilFromDays(today, year, month, day);
        // The month before today's: January steps back to December of the year before.
        if (--month == 0) {
            month = 12;
            --year;
        }
    }
    const Day first = daysFromCivil(year, month, 1);
    const Day next = month == 12 ? daysFromCivil(year + 1, 1, 1) : daysFromCivil(year, month + 1, 1);
    // The last day is the day before the next month's first, which covers months of every length
    // and December through January 1 of the next year.
    return PeriodDays{first, next - 1};
}

}  // namespace stats
