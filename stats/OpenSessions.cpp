/*
 * Collects the open sessions of the data and sorts them for listing by site number, then client
 * and module name (not their numbers), then pid and start.
 */
#include "stats/OpenSessions.h"

#include <algorithm>

namespace stats {

// The pointers point into data.sessions, so they hold only while that vector is alive and
// unchanged.
std::vector<const Session*> openSessions(const UsageData& data) {
    std::vector<const Session*> open;
    for (const Session& s : data.sessions)
        if (s.open) open.push_back(&s);
    std::sort(open.begin(), open.end(), [&](const Session* a, const Session* b) {
        if (a->site != b->site) return a->site < b->site;
        if (a->client != b->client) return data.clients[a->client] < data.clients[b->client];
        if (a->module != b->module) return data.modules[a->module] < data.modules[b->module];
        if (a->pid != b->pid) return a->pid < b->pid;
        return a->start < b->start;
    });
    return open;
}

}  // namespace stats
