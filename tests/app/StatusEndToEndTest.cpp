// The status listener of the real program, started with --status on loopback: its metrics, JSON API and
// page, read as Prometheus, a script and a browser would, against the usage database.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
using statusclient::Reply;
using statusclient::request;

constexpr const char* kChromium = "/usr/bin/chromium";
// Debian's, with python3-prometheus-client; not whatever python3 comes first on the PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Headless, with the arguments given.
Surroundings headless(std::vector<std::string> arguments) {
    return {.arguments = std::move(arguments), .environment = {"QT_QPA_PLATFORM=offscreen"}};
}

// The key of a sample: its name and its labels in name order, as the tests write them.
std::string sampleKey(const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    std::string key = name + "{";
    for (const auto& [label, value] : labels) key += label + "=" + value + ";";
    return key + "}";
}

// The samples of a /metrics text as Python's prometheus_client parser reads them, by sampleKey. Empty
// when it does not parse.
std::map<std::string, double> parseMetrics(const fs::path& folder, const std::string& text) {
    const fs::path file = folder / "metrics.txt";
    writeFile(file, text);
    const std::string script =
        "import json,sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "text=open(sys.argv[1],encoding='utf-8').read()\n"
        "print(json.dumps([[s.name,s.labels,s.value] for f in text_string_to_metric_families(text) for s in "
        "f.samples]))\n";
    const fs::path scriptFile = folder / "parse.py";
    writeFile(scriptFile, script);
    const Json::Value parsed =
        parseJson(output(std::string(kPython) + " " + scriptFile.string() + " " + file.string()));
    std::map<std::string, double> samples;
    for (const Json::Value& entry : parsed) {
        std::map<std::string, std::string> labels;
        for (const std::string& label : entry[1].getMemberNames()) labels[label] = entry[1][label].asString();
        samples[sampleKey(entry[0].asString(), labels)] = entry[2].asDouble();
    }
    return samples;
}

double sample(const std::map<std::string, double>& samples, const std::string& key) {
    auto found = samples.find(key);
    if (found == samples.end()) {
        ADD_FAILURE() << "no sample " << key;
        return -1;
    }
    return found->second;
}

class StatusEndToEnd : public ::testing::Test {
protected:
    // Starts the program with the status listener on loopback and waits until both ports serve.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"--status", installation_.statusAddress()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        program_.emplace(installation_, "program", headless(arguments));
        ASSERT_TRUE(program_->waitUntilServing(static_cast<int>(installation_.port))) << program_->standardError();
        ASSERT_TRUE(program_->waitUntilServing(installation_.statusPort)) << program_->standardError();
    }
    Reply get(const std::string& target, const std::string& headers = "") {
        return http(installation_.statusPort, "GET", target, headers);
    }
    // The seats /api/v1/modules gives module; null without a seat count.
    Json::Value seatsOf(const std::string& module) {
        const Json::Value modules = getJson("/api/v1/modules")["modules"];
        for (const Json::Value& entry : modules) {
            if (entry["module"].asString() == module) return entry["seats"];
        }
        ADD_FAILURE() << "no module " << module;
        return "missing";
    }
    Json::Value getJson(const std::string& target) {
        const Reply reply = get(target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.header("content-type"), "application/json") << target;
        return parseJson(reply.body);
    }
    std::map<std::string, double> metrics() {
        const Reply reply = get("/metrics");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        return parseMetrics(installation_.root, reply.body);
    }
    // Waits past the listener's reuse of its copy of the open uses.
    static void settle() { std::this_thread::sleep_for(300ms); }
    void TearDown() override {
        if (program_) {
            EXPECT_EQ(program_->stop(), 0) << program_->standardError();
        }
    }

    Installation installation_;
    std::optional<Program> program_;
};

