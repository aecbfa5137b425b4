// The alerting path as an installation runs it, on loopback: tallykeepd with a seat file and backups,
// Debian's Prometheus scraping it every second with the shipped rules, and Debian's Alertmanager with the
// shipped configuration, whose receivers this test points at a webhook listener of its own. A connect over
// a module's seats reaches the seat buyers' receiver as TallykeepModuleOverSeats, grouped by module; the
// dashboard's backup panel finds its series where backups are taken, the README lists every metric, and a
// database that is down holds back TallykeepNoActiveServer of its job.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramHarness.h"
#include "TestSupport.h"
#include "app/StatusClient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Clock;
using harness::Installation;
using harness::Program;
using harness::readFile;
using harness::writeFile;
using statusclient::http;
using statusclient::parseJson;
using statusclient::request;
using statusclient::urlEncoded;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kAlertmanager = "/usr/bin/prometheus-alertmanager";
constexpr const char* kPromtool = "/usr/bin/promtool";
// Far beyond a scrape, an evaluation and Alertmanager's group wait; it only matters when the test fails.
constexpr auto kDeadline = 120s;
constexpr auto kPoll = 250ms;

// A server of the Prometheus family started by the test on a free loopback port, with its files in folder;
// ended when the test is done with it.
class LoopbackServer {
public:
    LoopbackServer(const fs::path& folder, const std::string& name, std::vector<std::string> argv) : folder_(folder) {
        port_ = testsupport::freePort();
        argv.push_back("--web.listen-address=127.0.0.1:" + std::to_string(port_));
        argv.push_back("--log.level=warn");
        errors_ = folder / (name + ".err");
        // No proxy may send the test's traffic anywhere but loopback.
        pid_ = testsupport::spawnProgram(
            argv,
            testsupport::environmentWith({"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}, {}),
            (folder / (name + ".out")).string(), errors_.string());
    }
    ~LoopbackServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto end = Clock::now() + 20s;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string errors() const { return readFile(errors_); }

    bool waitUntilReady() {
        const auto end = Clock::now() + kDeadline;
        while (Clock::now() < end) {
            if (http(port_, "GET", "/-/ready").status == 200) return true;
            if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(kPoll);
        }
        return false;
    }

    // The "data" of a Prometheus API answer; null, with a failure, unless it says "success".
    Json::Value api(const std::string& target) {
        const Json::Value answer = parseJson(http(port_, "GET", target).body);
        if (answer["status"].asString() != "success") {
            ADD_FAILURE() << target << ": " << answer.toStyledString();
            return {};
        }
        return answer["data"];
    }
    Json::Value query(const std::string& expression) {
        return api("/api/v1/query?query=" + urlEncoded(expression))["result"];
    }

private:
    fs::path folder_;
    fs::path errors_;
    int port_ = -1;
    pid_t pid_ = -1;
};

// An HTTP listener on 127.0.0.1 that keeps the path and body of every POST it gets and answers 200, as a
// webhook receiver does.
class WebhookListener {
public:
    WebhookListener() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(socket_, 16) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { accept(); });
    }
    ~WebhookListener() {
        ::shutdown(socket_, SHUT_RDWR);  // wakes the accept
        if (thread_.joinable()) thread_.join();
        ::close(socket_);
    }
    WebhookListener(const WebhookListener&) = delete;
    WebhookListener& operator=(const WebhookListener&) = delete;

    int port() const { return port_; }

    struct Post {
        std::string path;
        std::string body;
    };
    std::vector<Post> posts() {
        std::lock_guard lock(mutex_);
        return posts_;
    }

private:
    void accept() {
        for (;;) {
            const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            serve(connection);
            ::close(connection);
        }
    }

    // One request: its head, then as many body bytes as Content-Length says; then 200 and the close.
    void serve(int connection) {
        timeval timeout{10, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string raw;
        std::size_t headEnd = std::string::npos;
        std::size_t wanted = std::string::npos;
        char buffer[4096];
        while (wanted == std::string::npos || raw.size() < wanted) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            raw.append(buffer, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos && (headEnd = raw.find("\r\n\r\n")) != std::string::npos) {
                std::string head = raw.substr(0, headEnd);
                for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::size_t field = head.find("\r\ncontent-length:");
                wanted = headEnd + 4 + (field == std::string::npos ? 0 : std::stoul(head.substr(field + 17)));
            }
        }
        const std::size_t pathStart = raw.find(' ') + 1;
        Post post{raw.substr(pathStart, raw.find(' ', pathStart) - pathStart), raw.substr(headEnd + 4)};
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (raw.compare(0, 5, "POST ") != 0) return;
        std::lock_guard lock(mutex_);
        posts_.push_back(std::move(post));
    }

