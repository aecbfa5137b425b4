// Debian's Prometheus scraping the real program every second on loopback, with the alerting rules loaded:
// what it stores equals the database and the requests sent, every dashboard expression runs in it, and a
// writer stalled by another process's lock fires TallykeepWriterStalled until the lock is let go.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProgramHarness.h"
#include "StatusClient.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Clock;
using harness::Installation;
using harness::Program;
using harness::readFile;
using harness::Surroundings;
using harness::writeFile;
using statusclient::http;
using statusclient::output;
using statusclient::parseJson;
using statusclient::request;
using statusclient::urlEncoded;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr auto kScrapeInterval = 1s;
constexpr auto kEvaluationInterval = 1s;
// How long a figure the program shows may take to reach Prometheus' answers: a scrape, and some room for
// a loaded machine.
constexpr auto kPropagation = 10s;
// How long an alert may take past what its rule asks for: only a fault reaches it, as Prometheus' scrapes
// and evaluations start late on a loaded machine.
constexpr auto kAlertDeadline = 60s;
constexpr auto kPoll = 250ms;

// The time of day in seconds, as Prometheus stamps its samples.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Prometheus run by the test: its own configuration and data in folder, listening on a free loopback port.
class Prometheus {
public:
    Prometheus(const fs::path& folder, const std::string& configuration) : folder_(folder) {
        fs::create_directories(folder);
        writeFile(folder / "prometheus.yml", configuration);
        port_ = testsupport::freePort();
        pid_ =
            testsupport::spawnProgram({kPrometheus, "--config.file=" + (folder / "prometheus.yml").string(),
                                       "--storage.tsdb.path=" + (folder / "data").string(),
                                       "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
                                      testsupport::environmentWith({}, {}), (folder / "prometheus.out").string(),
                                      (folder / "prometheus.err").string());
    }
    ~Prometheus() {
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
    Prometheus(const Prometheus&) = delete;
    Prometheus& operator=(const Prometheus&) = delete;

    bool waitUntilReady() {
        const auto end = Clock::now() + 60s;
        while (Clock::now() < end) {
            if (http(port_, "GET", "/-/ready").status == 200) return true;
            if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(kPoll);
        }
        return false;
    }

    // The "data" of an API answer; null, with a failure, unless it says "success".
    Json::Value api(const std::string& target) {
        const Json::Value answer = parseJson(http(port_, "GET", target).body);
        if (answer["status"].asString() != "success") {
            ADD_FAILURE() << target << ": " << answer.toStyledString();
            return {};
        }
        return answer["data"];
    }
    // An instant query's result.
    Json::Value query(const std::string& expression) {
        return api("/api/v1/query?query=" + urlEncoded(expression))["result"];
    }
    // The value of the one sample an instant query gives; nullopt when it gives none or several.
    std::optional<double> value(const std::string& expression) {
        const Json::Value result = query(expression);
        if (!result.isArray() || result.size() != 1) return std::nullopt;
        return std::stod(result[0]["value"][1].asString());
    }
    // The samples of the one series of selector over the last window, as (timestamp, value); none when it
    // gives none or several series.
    std::vector<std::pair<double, double>> samples(const std::string& selector, std::chrono::seconds window) {
        const Json::Value result = query(selector + "[" + std::to_string(window.count()) + "s]");
        std::vector<std::pair<double, double>> all;
        if (!result.isArray() || result.size() != 1) return all;
        for (const Json::Value& sample : result[0]["values"]) {
            all.emplace_back(sample[0].asDouble(), std::stod(sample[1].asString()));
        }
        return all;
    }
    // The state of the alert named, "pending" or "firing"; "" while it is not active.
    std::string alertState(const std::string& name) {
        const Json::Value alerts = api("/api/v1/alerts")["alerts"];
        for (const Json::Value& alert : alerts) {
            if (alert["labels"]["alertname"].asString() == name) return alert["state"].asString();
        }
        return "";
    }

    std::string errors() const { return readFile(folder_ / "prometheus.err"); }

private:
    fs::path folder_;
    int port_ = -1;
    pid_t pid_ = -1;
};

// The threshold and the "for" of TallykeepWriterStalled, as the rules file says them.
struct StallRule {
    std::chrono::seconds threshold{0};
    std::chrono::seconds holdFor{0};
};

StallRule stallRule() {
    const std::string rules = readFile(TALLYKEEP_ALERT_RULES);
    std::smatch match;
    const std::regex rule(
        R"(alert: TallykeepWriterStalled\s+expr: tallykeep_oldest_pending_write_seconds > (\d+)\s+for: (\d+)s)");
    if (!std::regex_search(rules, match, rule)) {
        ADD_FAILURE() << "no TallykeepWriterStalled of the expected form in " << TALLYKEEP_ALERT_RULES;
        return {};
    }
    return {std::chrono::seconds(std::stol(match[1])), std::chrono::seconds(std::stol(match[2]))};
}

class PrometheusEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed (package prometheus)";
    }

