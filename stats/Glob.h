#pragma once

#include <string_view>

namespace stats {

// Whether `name` matches the shell-style pattern, as fnmatch(3) without flags matches: `*` any run of
// characters (none too), `?` one character, `[abc]`, `[a-c]`, `[!a-c]` (or `[^a-c]`) one character of the set
// or outside it, `\x` the character x itself; every other character itself, case counting. A character is a
// UTF-8 sequence (a byte that is not part of one counts as one character); a `[` without its `]` is itself.
bool globMatches(std::string_view pattern, std::string_view name);

// The part of the pattern before its first special character: every name it matches begins with it.
std::string_view literalPrefix(std::string_view pattern);

}  // namespace stats
