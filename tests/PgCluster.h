#pragma once

// A real PostgreSQL 15 for the tests: one cluster per test binary, started on first use in a temporary
// folder on a loopback port (its unix socket in that folder, fsync on, trust for local connections), each
// test its own database; stopped and removed when the binary exits. Run as the postgres user when the
// tests run as root, since the server refuses root. A cluster that a crashed run left behind is stopped
// and removed by the next one.
//
// A test binary that uses it runs as one process (a single add_test), so that the cluster's seconds of
// set-up are paid once.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessLaunch.h"
#include "TestSupport.h"
#include "db/Postgres.h"

namespace pgtest {

inline const std::filesystem::path kBinaries = "/usr/lib/postgresql/15/bin";

// The user the server runs as, when the tests run as root: uid, gid and name.
struct ServerUser {
    bool switched = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

inline ServerUser serverUser() {
    ServerUser user;
    if (::geteuid() != 0) return user;
    if (const passwd* entry = ::getpwnam("postgres")) {
        user.switched = true;
        user.uid = entry->pw_uid;
        user.gid = entry->pw_gid;
    }
    return user;
}

inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs one of the server's tools (as postgres when root) with its output into log; its exit code, or -1.
// The caller's PG* variables are left out, so that a developer's settings never reach a test's server.
inline int runTool(std::vector<std::string> argv, const std::filesystem::path& log) {
    if (serverUser().switched) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    const auto environment = testsupport::environmentWith(
        {"PGHOST", "PGPORT", "PGDATABASE", "PGUSER", "PGPASSWORD", "PGPASSFILE", "PGSERVICE", "PGOPTIONS", "PGDATA"},
        {"LC_ALL=C"});
    const pid_t pid = testsupport::spawnProgram(argv, environment, log.string(), log.string());
    if (pid <= 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives path (and what lies in it) to the server's user.
// Ends every session on uri's database but the one asking (as an admin's pg_terminate_backend would): the
// number ended, or the failure's message.
inline std::string endOtherSessions(const std::string& uri) {
    pg::Connection admin(uri);
    const pg::Result ended = admin.execute(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
        "pg_backend_pid()");
    return ended.ok() ? std::string(ended.text(0, 0)) : ended.error();
}

inline void handToServer(const std::filesystem::path& path) {
    const ServerUser user = serverUser();
    if (!user.switched) return;
    [[maybe_unused]] const int changed = ::chown(path.c_str(), user.uid, user.gid);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        [[maybe_unused]] const int child = ::chown(entry.path().c_str(), user.uid, user.gid);
    }
}

// One running server of a data folder: stopped at once (no shutdown checkpoint) by its destructor.
class Server {
public:
    Server(std::filesystem::path folder, int port) : folder_(std::move(folder)), port_(port) {}
    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path data() const { return folder_ / "data"; }
    int port() const { return port_; }
    std::string uri(const std::string& database) const {
        return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }

    // Starts the server and waits until it takes connections; false with the reason and its log.
    bool start(std::string& problem, const std::vector<std::string>& settings = {}) {
        std::string options = "-c port=" + std::to_string(port_) +
                              " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + folder_.string() +
                              " -c fsync=on -c max_connections=40 -c shared_buffers=16MB";
        for (const std::string& setting : settings) options += " -c " + setting;
        const int started = runTool({(kBinaries / "pg_ctl").string(), "-D", data().string(), "-l",
                                     (folder_ / "server.log").string(), "-w", "-t", "120", "-o", options, "start"},
                                    folder_ / "pg_ctl.log");
        running_ = started == 0;
        if (!running_)
            problem = "pg_ctl start failed (" + std::to_string(started) + "): " + readAll(folder_ / "pg_ctl.log") +
                      readAll(folder_ / "server.log");
        return running_;
    }

    // Makes a standby the primary (pg_ctl promote) and waits until it takes writes.
    bool promote() {
        return runTool({(kBinaries / "pg_ctl").string(), "-D", data().string(), "-w", "-t", "120", "promote"},
                       folder_ / "pg_ctl.log") == 0;
    }

    void stop() {
        if (!running_) return;
        running_ = false;
        (void)runTool({(kBinaries / "pg_ctl").string(), "-D", data().string(), "-m", "immediate", "-w", "stop"},
                      folder_ / "pg_ctl.log");
    }

private:
    std::filesystem::path folder_;
    int port_;
    bool running_ = false;
};

// A temporary folder for one server, owned by the server's user, removed by the destructor. A file "owner"
// holds this process's id, so that a later run can tell a folder left behind by a crash.
class ServerFolder {
public:
    ServerFolder() {
        char pattern[] = "/tmp/tallykeep-pg-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        path_ = pattern;
        std::ofstream(path_ / "owner") << ::getpid() << '\n';
        handToServer(path_);
    }
    ~ServerFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ServerFolder(const ServerFolder&) = delete;
    ServerFolder& operator=(const ServerFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

    // Stops and removes the servers of earlier runs whose process is gone.
    static void removeAbandoned() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("tallykeep-pg-", 0) != 0) continue;
            std::ifstream owner(entry.path() / "owner");
            long pid = 0;
            if (!(owner >> pid) || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
            (void)runTool({(kBinaries / "pg_ctl").string(), "-D", (entry.path() / "data").string(), "-m", "immediate",
                           "-w", "stop"},
                          "/dev/null");
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }

private:
    std::filesystem::path path_;
};

// A streaming standby of a cluster, made with pg_basebackup -R, stopped and removed by its destructor.
class Standby {
public:
    Standby() = default;
    std::string uri(const std::string& database) const { return server_->uri(database); }
    Server& server() { return *server_; }
    // Made and started; problem says why not.
    bool make(const Server& primary, const std::string& name, std::string& problem) {
        server_ = std::make_unique<Server>(folder_.path(), testsupport::freePort());
        const int copied = runTool({(kBinaries / "pg_basebackup").string(), "-h", "127.0.0.1", "-p",
                                    std::to_string(primary.port()), "-U", "postgres", "-D", server_->data().string(),
                                    "-R", "-X", "stream", "-c", "fast", "--no-sync", "-d", "application_name=" + name},
                                   folder_.path() / "basebackup.log");
        if (copied != 0) {
            problem = "pg_basebackup failed: " + readAll(folder_.path() / "basebackup.log");
            return false;
        }
        return server_->start(problem);
    }

private:
    ServerFolder folder_;
    std::unique_ptr<Server> server_;  // declared after its folder: stopped before the folder goes
};

// The cluster of this test binary.
class Cluster {
public:
    // The one role that logs in only with a password over TCP (createPasswordRole makes it).
    static constexpr const char* kPasswordRole = "tallykeep_password";
    static Cluster& shared() {
        static Cluster cluster;
        return cluster;
    }

    // Why the tests cannot use it: empty when they can. missing() tells a machine without PostgreSQL 15,
    // where the tests are skipped, from a server that failed to start, where they fail.
    const std::string& problem() const { return problem_; }
    bool missing() const { return missing_; }
    bool ready() const { return problem_.empty(); }
    Server& server() { return *server_; }

    // A new, empty database of its own for one test; its URI.
    std::string createDatabase() {
        const std::string name = "test_" + std::to_string(++databases_);
        pg::Connection admin(server_->uri("postgres"));
        const pg::Result created = admin.execute(("CREATE DATABASE " + name).c_str());
        if (!created.ok()) return {};
        return server_->uri(name);
    }

    // Makes kPasswordRole with that password, allowed to use every database.
    bool createPasswordRole(const std::string& password) {
        pg::Connection admin(server_->uri("postgres"));
        const pg::Result quoted = admin.execute("SELECT quote_literal($1)", {password});
        if (!quoted.ok()) return false;
        const pg::Result made = admin.execute(("CREATE ROLE " + std::string(kPasswordRole) +
                                               " LOGIN SUPERUSER PASSWORD " + std::string(quoted.text(0, 0)))
                                                  .c_str());
        return made.ok() || made.sqlState() == "42710";  // made by an earlier test
    }

    // Makes commits wait for the standby named name (synchronous_standby_names; none when empty) and reloads.
    bool requireStandby(const std::string& name) {
        pg::Connection admin(server_->uri("postgres"));
        const pg::Result quoted = admin.execute("SELECT quote_literal($1)", {name});
        if (!quoted.ok()) return false;
        const pg::Result set =
            admin.execute(("ALTER SYSTEM SET synchronous_standby_names = " + std::string(quoted.text(0, 0))).c_str());
        const pg::Result reloaded = admin.execute("SELECT pg_reload_conf()");
        return set.ok() && reloaded.ok();
    }

    // A cluster of its own, for a test that stops or fails over its server; shared() is everyone else's.
    Cluster() {
        if (!std::filesystem::exists(kBinaries / "initdb") || !std::filesystem::exists(kBinaries / "pg_ctl")) {
            missing_ = true;
            problem_ = "PostgreSQL 15 is not installed (no " + (kBinaries / "initdb").string() +
                       "): install postgresql-15 to run these tests";
            return;
        }
        ServerFolder::removeAbandoned();
        folder_ = std::make_unique<ServerFolder>();
        if (folder_->path().empty()) {
            problem_ = "cannot make a folder in /tmp";
            return;
        }
        const auto data = folder_->path() / "data";
        if (runTool({(kBinaries / "initdb").string(), "-D", data.string(), "-U", "postgres", "--auth=trust", "-E",
                     "UTF8", "--no-locale", "--no-sync"},
                    folder_->path() / "initdb.log") != 0) {
            problem_ = "initdb failed: " + readAll(folder_->path() / "initdb.log");
            return;
        }
        // Trust for everyone but one role, which must give its password: the tests of a password file log in as it.
        const std::string hba = readAll(data / "pg_hba.conf");
        std::ofstream(data / "pg_hba.conf", std::ios::trunc)
            << "host all " << kPasswordRole << " 127.0.0.1/32 scram-sha-256\n"
            << hba;
        // A port another test took meanwhile makes the start fail: a few tries on other ports.
        for (int attempt = 0; attempt < 3; ++attempt) {
            problem_.clear();
            server_ = std::make_unique<Server>(folder_->path(), testsupport::freePort());
            if (server_->start(problem_)) break;
        }
    }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

private:
    std::unique_ptr<ServerFolder> folder_;
    std::unique_ptr<Server> server_;  // after its folder: stopped before the folder is removed
    std::string problem_;
    bool missing_ = false;
    int databases_ = 0;
};

}  // namespace pgtest

// The shared cluster's URI of a new database for this test: skipped without PostgreSQL 15, failed when the
// server could not start.
#define PGTEST_DATABASE(uri)                                              \
    auto& pgtestCluster = ::pgtest::Cluster::shared();                    \
    if (pgtestCluster.missing()) GTEST_SKIP() << pgtestCluster.problem(); \
    ASSERT_TRUE(pgtestCluster.ready()) << pgtestCluster.problem();        \
    const std::string uri = pgtestCluster.createDatabase();               \
    ASSERT_FALSE(uri.empty()) << "cannot create a database on the test cluster"