    // Starts the program with its status listener (behind a token file when withToken) and Prometheus
    // scraping it, and waits for a first good scrape.
    void start(bool withToken) {
        writeFile(installation_.seatFile(), R"({"seats": {"editor": 1}})");
        std::vector<std::string> arguments{"--status", installation_.statusAddress()};
        std::string authorization;
        if (withToken) {
            const fs::path token = installation_.root / "status-token";
            writeFile(token, "prometheus-s3cret\n");
            fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
            arguments.insert(arguments.end(), {"--status-token-file", token.string()});
            authorization = "    authorization:\n      type: Bearer\n      credentials_file: " + token.string() + "\n";
            authorizationHeader_ = "Authorization: Bearer prometheus-s3cret\r\n";
        }
        program_.emplace(installation_, "program",
                         Surroundings{.arguments = arguments, .environment = {"QT_QPA_PLATFORM=offscreen"}});
        ASSERT_TRUE(program_->waitUntilServing(static_cast<int>(installation_.port))) << program_->standardError();
        ASSERT_TRUE(program_->waitUntilServing(installation_.statusPort)) << program_->standardError();

        const std::string seconds = std::to_string(kScrapeInterval.count()) + "s";
        const std::string configuration =
            "global:\n"
            "  scrape_interval: " +
            seconds +
            "\n"
            "  scrape_timeout: " +
            seconds +
            "\n"
            "  evaluation_interval: " +
            std::to_string(kEvaluationInterval.count()) +
            "s\n"
            "rule_files:\n"
            "  - " +
            std::string(TALLYKEEP_ALERT_RULES) +
            "\n"
            "scrape_configs:\n"
            "  - job_name: tallykeep\n"
            "    static_configs:\n"
            "      - targets: ['" +
            installation_.statusAddress() + "']\n" + authorization;
        prometheus_.emplace(installation_.root / "prometheus", configuration);
        ASSERT_TRUE(prometheus_->waitUntilReady()) << prometheus_->errors();
        ASSERT_TRUE(waitForValue("up", 1)) << prometheus_->errors();
    }

    // Waits until the one sample of expression holds; false after kPropagation.
    template <typename Holds>
    bool waitFor(const std::string& expression, Holds holds) {
        const auto end = Clock::now() + kPropagation;
        for (;;) {
            if (const std::optional<double> value = prometheus_->value(expression); value && holds(*value)) return true;
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(kPoll);
        }
    }
    bool waitForValue(const std::string& expression, double expected) {
        return waitFor(expression, [&](double value) { return value == expected; });
    }

