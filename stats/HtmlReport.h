#pragma once

#include <string>

#include "base/Status.h"
#include "stats/Report.h"

// The self-contained HTML report: period and totals, the charts (seats, daily peaks, hours, the groups' busy
// shares, hour of week, week by week), then the sites, the tables and the definitions. The charts' figures
// stand in the page as JSON, drawn in the browser by the chart library whose file `chartLibrary` names
// (Chart.js, as Debian's libjs-chart.js ships it), which is copied into the page: one file that opens
// offline. The failure, when the library cannot be read or the file cannot be written, names the file and
// carries the system's error.
base::Status writeHtmlReport(const stats::Report& report, stats::LocalClock& clock, const std::string& file,
                             const std::string& chartLibrary);
