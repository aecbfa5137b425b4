/*
 * Turns the text of a groups file into an ordered list of groups, each holding client-name
 * patterns, and assigns each client name to the first group whose pattern matches it. parseGroups
 * checks the JSON shape and restores file order from each member's offset in the text.
 * readGroupFile adds reading the file and puts the path in front of each failure. assign works on
 * the parsed groups: it sorts the client names once, then for each pattern uses the pattern's
 * literal prefix to find the few candidate names by binary search.
 */
#include "stats/GroupFile.h"

#include <json/json.h>

#include <algorithm>
#include <numeric>

#include "stats/Glob.h"
#include "util/Json.h"

namespace stats {

base::Result<ClientGroups> parseGroups(std::string_view text) {
    Json::Value root;
    if (const base::Status parsed = util::parseJson(text, root, true); !parsed)
        return base::Status::failure("not JSON: " + parsed.message());
    if (!root.isObject() || !root.isMember("groups") || !root["groups"].isObject())
        return base::Status::failure("no object \"groups\" at the top level");
    const Json::Value& groups = root["groups"];
    // JSON objects keep no order, but first match wins in file order: each group's place in the text tells it.
    std::vector<std::string> names = groups.getMemberNames();
    // getMemberNames gives the members in the object's own order, not in the order of the text.
    // Sorting by each value's start offset in the text restores file order, and first-match-wins
    // in assign depends on that order.
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return groups[a].getOffsetStart() < groups[b].getOffsetStart();
    });
    ClientGroups out;
    for (const std::string& name : names) {
        if (name.empty()) return base::Status::failure("a group name is empty");
        // The name is reserved because assign reports the clients that no pattern matches with the
        // index groups.size(), and those clients are shown under kNoGroup.
        if (name == kNoGroup)
            return base::Status::failure(std::string("the group name ") + kNoGroup +
                                         " is taken by the clients of no group");
        const Json::Value& patterns = groups[name];
        if (!patterns.isArray()) return base::Status::failure("the patterns of group \"" + name + "\" are not a list");
        ClientGroups::Group group{name, {}};
        for (const Json::Value& pattern : patterns) {
            if (!pattern.isString())
                return base::Status::failure("a pattern of group \"" + name + "\" is not a string");
            group.patterns.push_back(pattern.asString());
        }
        out.groups.push_back(std::move(group));
    }
    return out;
}

base::Result<std::optional<ClientGroups>> readGroupFile(const std::string& path, bool required) {
    const base::Result<std::optional<std::string>> text = util::readJsonFileText(path, required);
    if (!text.ok()) return text.status();
    // An absent file that was not required comes back as an empty optional rather than a failure;
    // any other read failure has already been returned above.
    if (!text.value()) return std::optional<ClientGroups>();
    auto groups = parseGroups(*text.value());
    if (!groups.ok()) return base::Status::failure(path + ": " + groups.status().text());
    return std::optional<ClientGroups>(std::move(groups.value()));
}

// The result holds one index per client, in the order of `clients`. Sorting an index array, not
// the names, keeps that order intact while the lookups use byte order.
std::vector<std::uint32_t> ClientGroups::assign(const std::vector<std::string>& clients) const {
    const auto none = static_cast<std::uint32_t>(groups.size());
    std::vector<std::uint32_t> groupOf(clients.size(), none);
    std::vector<std::uint32_t> byName(clients.size());
    std::iota(byName.begin(), byName.end(), 0u);
    // Once the indexes are sorted by name, every name that begins with a given prefix lies in one
    // contiguous run. That run starts where lower_bound lands for the prefix, and the loop below
    // ends it at the first name without the prefix.
    std::sort(byName.begin(), byName.end(), [&](std::uint32_t a, std::uint32_t b) { return clients[a] < clients[b]; });
    // Groups in file order, each taking the clients still without one: the first match wins.
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
        for (const std::string& pattern : groups[g].patterns) {
            const std::string_view prefix = literalPrefix(pattern);
            // A pattern is plain when it has no '*', '?', '[' or '\\', so it can match only the
            // name equal to it. For example, "lab1" matches "lab1" but not "lab10".
            const bool plain = prefix.size() == pattern.size();
            auto it = std::lower_bound(byName.begin(), byName.end(), prefix,
                                       [&](std::uint32_t c, std::string_view p) { return clients[c] < p; });
            for (; it != byName.end() && std::string_view(clients[*it]).substr(0, prefix.size()) == prefix; ++it) {
                // A client already taken by an earlier group, or by an earlier pattern of this
                // group, keeps that group: this is the first-match rule.
                if (groupOf[*it] != none) continue;
                if (plain ? clients[*it].size() == pattern.size() : globMatches(pattern, clients[*it]))
                    groupOf[*it] = g;
                // For a plain pattern the equal name, if present, sorts first among the names
                // beginning with it. So the scan stops at the first candidate that is not yet
                // grouped, whether or not that candidate matched.
                if (plain) break;
            }
        }
    }
    return groupOf;
}

}  // namespace stats