    int socket_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Post> posts_;  // Guarded by mutex_.
};

// The shipped configuration, as the test runs it: every receiver is one webhook to the listener at
// /RECEIVER (nothing leaves the machine, no mail either), and every route waits and repeats briefly.
std::string testConfiguration(const std::string& shipped, int webhookPort) {
    YAML::Node config = YAML::Load(shipped);
    for (YAML::Node receiver : config["receivers"]) {
        const std::string name = receiver["name"].as<std::string>();
        YAML::Node webhook;
        webhook["url"] = "http://127.0.0.1:" + std::to_string(webhookPort) + "/" + name;
        YAML::Node only;
        only["name"] = name;
        only["webhook_configs"].push_back(webhook);
        receiver = only;
    }
    std::vector<YAML::Node> routes{config["route"]};
    while (!routes.empty()) {
        YAML::Node route = routes.back();
        routes.pop_back();
        if (route["group_wait"]) route["group_wait"] = "1s";
        if (route["group_interval"]) route["group_interval"] = "1s";
        if (route["repeat_interval"]) route["repeat_interval"] = "1h";
        for (YAML::Node child : route["routes"]) routes.push_back(child);
    }
    YAML::Emitter out;
    out << config;
    return out.c_str();
}

// What the shipped rules file says of an alert: its annotation named, or "" when it has no such alert.
std::string ruleAnnotation(const std::string& alert, const std::string& name) {
    const YAML::Node rules = YAML::LoadFile(TALLYKEEP_ALERT_RULES);
    for (const YAML::Node& group : rules["groups"]) {
        for (const YAML::Node& rule : group["rules"]) {
            if (rule["alert"] && rule["alert"].as<std::string>() == alert) {
                return rule["annotations"][name].as<std::string>();
            }
        }
    }
    return "";
}

class AlertmanagerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {kPrometheus, kAlertmanager, kPromtool}) {
            if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
        }
        ASSERT_GT(webhook_.port(), 0);
        harness::programUnderTest = TALLYKEEP_DAEMON;
        writeFile(installation_.seatFile(), R"({"seats": {"editor": 1}})");
        program_.emplace(installation_, "tallykeepd",
                         harness::Surroundings{.arguments = {"--status", installation_.statusAddress(), "--backup-dir",
                                                             (installation_.root / "backup").string()}});
        ASSERT_TRUE(program_->waitUntilServing(static_cast<int>(installation_.port))) << program_->standardError();
        ASSERT_TRUE(program_->waitUntilServing(installation_.statusPort)) << program_->standardError();

        const fs::path alerting = installation_.root / "alertmanager";
        fs::create_directories(alerting);
        writeFile(alerting / "alertmanager.yml",
                  testConfiguration(readFile(TALLYKEEP_ALERTMANAGER_CONFIG), webhook_.port()));
        alertmanager_.emplace(
            alerting, "alertmanager",
            std::vector<std::string>{kAlertmanager, "--config.file=" + (alerting / "alertmanager.yml").string(),
                                     "--storage.path=" + (alerting / "data").string(),
                                     "--cluster.listen-address="});  // no peers, no gossip port
        ASSERT_TRUE(alertmanager_->waitUntilReady()) << alertmanager_->errors();

        const fs::path scraping = installation_.root / "prometheus";
        fs::create_directories(scraping);
        writeFile(scraping / "prometheus.yml",
                  "global:\n"
                  "  scrape_interval: 1s\n"
                  "  scrape_timeout: 1s\n"
                  "  evaluation_interval: 1s\n"
                  "rule_files:\n"
                  "  - " TALLYKEEP_ALERT_RULES
                  "\n"
                  "alerting:\n"
                  "  alertmanagers:\n"
                  "    - static_configs:\n"
                  "        - targets: ['127.0.0.1:" +
                      std::to_string(alertmanager_->port()) +
                      "']\n"
                      "scrape_configs:\n"
                      "  - job_name: tallykeep\n"
                      "    static_configs:\n"
                      "      - targets: ['" +
                      installation_.statusAddress() + "']\n");
        prometheus_.emplace(
            scraping, "prometheus",
            std::vector<std::string>{kPrometheus, "--config.file=" + (scraping / "prometheus.yml").string(),
                                     "--storage.tsdb.path=" + (scraping / "data").string()});
        ASSERT_TRUE(prometheus_->waitUntilReady()) << prometheus_->errors();
    }

    void TearDown() override {
        prometheus_.reset();
        alertmanager_.reset();
        if (program_) {
            EXPECT_EQ(program_->stop(), 0) << program_->standardError();
        }
    }

    // Waits until expression gives at least one sample.
    bool waitForSeries(const std::string& expression) {
        const auto end = Clock::now() + kDeadline;
        while (Clock::now() < end) {
            if (prometheus_->query(expression).size() > 0) return true;
            std::this_thread::sleep_for(kPoll);
        }
        return false;
    }

    WebhookListener webhook_;
    Installation installation_;
    std::optional<Program> program_;
    std::optional<LoopbackServer> alertmanager_;
    std::optional<LoopbackServer> prometheus_;
};