    // Sends the requests of a small day and checks what Prometheus stored against them and the database.
    void scrapedFiguresEqualTheDatabaseAndTheRequestsSent() {
        const long port = installation_.port;
        struct Sent {
            const char* request;
            const char* reply;
        };
        const Sent sent[] = {
            {"connect pc01 editor 11", "connect"},
            {"connect pc01 draw 12", "connect"},
            {"connect pc02 editor 21", "connect"},  // over editor's one seat
            {"connect pc02 editor 21", "Already register pid! 21connect"},
            {"connect pc02 viewer 22", "connect"},
            {"isconnect pc01 11", "isconnect"},
            {"isconnect pc09 1", "Failed"},
            {"disconnect pc02 22", "disconnect"},  // viewer's only use
        };
        for (const Sent& s : sent) ASSERT_EQ(request(port, s.request), s.reply) << s.request;

        // A scrape that counted every request also saw the uses they left.
        ASSERT_TRUE(waitForValue("sum(tallykeep_requests_total)", std::size(sent))) << prometheus_->errors();
        struct Count {
            const char* command;
            const char* result;
            double count;
        };
        for (const Count& c :
             {Count{"connect", "ok", 4}, Count{"connect", "already_registered", 1}, Count{"isconnect", "ok", 1},
              Count{"isconnect", "failed", 1}, Count{"disconnect", "ok", 1}, Count{"disconnect", "ignored", 0}}) {
            EXPECT_EQ(prometheus_->value(std::string("tallykeep_requests_total{command=\"") + c.command +
                                         "\",result=\"" + c.result + "\"}"),
                      c.count)
                << c.command << " " << c.result;
        }
        EXPECT_EQ(prometheus_->value("sum(tallykeep_request_duration_seconds_count)"), std::size(sent));

        testsupport::Sql db(installation_.databasePath());
        std::map<std::string, double> open{{"viewer", 0}};  // seen since start-up, its last use ended
        for (const std::string& row :
             db.rows("SELECT MODULE, COUNT(*) FROM LICENSE WHERE END IS NULL GROUP BY MODULE")) {
            open[row.substr(0, row.find('|'))] = std::stod(row.substr(row.find('|') + 1));
        }
        ASSERT_EQ(open.size(), 3u);
        for (const auto& [module, count] : open) {
            EXPECT_EQ(prometheus_->value("tallykeep_uses_open{module=\"" + module + "\"}"), count) << module;
        }
        EXPECT_EQ(prometheus_->value("sum(tallykeep_uses_open)"),
                  std::stod(db.value("SELECT COUNT(*) FROM LICENSE WHERE END IS NULL")));
        EXPECT_EQ(prometheus_->value("tallykeep_connects_over_seats_total{module=\"editor\"}"), 1);
        EXPECT_EQ(prometheus_->value("up"), 1);

        // The standard process figures, the build and the writer's.
        EXPECT_GT(prometheus_->value("process_open_fds").value_or(0), 0);
        EXPECT_GT(prometheus_->value("process_max_fds").value_or(0),
                  prometheus_->value("process_open_fds").value_or(0));
        EXPECT_GT(prometheus_->value("process_resident_memory_bytes").value_or(0), 0);
        EXPECT_GT(prometheus_->value("process_cpu_seconds_total").value_or(0), 0);
        EXPECT_EQ(prometheus_->value("count(tallykeep_build_info{version=\"1.0\"})"), 1);
        EXPECT_EQ(prometheus_->value("tallykeep_oldest_pending_write_seconds"), 0);
        EXPECT_GT(prometheus_->value("tallykeep_last_commit_timestamp_seconds").value_or(0), 1.7e9);
        // Nothing fires but the connect over editor's seat.
        EXPECT_EQ(prometheus_->value("count(ALERTS{alertstate=\"firing\",alertname!=\"TallykeepModuleOverSeats\"})"),
                  std::nullopt);
    }

    // promtool's lint of a live scrape finds nothing to say.
    void liveScrapePassesPromtool() {
        if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
        const statusclient::Reply scrape = http(installation_.statusPort, "GET", "/metrics", authorizationHeader_);
        ASSERT_EQ(scrape.status, 200);
        const fs::path file = installation_.root / "scrape.txt";
        writeFile(file, scrape.body);
        EXPECT_EQ(output(std::string(kPromtool) + " check metrics < " + file.string() + " 2>&1; echo \"exit $?\""),
                  "exit 0\n");
    }

