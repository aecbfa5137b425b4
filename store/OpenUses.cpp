/*
 * Keeps the open uses in memory under four views that add and removeRecords keep in step: uses_ by
 * order, byProcess_ with each process's orders, perModule_ counts, and the registry of pids per
 * client. Every line that comes or goes is noted in a journal, so a watching view can fetch only
 * the changes since its version. apply turns each UsageWrite into these updates, and removing a
 * process's last record also unregisters it.
 */
#include "store/OpenUses.h"

#include <algorithm>
#include <functional>

namespace {

// The reserve adds 6 for the three "::" separators.
std::string lineOf(std::string_view client, std::string_view module, std::string_view pidText, std::string_view cores) {
    std::string line;
    line.reserve(client.size() + module.size() + pidText.size() + cores.size() + 6);
    line.append(client).append("::").append(module).append("::").append(pidText).append("::").append(cores);
    return line;
}

}  // namespace

// Combines the client's string hash with the pid; the unsigned arithmetic wraps instead of
// overflowing.
std::size_t OpenUses::KeyHash::operator()(const Key& key) const {
    return std::hash<std::string>()(key.client) * 31 + key.pid;
}

bool OpenUses::registered(std::string_view client, std::uint32_t pid) const {
    auto entry = registry_.find(client);
    return entry != registry_.end() &&
           std::find(entry->second.begin(), entry->second.end(), pid) != entry->second.end();
}

// A pid already registered under client is refused; the client entry is created on its first pid.
bool OpenUses::registerPid(const std::string& client, std::uint32_t pid) {
    if (registered(client, pid)) return false;
    registry_[client].push_back(pid);
    return true;
}

// A client whose last pid goes is erased, so clients() lists only clients with pids.
bool OpenUses::unregisterPid(std::string_view client, std::uint32_t pid) {
    auto entry = registry_.find(client);
    if (entry == registry_.end()) return false;
    auto& pids = entry->second;
    auto found = std::find(pids.begin(), pids.end(), pid);
    if (found == pids.end()) return false;
    pids.erase(found);
    if (pids.empty()) registry_.erase(entry);
    return true;
}

// startOver moves the journal's version past every earlier one, so any watcher gets the full lines
// next time.
void OpenUses::clear() {
    registry_.clear();
    uses_.clear();
    byProcess_.clear();
    perModule_.clear();
    nextOrder_ = 1;
    journal_.startOver();
}

void OpenUses::add(std::uint64_t order, Use use) {
    // Registering an already registered pid is a no-op, so several records of one process share
    // one registration.
    registerPid(use.client, use.pid);
    byProcess_[Key{use.client, use.pid}].push_back(order);
    ++perModule_[use.module];
    journal_.came(use.line);
    uses_.emplace(order, std::move(use));
    // nextOrder_ stays above every order used: loading records with IDs 5 and 9 leaves it at 10,
    // so a later Insert never reuses an order.
    nextOrder_ = std::max(nextOrder_, order + 1);
}

void OpenUses::addRecord(std::int64_t id, std::string_view client, std::uint32_t pid, std::string_view pidText,
                         std::string_view module, std::string_view cores, std::string_view start,
                         std::string_view confirmed, std::chrono::steady_clock::time_point heard) {
    // A negative ID is clamped to order 0.
    add(static_cast<std::uint64_t>(std::max<std::int64_t>(id, 0)),
        Use{std::string(client), pid, std::string(module), std::string(start), std::string(confirmed),
            lineOf(client, module, pidText, cores), heard});
}

template <typename Drop>
std::size_t OpenUses::removeRecords(const Key& key, Drop drop) {
    auto found = byProcess_.find(key);
    if (found == byProcess_.end()) return 0;
    // drop picks the records to remove; a module whose count reaches zero is erased, so usesOf
    // gives 0 for it.
    const std::size_t removed = std::erase_if(found->second, [&](std::uint64_t order) {
        auto use = uses_.find(order);
        if (use == uses_.end() || !drop(use->second)) return false;
        if (auto module = perModule_.find(use->second.module); module != perModule_.end() && --module->second == 0) {
            perModule_.erase(module);
        }
        journal_.went(use->second.line);
        uses_.erase(use);
        return true;
    });
    // When no orders are left the process is unregistered: this is what keeps a registered process
    // always holding an open record.
    if (found->second.empty()) {
        byProcess_.erase(found);
        unregisterPid(key.client, key.pid);
    }
    return removed;
}