TEST_F(AlertmanagerEndToEnd, AConnectOverSeatsReachesTheSeatBuyersGroupedByModule) {
    // Seen at 0 first, so that the connect over the seat is an increase.
    ASSERT_TRUE(waitForSeries("tallykeep_connects_over_seats_total{module=\"editor\"} == 0")) << prometheus_->errors();
    ASSERT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
    ASSERT_EQ(request(installation_.port, "connect pc02 editor 2"), "connect");  // the seat is taken

    const std::string summary = ruleAnnotation("TallykeepModuleOverSeats", "summary");
    ASSERT_FALSE(summary.empty());
    const auto end = Clock::now() + kDeadline;
    std::optional<Json::Value> message;
    std::string path;
    while (!message && Clock::now() < end) {
        for (const WebhookListener::Post& post : webhook_.posts()) {
            const Json::Value body = parseJson(post.body);
            for (const Json::Value& alert : body["alerts"]) {
                if (alert["labels"]["alertname"].asString() != "TallykeepModuleOverSeats") continue;
                message = body;
                path = post.path;
            }
        }
        if (!message) std::this_thread::sleep_for(kPoll);
    }
    ASSERT_TRUE(message) << "no TallykeepModuleOverSeats at the webhook\n"
                         << prometheus_->errors() << alertmanager_->errors();
    EXPECT_EQ(path, "/tallykeep-seat-buyers");
    EXPECT_EQ((*message)["receiver"].asString(), "tallykeep-seat-buyers");
    EXPECT_EQ((*message)["status"].asString(), "firing");
    Json::Value byModule;
    byModule["module"] = "editor";
    EXPECT_EQ((*message)["groupLabels"], byModule);
    ASSERT_EQ((*message)["alerts"].size(), 1u);
    const Json::Value& alert = (*message)["alerts"][0];
    EXPECT_EQ(alert["labels"]["module"].asString(), "editor");
    EXPECT_EQ(alert["labels"]["severity"].asString(), "warning");
    EXPECT_EQ(alert["labels"]["instance"].asString(), installation_.statusAddress());
    EXPECT_EQ(alert["labels"]["job"].asString(), "tallykeep");
    EXPECT_EQ(alert["annotations"]["summary"].asString(), summary);
    // The count is Prometheus' increase, extrapolated over the few samples there are: not always whole.
    const std::string description = alert["annotations"]["description"].asString();
    EXPECT_NE(description.find(" connects of module editor on " + installation_.statusAddress() + " found all"),
              std::string::npos)
        << description;
}