    void TearDown() override {
        prometheus_.reset();
        if (program_) {
            EXPECT_EQ(program_->stop(), 0) << program_->standardError();
        }
    }

    Installation installation_;
    std::optional<Program> program_;
    std::optional<Prometheus> prometheus_;
    std::string authorizationHeader_;
};

TEST_F(PrometheusEndToEnd, ScrapedFiguresEqualTheDatabaseAndTheRequestsSent) {
    start(false);
    scrapedFiguresEqualTheDatabaseAndTheRequestsSent();
    liveScrapePassesPromtool();
}

TEST_F(PrometheusEndToEnd, ScrapedBehindTheTokenFileFiguresEqualTheDatabaseAndTheRequestsSent) {
    start(true);
    scrapedFiguresEqualTheDatabaseAndTheRequestsSent();
    liveScrapePassesPromtool();
}

// Each expression of the dashboard runs in Prometheus with its variables set as Grafana sets them for
// "All"; those of its panels find series, its variables find their label.
TEST_F(PrometheusEndToEnd, EveryDashboardExpressionRunsAndFindsSeries) {
    start(false);
    ASSERT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
    ASSERT_EQ(request(installation_.port, "connect pc02 editor 2"), "connect");
    // Rates need two samples in their window.
    ASSERT_TRUE(waitFor("count_over_time(up[1m])", [](double scrapes) { return scrapes >= 3; }));

    auto withVariables = [](std::string expression) {
        for (const auto& [variable, value] : std::vector<std::pair<std::string, std::string>>{
                 {"$__rate_interval", "1m"}, {"$job", ".*"}, {"$instance", ".*"}}) {
            for (std::size_t at; (at = expression.find(variable)) != std::string::npos;) {
                expression.replace(at, variable.size(), value);
            }
        }
        return expression;
    };
    const Json::Value dashboard = parseJson(readFile(TALLYKEEP_DASHBOARD));
    std::size_t panels = 0;
    for (const Json::Value& panel : dashboard["panels"]) {
        for (const Json::Value& target : panel["targets"]) {
            const std::string expression = withVariables(target["expr"].asString());
            // The desktop program takes no backups; tallykeepd's are the monitoring test's (AlertmanagerEndToEnd).
            if (expression.find("backup") != std::string::npos) {
                EXPECT_TRUE(prometheus_->query(expression).isArray())
                    << panel["title"].asString() << ": " << expression;
                continue;
            }
            EXPECT_GT(prometheus_->query(expression).size(), 0u) << panel["title"].asString() << ": " << expression;
            ++panels;
        }
    }
    EXPECT_GT(panels, 10u);
    // A variable's label_values(SELECTOR, LABEL) is Grafana's: the series API answers it.
    const std::regex labelValues(R"(label_values\((.+), *(\w+)\))");
    for (const Json::Value& variable : dashboard["templating"]["list"]) {
        if (variable["type"].asString() != "query") continue;
        const std::string query = withVariables(variable["query"]["query"].asString());
        std::smatch match;
        ASSERT_TRUE(std::regex_match(query, match, labelValues)) << query;
        const Json::Value series = prometheus_->api("/api/v1/series?match[]=" + urlEncoded(match[1]));
        ASSERT_GT(series.size(), 0u) << query;
        EXPECT_TRUE(series[0].isMember(match[2].str())) << query;
    }
    // The annotation of firing alerts parses (nothing fires).
    for (const Json::Value& annotation : dashboard["annotations"]["list"]) {
        if (!annotation.isMember("expr")) continue;
        EXPECT_TRUE(prometheus_->query(withVariables(annotation["expr"].asString())).isArray())
            << annotation["name"].asString();
    }
}