std::size_t OpenUses::apply(const UsageWrite& write) {
    switch (write.kind) {
        case UsageWrite::Kind::Insert: {
            // The pid is written as a signed 32-bit number: pid 4294967295 shows as -1. New
            // records show 1 core.
            const std::string pidText = std::to_string(static_cast<std::int32_t>(write.pid));
            add(nextOrder_, Use{write.client, write.pid, write.module, write.time, write.time,
                                lineOf(write.client, write.module, pidText, "1"), write.made});
            return 0;
        }
        // Confirm refreshes the confirmed time and heard point of every record of the process; an
        // unknown process is a no-op.
        case UsageWrite::Kind::Confirm: {
            auto found = byProcess_.find(Key{write.client, write.pid});
            if (found == byProcess_.end()) return 0;
            for (std::uint64_t order : found->second) {
                Use& use = uses_.at(order);
                use.confirmed = write.time;
                use.heard = write.made;
            }
            return 0;
        }
        case UsageWrite::Kind::End:
        case UsageWrite::Kind::Expire:
            return removeRecords(Key{write.client, write.pid}, [](const Use&) { return true; });
        // Keys are collected first so removal does not erase from uses_ while it is iterated; a
        // key listed twice removes nothing the second time, so no record is counted twice. Times
        // are compared as text.
        case UsageWrite::Kind::Close: {
            std::vector<Key> stale;
            for (const auto& [order, use] : uses_) {
                if (use.confirmed < write.time) stale.push_back(Key{use.client, use.pid});
            }
            std::size_t removed = 0;
            for (const Key& key : stale) {
                removed += removeRecords(key, [&](const Use& use) { return use.confirmed < write.time; });
            }
            return removed;
        }
    }
    return 0;
}

std::vector<std::pair<std::string, std::uint32_t>> OpenUses::silentBefore(
    std::chrono::steady_clock::time_point cutoff) const {
    std::vector<std::pair<std::string, std::uint32_t>> silent;
    for (const auto& [key, orders] : byProcess_) {
        // A process is silent only if none of its records was heard at or after cutoff.
        const bool heard = std::any_of(orders.begin(), orders.end(),
                                       [&](std::uint64_t order) { return uses_.at(order).heard >= cutoff; });
        if (!heard) silent.emplace_back(key.client, key.pid);
    }
    return silent;
}

std::vector<std::string> OpenUses::lines() const {
    std::vector<std::string> lines;
    lines.reserve(uses_.size());
    for (const auto& entry : uses_) lines.push_back(entry.second.line);
    return lines;
}

OpenUses::LineChanges OpenUses::linesSince(std::optional<std::uint64_t> version) {
    LineChanges changes;
    journal_.watch();
    // No version, or one outside what the journal still holds, gives the full lines, with the flag
    // set, at the current version.
    if (!version || !journal_.since(*version, changes)) {
        changes = LineChanges{journal_.version(), true, lines(), {}};
    }
    return changes;
}

void OpenUses::LineJournal::note(bool came, const std::string& line) {
    ++version_;
    // Until a view watches, nothing is kept and reachesBack_ follows the version, so only the
    // current version can be answered.
    if (!watched_) {
        reachesBack_ = version_;
        return;
    }
    kept_.push_back({came, line});
    // Beyond kKeptLineChanges the oldest change is dropped and the reachable range starts one
    // version later.
    if (kept_.size() > kKeptLineChanges) {
        kept_.pop_front();
        ++reachesBack_;
    }
}

void OpenUses::LineJournal::startOver() {
    kept_.clear();
    reachesBack_ = ++version_;
}

bool OpenUses::LineJournal::since(std::uint64_t version, LineChanges& changes) {
    // kept_[k] is the change from version reachesBack_+k to the next one: with reachesBack_ 5 and
    // version_ 8, since(6) skips the first kept change and returns the last two, and since(8)
    // returns none.
    if (version < reachesBack_ || version > version_) return false;
    changes.version = version_;
    for (auto change = kept_.begin() + static_cast<std::ptrdiff_t>(version - reachesBack_); change != kept_.end();
         ++change) {
        (change->came ? changes.came : changes.gone).push_back(change->line);
    }
    return true;
}

std::vector<std::string> OpenUses::clients() const {
    std::vector<std::string> clients;
    clients.reserve(registry_.size());
    for (const auto& entry : registry_) clients.push_back(entry.first);
    return clients;
}

std::vector<OpenUses::Use> OpenUses::uses() const {
    std::vector<Use> all;
    all.reserve(uses_.size());
    for (const auto& entry : uses_) all.push_back(entry.second);
    return all;
}

std::size_t OpenUses::usesOf(std::string_view module) const {
    auto found = perModule_.find(module);
    return found == perModule_.end() ? 0 : found->second;
}