TEST_F(StatusEndToEnd, MetricsAndApiEqualTheDatabase) {
    start();
    const long port = installation_.port;
    ASSERT_EQ(request(port, "connect pc01 editor 11"), "connect");
    ASSERT_EQ(request(port, "connect pc01 draw 12"), "connect");
    ASSERT_EQ(request(port, "connect pc02 editor 21"), "connect");
    ASSERT_EQ(request(port, "connect pc02 editor 21"), "Already register pid! 21connect");
    ASSERT_EQ(request(port, "connect pc02 viewer 22"), "connect");
    ASSERT_EQ(request(port, "isconnect pc01 11"), "isconnect");
    ASSERT_EQ(request(port, "isconnect pc09 1"), "Failed");
    ASSERT_EQ(request(port, "disconnect pc02 22\x01"), "disconnect");  // pid 22: the conversion stops at the byte
    settle();

    testsupport::Sql db(installation_.databasePath());
    const auto samples = metrics();
    for (const std::string& row : db.rows("SELECT MODULE, COUNT(*) FROM LICENSE WHERE END IS NULL GROUP BY MODULE;")) {
        const std::string module = row.substr(0, row.find('|'));
        EXPECT_EQ(sample(samples, sampleKey("tallykeep_uses_open", {{"module", module}})),
                  std::stod(row.substr(row.find('|') + 1)))
            << module;
    }
    // Its only use ended; the series stays, at 0.
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_uses_open", {{"module", "viewer"}})), 0);
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_clients_open")),
              std::stod(db.value("SELECT COUNT(DISTINCT CLIENT) FROM LICENSE WHERE END IS NULL;")));
    struct Count {
        const char* command;
        const char* result;
        double count;
    };
    for (const Count& c : {Count{"connect", "ok", 4}, Count{"connect", "already_registered", 1},
                           Count{"isconnect", "ok", 1}, Count{"isconnect", "failed", 1}, Count{"disconnect", "ok", 1},
                           Count{"disconnect", "ignored", 0}, Count{"other", "ignored", 0}}) {
        EXPECT_EQ(
            sample(samples, sampleKey("tallykeep_requests_total", {{"command", c.command}, {"result", c.result}})),
            c.count)
            << c.command << " " << c.result;
    }
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_request_duration_seconds_count", {{"command", "connect"}})), 5);
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_uses_closed_total", {{"reason", "disconnect"}})), 1);
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_listening")), 1);
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_listen_port")), port);
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_pending_writes")), 0);
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_db_write_failures_total")), 0);
    // The revision is the source's commit, or "unknown" outside a git checkout.
    std::vector<std::string> builds;
    for (const auto& [key, value] : samples) {
        if (key.rfind("tallykeep_build_info{", 0) == 0 && value == 1) builds.push_back(key);
    }
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        builds[0], std::regex(R"(tallykeep_build_info\{revision=([0-9a-f]{12}|unknown);version=1\.0;\})")))
        << builds[0];
    // The connection limit follows the descriptor limit, leaving room for the program's own files.
    const double limit = sample(samples, sampleKey("tallykeep_connections_limit"));
    EXPECT_GT(limit, 0);
    EXPECT_LE(limit, 1024);
    EXPECT_LT(limit, sample(samples, sampleKey("process_max_fds")));
    EXPECT_GT(sample(samples, sampleKey("tallykeep_last_commit_timestamp_seconds")), 1.7e9);
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_oldest_pending_write_seconds")), 0);
    EXPECT_GT(sample(samples, sampleKey("process_open_fds")), 0);
    EXPECT_GT(sample(samples, sampleKey("process_resident_memory_bytes")), 0);
    EXPECT_GT(sample(samples, sampleKey("process_start_time_seconds")), 1.7e9);
    EXPECT_EQ(samples.count(sampleKey("tallykeep_seats", {{"module", "editor"}})), 0u);  // no seat file

    // The open records, in table order, with their times in ISO 8601 UTC.
    std::vector<std::string> expected = db.rows(
        "SELECT CLIENT, MODULE, PID, strftime('%Y-%m-%dT%H:%M:%SZ', START), strftime('%Y-%m-%dT%H:%M:%SZ', TIMESTAMP)"
        " FROM LICENSE WHERE END IS NULL ORDER BY ID;");
    auto usesOf = [&](const std::string& query) {
        std::vector<std::string> rows;
        const Json::Value reply = getJson("/api/v1/uses" + query);
        for (const Json::Value& use : reply["uses"]) {
            rows.push_back(use["client"].asString() + "|" + use["module"].asString() + "|" +
                           std::to_string(use["pid"].asUInt()) + "|" + use["start"].asString() + "|" +
                           use["confirmed"].asString());
        }
        return rows;
    };
    EXPECT_EQ(usesOf(""), expected);
    auto only = [&](const std::string& prefix) {
        std::vector<std::string> rows;
        for (const std::string& row : expected) {
            if (row.find(prefix) != std::string::npos) rows.push_back(row);
        }
        return rows;
    };
    EXPECT_EQ(usesOf("?module=editor"), only("|editor|"));
    EXPECT_EQ(usesOf("?client=pc02"), only("pc02|"));
    EXPECT_EQ(usesOf("?client=pc01&module=draw"), only("pc01|draw|"));
    EXPECT_EQ(usesOf("?module=edit"), std::vector<std::string>{});  // exact, not a prefix

    const Json::Value status = getJson("/api/v1/status");
    EXPECT_EQ(status["version"].asString(), "1.0");
    EXPECT_TRUE(status["listening"].asBool());
    EXPECT_EQ(status["port"].asInt64(), port);
    EXPECT_EQ(status["uses_open"].asUInt64(), expected.size());
    EXPECT_EQ(status["clients_open"].asUInt64(), 2u);
    EXPECT_EQ(status["pending_writes"].asUInt64(), 0u);
    EXPECT_EQ(status["db_write_failures"].asUInt64(), 0u);
    EXPECT_EQ(status["installation_folder"].asString(), installation_.install.string());
    EXPECT_EQ(status["started"].asString().size(), 20u);
    EXPECT_EQ(status["started"].asString().back(), 'Z');

    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    EXPECT_EQ(Json::writeString(writer, getJson("/api/v1/modules")),
              R"({"modules":[{"clients":1,"module":"draw","seats":null,"uses":1},)"
              R"({"clients":2,"module":"editor","seats":null,"uses":2}]})");
}

