#include "stats/Arguments.h"

namespace stats {

const char* const kUsage =
    "Usage: tallykeep-stats [--db PATH] [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--csv DIR] [--html FILE] [--json]\n"
    "       tallykeep-stats --now [--db PATH] [--json]\n"
    "\n"
    "Usage figures of Tallykeep's usage database, computed exactly from its records.\n"
    "\n"
    "  --db PATH       the database (default: License/license.db in the installation folder, MORLUN_TALLYKEEP)\n"
    "  --from DATE     first local day of the period (default: 29 days before --to)\n"
    "  --to DATE       last local day of the period (default: today)\n"
    "  --csv DIR       write modules.csv, clients.csv, daily.csv, sessions.csv and summary.csv into DIR\n"
    "  --html FILE     write a self-contained HTML report with charts\n"
    "  --json          print the figures as one JSON document\n"
    "  --now           list the sessions open at this moment instead\n"
    "  --help          show this text\n"
    "Without --csv, --html or --json a table of the modules is printed. Options may be combined.\n"
    "Exit codes: 0 done, 1 the database could not be read or an output not written, 2 bad arguments.\n";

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
        const bool takesValue =
            option == "--db" || option == "--from" || option == "--to" || option == "--csv" || option == "--html";
        if (!takesValue && inlineValue) {
            error = "option " + option + " takes no value";
            return false;
        }
        std::string value;
        if (takesValue && !takeValue(args, i, option, inlineValue, value, error)) return false;

        if (option == "--db") {
            out.db = value;
        } else if (option == "--from") {
            if (!takeDate(option, value, out.from, error)) return false;
        } else if (option == "--to") {
            if (!takeDate(option, value, out.to, error)) return false;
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
    if (out.now && (out.from || out.to || out.csvFolder || out.htmlFile)) {
        error = "--now takes only --db and --json";
        return false;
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
