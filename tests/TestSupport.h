#pragma once

// Shared pieces of the core tests: a temporary installation folder, direct SQL on the usage database, and a
// loopback TCP client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "platform/Env.h"

namespace testsupport {

inline int freePort();

// A fresh installation folder with its License subfolder, inside a temporary folder of its own that also
// takes what a test keeps beside it (a program's output, a runtime folder). Removed with everything in it.
class TempInstall {
public:
    struct Setup {
        // Names the folder in MORLUN_TALLYKEEP while it lives, for code that looks the folder up itself.
        bool named = true;
        // Writes License/lmoption.txt with the usage port (a free one unless one is given) and the retention
        // days.
        bool optionsFile = false;
        std::optional<long> usagePort = std::nullopt;
        int retentionDays = 100;
    };

    TempInstall() : TempInstall(Setup{}) {}
    explicit TempInstall(Setup setup)
        : named_(setup.named),
          work_(makeWorkFolder()),
          root_(work_ / "install"),
          env_{base::Clock::system(), platform::Layout::at(root_.string()), {}} {
        std::filesystem::create_directories(root_ / "License");
        if (setup.optionsFile) {
            port_ = setup.usagePort ? static_cast<int>(*setup.usagePort) : freePort();
            std::ofstream(root_ / "License" / "lmoption.txt", std::ios::binary)
                << "{\"info\":{\"port\":" << port_ << "},\"db\":{\"retentionDays\":" << setup.retentionDays << "}}";
        }
        if (named_) ::setenv("MORLUN_TALLYKEEP", root_.c_str(), 1);
    }
    ~TempInstall() {
        if (named_) ::unsetenv("MORLUN_TALLYKEEP");
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
    }
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    // The installation folder.
    const std::filesystem::path& root() const { return root_; }
    // The temporary folder that holds it.
    const std::filesystem::path& workFolder() const { return work_; }
    std::string database() const { return env_.layout.database(); }
    std::filesystem::path seatFile() const { return env_.layout.seatFile(); }
    // The usage port of the options file; -1 without one.
    int port() const { return port_; }
    // What a service on this folder is given: the real clocks, this folder's layout, no test settings.
    const platform::Env& env() const { return env_; }

    // The lines of every daily log file, in file order, without their CR LF.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        const std::filesystem::path folder = env_.layout.logFolder();
        if (!std::filesystem::exists(folder)) return lines;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            std::ostringstream content;
            content << std::ifstream(entry.path(), std::ios::binary).rdbuf();
            const std::string text = content.str();
            for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
                lines.push_back(text.substr(start, end - start));
            }
        }
        return lines;
    }

private:
    static std::filesystem::path makeWorkFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tallykeep-test-XXXXXX").string();
        return ::mkdtemp(pattern.data());
    }

    const bool named_;
    const std::filesystem::path work_;
    const std::filesystem::path root_;
    const platform::Env env_;
    int port_ = -1;
};

// A second connection to a database file, as another process would hold it.
class Sql {
public:
    explicit Sql(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_busy_timeout(db_, 10000);  // a test's look at the table waits for the store's writes
    }
    ~Sql() { sqlite3_close(db_); }
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

    // Every row of a query, columns joined by '|', NULL as "NULL".
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> result;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return {"prepare failed"};
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                if (i > 0) row += '|';
                auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                row += text ? text : "NULL";
            }
            result.push_back(row);
        }
        sqlite3_finalize(statement);
        return result;
    }

    std::string value(const std::string& sql) {
        auto all = rows(sql);
        return all.empty() ? std::string() : all.front();
    }

private:
    sqlite3* db_ = nullptr;
};

// How long a test waits for what it expects by default: only a fault reaches it, so it is generous enough for
// a loaded 2-core machine running the sanitizer builds.
constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(60);

// Waits until done() holds; false after limit, a deadline only a fault reaches.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A blocking loopback client with a receive deadline, so that a test never hangs on a silent server. It
// connects from source, another address of the loopback range (127.0.0.2, say), when one is given.
class Client {
public:
    explicit Client(int port, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until `expected` bytes arrived, the peer closed, or the deadline passed.
    std::string receive(std::size_t expected, std::chrono::milliseconds deadline = kDeadline) {
        std::string got;
        auto end = std::chrono::steady_clock::now() + deadline;
        while (got.size() < expected) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readable(left)) break;
            char buffer[512];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closedByPeer_ = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // True when the server closes the connection within the deadline without sending anything more.
    bool closedByServer(std::chrono::milliseconds deadline = kDeadline) {
        if (closedByPeer_) return true;
        if (!readable(deadline)) return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

    // Reads whatever comes until the server closes the connection; false when it stays open.
    bool drainUntilClosed(std::chrono::milliseconds deadline = kDeadline) {
        receive(SIZE_MAX, deadline);
        return closedByPeer_;
    }

    // True when nothing arrives and the connection stays open for a short while.
    bool staysOpenAndSilent(std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
        return !closedByPeer_ && !readable(wait);
    }

    void closeWrite() { ::shutdown(fd_, SHUT_WR); }
    // True once a receive found the end of the server's stream.
    bool closedByPeer() const { return closedByPeer_; }

private:
    bool readable(std::chrono::milliseconds wait) {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closedByPeer_ = false;
};

// One client request, as a client process makes it: the text, then the end of the client's side, then
// everything the server sends until it closes. nullopt when no connection could be made or the reply did
// not end within deadline.
inline std::optional<std::string> request(int port, const std::string& text,
                                          std::chrono::milliseconds deadline = kDeadline) {
    Client client(port);
    if (!client.connected() || !client.send(text)) return std::nullopt;
    client.closeWrite();
    std::string reply = client.receive(SIZE_MAX, deadline);
    if (!client.closedByPeer()) return std::nullopt;
    return reply;
}

// How often part stands in text, not overlapping.
inline std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
}

// A port on 127.0.0.1 that nothing listens on right now, and that no other test on this machine holds.
// A port below the range the system hands out to outgoing connections: a port from that range may be
// taken by one of the many client sockets of a parallel test by the time the program binds it. Each port
// handed out is this process's until it ends, by a lock on a file named after it that every test takes:
// no other test picks it meanwhile, also while its program has not bound it yet or is between two starts.
inline int freePort() {
    static std::mt19937 random(std::random_device{}());
    static std::vector<int> held;  // the locked files, open while the process lives
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tallykeep-test-ports";
    std::error_code ignored;
    if (std::filesystem::create_directory(folder, ignored)) {
        std::filesystem::permissions(folder, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ignored);
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = 20000 + static_cast<int>(random() % 12000);
        const int lock = ::open((folder / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);  // another test's
            continue;
        }
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (!free) {
            if (lock >= 0) ::close(lock);
            continue;
        }
        if (lock >= 0) held.push_back(lock);
        return port;
    }
    return -1;
}

}  // namespace testsupport
