#include "stats/Arguments.h"

#include <filesystem>

namespace stats {

const char* const kUsage =
    "Usage: tallykeep-stats [--db [NAME=]PATH]... [--seats FILE] [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
    "                       [--weeks N] [--csv DIR] [--html FILE] [--json]\n"
    "       tallykeep-stats --now [--db [NAME=]PATH]... [--json]\n"
    "\n"
    "Usage figures of Tallykeep's usage database, computed exactly from its records.\n"
    "\n"
    "  --db PATH       the database (default: License/license.db in the installation folder, MORLUN_TALLYKEEP);\n"
    "                  repeat it for several servers, each a site, optionally named: --db NAME=PATH\n"
    "  --seats FILE    the seat file (default: License/seats.json in the installation folder, when present)\n"
    "  --from DATE     first local day of the period (default: 29 days before --to)\n"
    "  --to DATE       last local day of the period (default: today)\n"
    "  --csv DIR       write modules.csv, clients.csv, daily.csv, weekly.csv, sites.csv, sessions.csv and\n"
    "                  summary.csv into DIR\n"
    "  --html FILE     write a self-contained HTML report with charts\n"
    "  --weeks N       the weekly figures cover the N ISO weeks up to --to (from the week of the first\n"
    "                  session on) instead of the weeks of the period\n"
    "  --json          print the figures as one JSON document\n"
    "  --now           list the sessions open at this moment instead\n"
    "  --help          show this text\n"
    "Without --csv, --html or --json a table of the modules is printed. Options may be combined.\n"
    "Exit codes: 0 done, 1 a database or the seat file could not be read or an output not written, 2 bad\n"
    "arguments.\n";

namespace {

bool takeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& option,
               const std::optional<std::string>& inlineValue, std::string& value, std::string& error) {
    if (inlineValue) {
        value = *inlineValue;
    } else if (i + 1 < args.size()) {
        value = args[++i];
    } else {
        error = "option " + option + " needs a value";
        return false;
    }
    if (value.empty()) {
        error = "option " + option + " needs a value";
        return false;
    }
    return true;
}

bool takeDate(const std::string& option, const std::string& value, std::optional<Day>& out, std::string& error) {
    out = parseDate(value);
    if (!out) error = "option " + option + ": '" + value + "' is not a date YYYY-MM-DD";
    return out.has_value();
}

}  // namespace

bool parseArguments(const std::vector<std::string>& args, Arguments& out, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> inlineValue;
        if (const auto equals = option.find('='); option.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = option.substr(equals + 1);
            option.resize(equals);
        }
        const bool takesValue = option == "--db" || option == "--seats" || option == "--from" || option == "--to" ||
                                option == "--csv" || option == "--html" || option == "--weeks";
        if (!takesValue && inlineValue) {
            error = "option " + option + " takes no value";
            return false;
        }
        std::string value;
        if (takesValue && !takeValue(args, i, option, inlineValue, value, error)) return false;

        if (option == "--db") {
            out.dbs.push_back(value);
        } else if (option == "--seats") {
            out.seats = value;
        } else if (option == "--from") {
            if (!takeDate(option, value, out.from, error)) return false;
        } else if (option == "--to") {
            if (!takeDate(option, value, out.to, error)) return false;
        } else if (option == "--weeks") {
            const bool digits = value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
            const Day weeks = digits ? std::stoll(value) : 0;
            if (weeks < 1 || weeks > kMaxPeriodDays / 7) {
                error = "option --weeks: '" + value + "' is not a number of weeks from 1 to " +
                        std::to_string(kMaxPeriodDays / 7);
                return false;
            }
            out.weeks = weeks;
        } else if (option == "--csv") {
            out.csvFolder = value;
        } else if (option == "--html") {
            out.htmlFile = value;
        } else if (option == "--json") {
            out.json = true;
        } else if (option == "--now") {
            out.now = true;
        } else if (option == "--help" || option == "-h") {
            out.help = true;
        } else {
            error = (option.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + option;
            return false;
        }
    }
    if (out.now && (out.from || out.to || out.csvFolder || out.htmlFile || out.seats || out.weeks)) {
        error = "--now takes only --db and --json";
        return false;
    }
    return true;
}

namespace {

std::string derivedSiteName(const std::filesystem::path& path) {
    const std::string stem = path.stem().string();
    const std::filesystem::path folder = path.parent_path();
    // An installation's database: name it after the installation folder.
    if (stem == "license" && folder.filename() == "License" && !folder.parent_path().filename().empty())
        return folder.parent_path().filename().string();
    return stem.empty() ? "site" : stem;
}

}  // namespace

bool resolveSites(const std::vector<std::string>& dbs, std::vector<Site>& sites, std::string& error) {
    std::vector<bool> named;
    for (const std::string& value : dbs) {
        const auto equals = value.find('=');
        const bool hasName = equals != std::string::npos && value.substr(0, equals).find('/') == std::string::npos;
        if (hasName && (equals == 0 || equals + 1 == value.size())) {
            error = "option --db: '" + value + "' needs a name and a path: NAME=PATH";
            return false;
        }
        sites.push_back(hasName ? Site{value.substr(0, equals), value.substr(equals + 1)}
                                : Site{derivedSiteName(value), value});
        named.push_back(hasName);
    }
    for (std::size_t i = 0; i < sites.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (named[i] && named[j] && sites[i].name == sites[j].name) {
                error = "option --db: the site name " + sites[i].name + " is given twice";
                return false;
            }
        }
    }
    // Derived names give way to given ones, and to each other in order.
    auto taken = [&](const std::string& name, std::size_t self) {
        for (std::size_t j = 0; j < sites.size(); ++j)
            if (j != self && sites[j].name == name && (named[j] || j < self)) return true;
        return false;
    };
    for (std::size_t i = 0; i < sites.size(); ++i) {
        if (named[i]) continue;
        const std::string base = sites[i].name;
        for (int n = 2; taken(sites[i].name, i); ++n) sites[i].name = base + "-" + std::to_string(n);
    }
    return true;
}

bool resolvePeriod(const Arguments& args, Day today, Day& firstDay, Day& lastDay, std::string& error) {
    lastDay = args.to ? *args.to : (args.from ? std::max(*args.from, today) : today);
    firstDay = args.from ? *args.from : lastDay - (kDefaultPeriodDays - 1);
    if (firstDay > lastDay) {
        error = "--from " + formatDate(firstDay) + " lies after --to " + formatDate(lastDay);
        return false;
    }
    if (lastDay - firstDay + 1 > kMaxPeriodDays) {
        error = "the period is longer than " + std::to_string(kMaxPeriodDays) + " days";
        return false;
    }
    return true;
}

}  // namespace stats
