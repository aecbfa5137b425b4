#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Status.h"

namespace stats {

// The group of the clients no pattern matches.
constexpr const char* kNoGroup = "(none)";

// Groups of clients (departments, labs, sites), as the groups file names them: {"groups": {"GROUP":
// ["PATTERN", ...], ...}}, each pattern a client name or a shell-style glob (see globMatches).
struct ClientGroups {
    struct Group {
        std::string name;
        std::vector<std::string> patterns;
    };
    std::vector<Group> groups;  // in file order

    // The group of each client name: the first group, in file order, with a pattern that matches it, as an
    // index into `groups`; groups.size() for a client that none matches (kNoGroup). Cost: each pattern is
    // tried only on the names that begin with its literal part.
    std::vector<std::uint32_t> assign(const std::vector<std::string>& clients) const;
};

// The groups of the text of a groups file. The failure says for people what is wrong: "not JSON: ...",
// "no object \"groups\" at the top level", "a group name is empty", "the group name (none) is taken by the
// clients of no group", "the patterns of group \"G\" are not a list" or "a pattern of group \"G\" is not a
// string"; a group named twice is not JSON ("Duplicate key").
base::Result<ClientGroups> parseGroups(std::string_view text);

// Reads the groups file at `path`. Nothing when the file is absent and not `required` (it was not named by
// the user). The failure's text names the file and the problem: "<path>: <problem>".
base::Result<std::optional<ClientGroups>> readGroupFile(const std::string& path, bool required);

}  // namespace stats