TEST_F(StatusEndToEnd, OnlyGetOnKnownPaths) {
    start();
    struct Case {
        const char* method;
        const char* target;
        int status;
    };
    for (const Case& c :
         {Case{"POST", "/metrics", 405}, Case{"PUT", "/api/v1/uses", 405}, Case{"DELETE", "/api/v1/uses", 405},
          Case{"OPTIONS", "/", 405}, Case{"GET", "/nothing", 404}, Case{"GET", "/api/v1", 404},
          Case{"GET", "/metrics/x", 404}, Case{"GET", "/api/v1/uses/../status", 404}, Case{"GET", "/", 200}}) {
        const Reply reply = http(installation_.statusPort, c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        if (c.status == 405) {
            EXPECT_EQ(reply.header("allow"), "GET, HEAD");
        }
    }
    // HEAD is GET without the body, on every path GET serves.
    for (const char* target : {"/", "/metrics", "/api/v1/status", "/api/v1/uses", "/api/v1/modules"}) {
        const Reply get = http(installation_.statusPort, "GET", target);
        const Reply head = http(installation_.statusPort, "HEAD", target);
        EXPECT_EQ(head.status, 200) << target;
        EXPECT_EQ(head.header("content-type"), get.header("content-type")) << target;
        EXPECT_EQ(head.body, "") << target;
    }
    EXPECT_EQ(http(installation_.statusPort, "HEAD", "/nothing").status, 404);
    // Headers past the size limit are not read to their end.
    const Reply huge = get("/metrics", "X-Filler: " + std::string(20000, 'a') + "\r\n");
    EXPECT_NE(huge.status, 200);
    // The usage server serves on.
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
}

// Names from the network in client and module: data in JSON and metrics, text on the page.
TEST_F(StatusEndToEnd, HostileNamesAreTextEverywhere) {
    start();
    const std::string script = "<script>alert(1)</script>";
    const std::string quote = "a\"b\\c";
    const std::string image = "<img/src=x/onerror=alert(1)>";
    // Would leave a mark on the page if it ever ran.
    const std::string marker = "<img/src=x/onerror=document.body.dataset.ran=1>";
    ASSERT_EQ(request(installation_.port, "connect " + image + " " + script + " 1"), "connect");
    ASSERT_EQ(request(installation_.port, "connect " + marker + " " + quote + " 2"), "connect");
    ASSERT_EQ(request(installation_.port, "connect pc01 line\nbreak 3"), "connect");
    settle();

    const Json::Value uses = getJson("/api/v1/uses")["uses"];
    ASSERT_EQ(uses.size(), 3u);
    EXPECT_EQ(uses[0]["client"].asString(), image);
    EXPECT_EQ(uses[0]["module"].asString(), script);
    EXPECT_EQ(uses[1]["client"].asString(), marker);
    EXPECT_EQ(uses[1]["module"].asString(), quote);
    EXPECT_EQ(uses[2]["module"].asString(), "line\nbreak");
    EXPECT_EQ(get("/api/v1/uses").body.find('<'), std::string::npos);
    EXPECT_EQ(getJson("/api/v1/uses?module=" + std::string("a%22b%5Cc"))["uses"].size(), 1u);

    const auto samples = metrics();
    for (const std::string& module : {script, quote, std::string("line\nbreak")}) {
        EXPECT_EQ(sample(samples, sampleKey("tallykeep_uses_open", {{"module", module}})), 1) << module;
    }

    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    const fs::path profile = installation_.root / "chromium";
    fs::create_directories(profile);
    const std::string dom =
        output(std::string(kChromium) +
               " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking"
               " --disable-component-update --disable-sync --user-data-dir=" +
               profile.string() + " --virtual-time-budget=4000 --dump-dom http://" + installation_.statusAddress() +
               "/ 2>/dev/null");
    ASSERT_NE(dom.find("</html>"), std::string::npos) << dom;
    // Shown as text in the table; no element made of them, no handler run.
    EXPECT_NE(dom.find("<td>&lt;img/src=x/onerror=alert(1)&gt;</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>a\"b\\c</td>"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("data-ran"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<script>alert"), std::string::npos) << dom;
    EXPECT_NE(dom.find("listening on port " + std::to_string(installation_.port)), std::string::npos) << dom;
}

TEST_F(StatusEndToEnd, TokenFileRules) {
    const fs::path token = installation_.root / "token";
    writeFile(token, "s3cret-token\n");
    fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    const fs::path shared = installation_.root / "shared-token";
    writeFile(shared, "s3cret-token\n");
    fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    const fs::path empty = installation_.root / "empty-token";
    writeFile(empty, "\n");
    fs::permissions(empty, fs::perms::owner_read, fs::perm_options::replace);
    const std::string elsewhere = "0.0.0.0:" + std::to_string(installation_.statusPort);

    // Refused before anything is bound: the usage server serves on, the status port stays closed.
    struct Refusal {
        std::vector<std::string> arguments;
        const char* says;
    };
    int pid = 0;
    for (const Refusal& r :
         {Refusal{{"--status", elsewhere}, "is not a loopback address, so it needs --status-token-file"},
          Refusal{{"--status", elsewhere, "--status-token-file", shared.string()}, "readable or writable by group"},
          Refusal{{"--status", elsewhere, "--status-token-file", empty.string()}, "is empty"},
          Refusal{{"--status", elsewhere, "--status-token-file", (installation_.root / "none").string()},
                  "cannot be read"}}) {
        Program program(installation_, "program", headless(r.arguments));
        ASSERT_TRUE(program.waitUntilServing(static_cast<int>(installation_.port))) << program.standardError();
        EXPECT_TRUE(program.waitForError("Status listener not started")) << program.standardError();
        EXPECT_NE(program.standardError().find(r.says), std::string::npos) << program.standardError();
        EXPECT_FALSE(testsupport::Client(installation_.statusPort).connected());
        EXPECT_EQ(request(installation_.port, "connect pc01 editor " + std::to_string(++pid)), "connect");
        EXPECT_EQ(program.stop(), 0);
    }

    start({"--status-token-file", token.string()});
    struct Case {
        const char* header;
        int status;
    };
    for (const Case& c :
         {Case{"", 401}, Case{"Authorization: Bearer wrong-token!\r\n", 401},
          Case{"Authorization: Bearer s3cret-toke\r\n", 401},
          Case{"Authorization: Bearer s3cret-token-and-more\r\n", 401},
          Case{"Authorization: Basic s3cret-token\r\n", 401}, Case{"Authorization: Bearer s3cret-token\r\n", 200}}) {
        for (const char* target : {"/metrics", "/api/v1/uses", "/"}) {
            const Reply reply = get(target, c.header);
            EXPECT_EQ(reply.status, c.status) << c.header << target;
            if (c.status == 401) {
                EXPECT_EQ(reply.body.find("tallykeep_"), std::string::npos);
            }
        }
    }
}

TEST_F(StatusEndToEnd, SeatFileAbsentValidInvalidAndChangedWhileRunning) {
    start();
    const long port = installation_.port;
    ASSERT_EQ(request(port, "connect pc01 editor 1"), "connect");
    settle();
    EXPECT_EQ(seatsOf("editor"), Json::Value());
    EXPECT_EQ(metrics().count(sampleKey("tallykeep_seats", {{"module", "editor"}})), 0u);

    auto waitForSeats = [&](const Json::Value& editor) {
        return program_->waitFor([&] { return seatsOf("editor") == editor; });
    };
    writeFile(installation_.seatFile(), R"({"seats": {"editor": 1, "draw": 3}})");
    ASSERT_TRUE(waitForSeats(1));
    // The second editor found the one seat taken; the draw below found room.
    ASSERT_EQ(request(port, "connect pc02 editor 2"), "connect");
    ASSERT_EQ(request(port, "connect pc02 draw 3"), "connect");
    settle();
    auto samples = metrics();
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_seats", {{"module", "editor"}})), 1);
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_seats", {{"module", "draw"}})), 3);
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_connects_over_seats_total", {{"module", "editor"}})), 1);
    EXPECT_EQ(sample(samples, sampleKey("tallykeep_connects_over_seats_total", {{"module", "draw"}})), 0);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    EXPECT_EQ(Json::writeString(writer, getJson("/api/v1/modules")),
              R"({"modules":[{"clients":1,"module":"draw","seats":3,"uses":1},)"
              R"({"clients":2,"module":"editor","seats":1,"uses":2}]})");

    struct Invalid {
        const char* text;
        const char* says;
    };
    std::size_t lines = 0;
    auto seatLines = [&] {
        const std::string error = program_->standardError();
        std::size_t found = 0;
        for (std::size_t at = error.find("Seat file "); at != std::string::npos;
             at = error.find("Seat file ", at + 1)) {
            ++found;
        }
        return found;
    };
    for (const Invalid& bad :
         {Invalid{R"({"seats": {"editor": 0}})", "not a positive integer"},
          Invalid{R"({"seats": {"editor": 2.5}})", "not a positive integer"},
          Invalid{R"({"seats": {"editor": "4"}})", "not a positive integer"},
          Invalid{R"({"seats": [1]})", "no object \"seats\" at the top level"}, Invalid{"{seats", "not JSON: "}}) {
        writeFile(installation_.seatFile(), bad.text);
        ++lines;
        // One more line, naming the file and the problem, once a request (or the periodic check) looks.
        ASSERT_TRUE(program_->waitFor([&] { return seatsOf("editor").isNull() && seatLines() == lines; }))
            << program_->standardError();
        const std::string error = program_->standardError();
        const std::string last = error.substr(error.rfind("Seat file "));
        EXPECT_EQ(last.find("Seat file " + installation_.seatFile().string() + ": "), 0u) << last;
        EXPECT_NE(last.find(bad.says), std::string::npos) << last;
        EXPECT_EQ(metrics().count(sampleKey("tallykeep_seats", {{"module", "editor"}})), 0u);
        // Seats never change a reply.
        EXPECT_EQ(request(port, "isconnect pc01 1"), "isconnect");
        // Back to a good file, of another size so that the change is seen at once.
        writeFile(installation_.seatFile(), R"({"seats": {"editor": 5}})");
        ASSERT_TRUE(waitForSeats(5));
    }
    fs::remove(installation_.seatFile());
    ASSERT_TRUE(program_->waitFor([&] { return seatsOf("editor").isNull(); }));
}

// Every metric the dashboard queries is one the program exports (seats included).
TEST_F(StatusEndToEnd, DashboardQueriesNameExportedMetrics) {
    writeFile(installation_.seatFile(), R"({"seats": {"editor": 2}})");
    start();
    ASSERT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
    std::set<std::string> exported;
    for (const auto& [key, value] : metrics()) exported.insert(key.substr(0, key.find('{')));
    ASSERT_TRUE(exported.count("tallykeep_seats"));

    const Json::Value dashboard = parseJson(readFile(TALLYKEEP_DASHBOARD));
    std::vector<std::string> queries;
    for (const Json::Value& panel : dashboard["panels"]) {
        ASSERT_FALSE(panel["targets"].empty()) << panel["title"].asString();
        for (const Json::Value& target : panel["targets"]) queries.push_back(target["expr"].asString());
    }
    for (const Json::Value& variable : dashboard["templating"]["list"]) {
        if (variable["type"].asString() == "query") queries.push_back(variable["query"]["query"].asString());
    }
    const std::regex metric(R"(\b(tallykeep|process)_[a-z_]+\b)");
    std::size_t named = 0;
    for (const std::string& query : queries) {
        std::size_t inQuery = 0;
        for (auto it = std::sregex_iterator(query.begin(), query.end(), metric); it != std::sregex_iterator(); ++it) {
            EXPECT_TRUE(exported.count(it->str())) << it->str() << " in " << query;
            ++inQuery;
        }
        EXPECT_GT(inQuery, 0u) << query;
        named += inQuery;
    }
    EXPECT_GE(named, queries.size());
}

// A stored port outside 1-65535 is a failed listen that names it; the program runs on without serving.
TEST(StatusEndToEndPorts, StoredPortOutsideTheRangeIsAFailedListen) {
    for (long port : {70000L, 0L}) {
        Installation installation(port);
        Program program(installation, "program", headless({"--status", installation.statusAddress()}));
        const std::string line = "Port " + std::to_string(port) + " is not a port from 1 to 65535.";
        ASSERT_TRUE(program.waitForError(line)) << program.standardError();
        ASSERT_TRUE(program.waitUntilServing(installation.statusPort)) << program.standardError();
        const Json::Value status = parseJson(http(installation.statusPort, "GET", "/api/v1/status").body);
        EXPECT_FALSE(status["listening"].asBool());
        EXPECT_EQ(status["port"].asInt64(), port);
        EXPECT_TRUE(program.running());
        EXPECT_EQ(program.stop(), 0);
    }
}

}  // namespace
