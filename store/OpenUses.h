#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/UsageWrite.h"

// The open usage records as the store has decided them, and the client registry: per client name, the
// process ids registered now. Kept in step with every write the store makes, so that listing them never
// reads the database and the registry never disagrees with the records.
//
// Owned by License, which guards it with its state lock; not thread-safe by itself.
class OpenUses {
public:
    // std::less<> lets callers look names up without making a string of each.
    using Registry = std::map<std::string, std::vector<std::uint32_t>, std::less<>>;

    // One open record.
    struct Use {
        std::string client;
        std::uint32_t pid = 0;
        std::string module;
        std::string start;
        std::string confirmed;  // TIMESTAMP: the last confirmation
        std::string line;       // "CLIENT::MODULE::PID::NCORES"
        // The last confirmation on a clock that never jumps, so that a wall clock stepped back keeps no
        // use alive longer than its real silence.
        std::chrono::steady_clock::time_point heard;
    };

    bool registered(std::string_view client, std::uint32_t pid) const;
    // Appends pid to client's list; false, with nothing changed, when it is there already.
    bool registerPid(const std::string& client, std::uint32_t pid);
    // False when pid was not registered under client. The client goes once its list is empty.
    bool unregisterPid(std::string_view client, std::uint32_t pid);

    // Forgets everything, before the records are loaded again.
    void clear();
    // A record read from the table, in table order: id orders it, pid is the process its PID stands for,
    // pidText and cores are the columns' text, heard when its last confirmation was on the steady clock.
    // Its process is registered once, however many records it has.
    void addRecord(std::int64_t id, std::string_view client, std::uint32_t pid, std::string_view pidText,
                   std::string_view module, std::string_view cores, std::string_view start, std::string_view confirmed,
                   std::chrono::steady_clock::time_point heard);
    // What write does to the records, an Insert and a Confirm heard at write.made; an Insert also
    // registers its process, an End, Expire or Close
    // unregisters the processes left without an open record. The number of records it ended.
    std::size_t apply(const UsageWrite& write);
    // The processes none of whose open records was heard of at cutoff or later.
    std::vector<std::pair<std::string, std::uint32_t>> silentBefore(std::chrono::steady_clock::time_point cutoff) const;

    // One line per open record, in table order (new records last).
    std::vector<std::string> lines() const;
    // The lines that came and went since a version, for a view that keeps them itself: a view of tens of
    // thousands of records then takes in a few changes, not every line each time. Every line instead
    // (whole) for the first call (no version), and where the changes kept no longer reach back that far.
    // Changes are kept from the first call on, at most kKeptLineChanges of them.
    struct LineChanges {
        std::uint64_t version = 0;  // what these bring the view up to: the next call's version
        bool whole = false;         // came holds every line, and the view starts over from them
        std::vector<std::string> came;
        std::vector<std::string> gone;
    };
    LineChanges linesSince(std::optional<std::uint64_t> version);
    static constexpr std::size_t kKeptLineChanges = 4096;
    std::vector<std::string> clients() const;
    const Registry& registry() const { return registry_; }
    std::vector<Use> uses() const;
    std::size_t size() const { return uses_.size(); }
    // The open records of module.
    std::size_t usesOf(std::string_view module) const;
    using ModuleCounts = std::map<std::string, std::size_t, std::less<>>;
    // The open records per module, modules without any left out.
    const ModuleCounts& perModule() const { return perModule_; }

private:
    struct Key {
        std::string client;
        std::uint32_t pid;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };

    // The lines' changes, numbered by version. Assigning other records over these (a reload) starts every
    // view over: the versions go on from this one's, so that no view takes the other's changes for these.
    class LineJournal {
    public:
        LineJournal() = default;
        LineJournal(const LineJournal&) = default;
        LineJournal(LineJournal&&) noexcept = default;
        LineJournal& operator=(const LineJournal&) {
            startOver();
            return *this;
        }
        LineJournal& operator=(LineJournal&&) noexcept {
            startOver();
            return *this;
        }
        void came(const std::string& line) { note(true, line); }
        void went(const std::string& line) { note(false, line); }
        void startOver();
        void watch() { watched_ = true; }
        // Changes since version into changes; false when they do not reach back that far.
        bool since(std::uint64_t version, LineChanges& changes);
        std::uint64_t version() const { return version_; }

    private:
        void note(bool came, const std::string& line);
        struct Change {
            bool came;
            std::string line;
        };
        std::deque<Change> kept_;  // the changes after version reachesBack_, oldest first
        std::uint64_t version_ = 0;
        std::uint64_t reachesBack_ = 0;
        bool watched_ = false;  // nothing kept before a view asked
    };

    void add(std::uint64_t order, Use use);
    // Removes the records of key for which drop is true; unregisters the process when none is left.
    template <typename Drop>
    std::size_t removeRecords(const Key& key, Drop drop);

    Registry registry_;
    std::map<std::uint64_t, Use> uses_;  // by table order
    std::unordered_map<Key, std::vector<std::uint64_t>, KeyHash> byProcess_;
    ModuleCounts perModule_;  // open records per module, none at 0
    std::uint64_t nextOrder_ = 1;
    LineJournal journal_;
};