// Another process's exclusive lock on the database stops the writer: the connect waits for its write, and
// TallykeepWriterStalled fires once the write's age has passed the rule's threshold for its "for", on the
// age as every scrape found it, counted from the one moment the write was made; it resolves once the lock
// is let go and the write is stored, on scrapes that found no write waiting.
TEST_F(PrometheusEndToEnd, ForeignLockFiresWriterStalledUntilReleased) {
    const StallRule rule = stallRule();
    ASSERT_GT(rule.threshold.count(), 0);
    start(false);
    ASSERT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");

    testsupport::Sql foreign(installation_.databasePath());
    ASSERT_TRUE(foreign.exec("BEGIN EXCLUSIVE"));
    const auto before = Clock::now();
    const double beforeWall = wallSeconds();
    testsupport::Client stalled(static_cast<int>(installation_.port));
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.send("connect pc09 editor 99"));
    stalled.closeWrite();

    const std::string age = "tallykeep_oldest_pending_write_seconds";
    const auto window =
        std::chrono::duration_cast<std::chrono::seconds>(rule.threshold + rule.holdFor + 3 * kAlertDeadline);
    std::string state;
    const auto giveUp = before + rule.threshold + rule.holdFor + kAlertDeadline;
    while ((state = prometheus_->alertState("TallykeepWriterStalled")) != "firing" && Clock::now() < giveUp) {
        std::this_thread::sleep_for(kPoll);
    }
    const auto fired = Clock::now();
    ASSERT_EQ(state, "firing") << prometheus_->errors();
    EXPECT_GE(fired, before + rule.threshold + rule.holdFor);  // not before the write was that old that long
    // The program answers a scrape within the scrape's timeout (the interval) of its timestamp, so each
    // sample's timestamp less its value lies within that of the moment the write was made, which came after
    // the lock was taken (and after the write before it was stored).
    const double timeout = std::chrono::duration<double>(kScrapeInterval).count() + 0.01;
    double earliest = std::numeric_limits<double>::max(), latest = 0, oldest = 0;
    for (const auto& [at, seconds] : prometheus_->samples(age, window)) {
        if (at < beforeWall || seconds == 0) continue;
        earliest = std::min(earliest, at - seconds);
        latest = std::max(latest, at - seconds);
        oldest = std::max(oldest, seconds);
    }
    EXPECT_GT(oldest, static_cast<double>(rule.threshold.count()));
    EXPECT_GE(earliest, beforeWall - timeout);
    EXPECT_LE(latest - earliest, timeout) << "the age counted from more than one moment";
    EXPECT_TRUE(stalled.staysOpenAndSilent(10ms));  // the connect still waits for its write

    ASSERT_TRUE(foreign.exec("COMMIT"));
    EXPECT_EQ(stalled.receive(SIZE_MAX), "connect");
    const double storedWall = wallSeconds();
    // Every scrape begun after the reply came found no write waiting; the alert resolves on them.
    auto scrapedSinceStored = [&] {
        std::vector<double> ages;
        for (const auto& [at, seconds] : prometheus_->samples(age, window)) {
            if (at > storedWall) ages.push_back(seconds);
        }
        return ages;
    };
    const auto resolveBy = Clock::now() + kAlertDeadline;
    while (((state = prometheus_->alertState("TallykeepWriterStalled")) != "" || scrapedSinceStored().empty()) &&
           Clock::now() < resolveBy) {
        std::this_thread::sleep_for(kPoll);
    }
    EXPECT_EQ(state, "");
    const std::vector<double> since = scrapedSinceStored();
    EXPECT_FALSE(since.empty());
    for (const double seconds : since) EXPECT_EQ(seconds, 0);
    EXPECT_EQ(prometheus_->value(age), 0);
    EXPECT_EQ(foreign.value("SELECT COUNT(*) FROM LICENSE WHERE CLIENT = 'pc09' AND END IS NULL"), "1");
}

}  // namespace
