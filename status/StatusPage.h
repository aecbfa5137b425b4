#pragma once

#include <string>

// The status page: one self-contained HTML document (no external scripts, fonts or styles) that shows the
// listening state, the totals, the modules' uses against their seats and the open uses in a table with
// a filter and sortable columns, refreshed every 5 s from the JSON API, its times in the server's local
// time with the zone /api/v1/status names. Every name is put in as text,
// never as markup. nonce is placed on its script and style for the Content-Security-Policy. For an admin
// each open use has an End button, which posts to /api/v1/uses/end with the X-Tallykeep-Action header.
// With reports, it links the list of monthly reports at /reports/.
std::string statusPage(const std::string& nonce, bool admin = false, bool reports = false);