// A database that cannot be reached holds back TallykeepNoActiveServer of its job, and only of its job: the
// alerts posted to Alertmanager as Prometheus posts them, their state as its API tells it.
TEST_F(AlertmanagerEndToEnd, ADatabaseDownHoldsBackNoActiveServerOfItsJob) {
    const std::string alerts =
        R"([{"labels": {"alertname": "TallykeepDatabaseDown", "severity": "critical", "job": "tallykeep",)"
        R"( "instance": "a:9529"}},)"
        R"( {"labels": {"alertname": "TallykeepNoActiveServer", "severity": "critical", "job": "tallykeep"}},)"
        R"( {"labels": {"alertname": "TallykeepNoActiveServer", "severity": "critical", "job": "plant"}}])";
    const fs::path body = installation_.root / "alerts.json";
    writeFile(body, alerts);
    ASSERT_EQ(statusclient::output("curl --noproxy '*' -s -o /dev/null -w '%{http_code}' -H 'Content-Type: "
                                   "application/json' --data-binary @" +
                                   body.string() + " http://127.0.0.1:" + std::to_string(alertmanager_->port()) +
                                   "/api/v2/alerts"),
              "200");
    // alertname/job -> state, "suppressed" with the fingerprint of what inhibits it.
    auto states = [&] {
        std::map<std::string, std::string> found;
        for (const Json::Value& alert : parseJson(http(alertmanager_->port(), "GET", "/api/v2/alerts").body)) {
            const std::string name = alert["labels"]["alertname"].asString();
            if (name != "TallykeepDatabaseDown" && name != "TallykeepNoActiveServer") continue;  // the fixture's own
            const Json::Value& status = alert["status"];
            std::string state = status["state"].asString();
            if (!status["inhibitedBy"].empty()) state += " by " + status["inhibitedBy"][0].asString();
            found[name + "/" + alert["labels"]["job"].asString()] = state;
        }
        return found;
    };
    std::map<std::string, std::string> found;
    const auto end = Clock::now() + kDeadline;
    while ((found = states()).size() < 3 && Clock::now() < end) std::this_thread::sleep_for(kPoll);
    ASSERT_EQ(found.size(), 3u) << alertmanager_->errors();
    std::string source;
    for (const Json::Value& alert : parseJson(http(alertmanager_->port(), "GET", "/api/v2/alerts").body)) {
        if (alert["labels"]["alertname"].asString() == "TallykeepDatabaseDown")
            source = alert["fingerprint"].asString();
    }
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(found,
              (std::map<std::string, std::string>{{"TallykeepDatabaseDown/tallykeep", "active"},
                                                  {"TallykeepNoActiveServer/tallykeep", "suppressed by " + source},
                                                  {"TallykeepNoActiveServer/plant", "active"}}));
}

// The desktop program takes no backups, so the dashboard's backup panel is checked here, on tallykeepd
// with backups: each of its expressions finds series once the first backup is taken.
TEST_F(AlertmanagerEndToEnd, TheDashboardsBackupPanelFindsSeriesWhereBackupsAreTaken) {
    ASSERT_TRUE(waitForSeries("tallykeep_last_backup_timestamp_seconds > 0")) << program_->standardError();
    // The failures' increase needs two samples in its window.
    ASSERT_TRUE(waitForSeries("count_over_time(tallykeep_backup_failures_total[1m]) >= 3"));

    const Json::Value dashboard = parseJson(readFile(TALLYKEEP_DASHBOARD));
    std::size_t checked = 0;
    for (const Json::Value& panel : dashboard["panels"]) {
        for (const Json::Value& target : panel["targets"]) {
            std::string expression = target["expr"].asString();
            if (expression.find("backup") == std::string::npos) continue;
            for (const std::string variable : {"$job", "$instance"}) {
                for (std::size_t at; (at = expression.find(variable)) != std::string::npos;) {
                    expression.replace(at, variable.size(), ".*");
                }
            }
            EXPECT_GT(prometheus_->query(expression).size(), 0u) << panel["title"].asString() << ": " << expression;
            ++checked;
        }
    }
    EXPECT_GE(checked, 3u);
    // A server with a fresh backup and none failed is quiet about its backups.
    EXPECT_EQ(prometheus_->query("ALERTS{alertname=~\"TallykeepBackup.*\"}").size(), 0u);
}

// The README's table of metrics names every family a live scrape of tallykeepd with seats and backups has,
// and nothing else; promtool's lint of that scrape finds nothing to say.
TEST_F(AlertmanagerEndToEnd, TheReadmeListsEveryMetricOfALiveScrape) {
    const statusclient::Reply scrape = http(installation_.statusPort, "GET", "/metrics");
    ASSERT_EQ(scrape.status, 200);
    std::set<std::string> exported;
    std::istringstream lines(scrape.body);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# TYPE ", 0) == 0) exported.insert(line.substr(7, line.find(' ', 7) - 7));
    }
    std::set<std::string> listed;
    const std::string readme = readFile(TALLYKEEP_README);
    const std::regex row(R"(\n\| `((?:tallykeep|process)_[a-z_]+)[`{])");
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), row); it != std::sregex_iterator(); ++it) {
        listed.insert((*it)[1]);
    }
    EXPECT_EQ(listed, exported);
    EXPECT_TRUE(exported.count("tallykeep_backup_period_seconds"));

    const fs::path file = installation_.root / "scrape.txt";
    writeFile(file, scrape.body);
    EXPECT_EQ(
        statusclient::output(std::string(kPromtool) + " check metrics < " + file.string() + " 2>&1; echo \"exit $?\""),
        "exit 0\n");
}

}  // namespace
