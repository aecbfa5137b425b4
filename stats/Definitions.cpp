/*
 * Holds the one text of definitions that the report's figures follow. It is a run of paragraphs,
 * each ended by a newline, which writeHtmlReport splits at every newline into a paragraph of its
 * own under the Definitions heading.
 */
#include "stats/Definitions.h"

namespace stats {

// Every paragraph, the last one too, ends in '\n'. The splitting loop in writeHtmlReport moves its
// start past each newline, and after the last one the start equals the text's size, so no empty
// <p> follows. The text is plain, not HTML: the report escapes each paragraph, so characters such
// as '<' or '&' can be written here as they are. The quoted seat-file example keeps its braces and
// quotes because they are escaped only for C++.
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

}  // namespace stats
