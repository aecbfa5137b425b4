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

// Runs a shell command line in folder; its exit status.
int shell(const fs::path& folder, const std::string& command) {
    const int status = std::system(("cd '" + folder.string() + "' && " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The HTTP status curl got for url with arguments ("000" when the connection or handshake failed).
std::string curlStatus(const std::string& arguments, const std::string& url) {
    return output("curl -s -o /dev/null --max-time 10 -w '%{http_code}' " + arguments + " '" + url + "'");
}

std::string base64(const std::string& text) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : text) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) out += kAlphabet[(bits >> (count -= 6)) & 63];
    }
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
}

std::string basicHeader(const std::string& user, const std::string& password) {
    return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
}

// A CA, a server certificate for 127.0.0.1 made by it (CN=first, and CN=second to replace it with), and a
// client certificate, made by openssl in folder.
void makeCertificates(const fs::path& folder) {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    writeFile(folder / "server.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    writeFile(folder / "client.ext", "extendedKeyUsage=clientAuth\n");
    std::string script = "set -e; exec >/dev/null 2>&1; openssl req -x509 " + ec +
                         " -keyout ca.key -out ca.pem -days 2 -subj /CN=tallykeep-test-ca;";
    for (const char* name : {"first", "second", "client"}) {
        const std::string n = name;
        const std::string ext = n == "client" ? "client.ext" : "server.ext";
        script += " openssl req " + ec + " -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n +
                  "; openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + n +
                  ".pem -extfile " + ext + ";";
    }
    ASSERT_EQ(shell(folder, script), 0);
}

// A bcrypt hash of password made by htpasswd -B ($2y$) or Python's bcrypt ($2b$).
std::string htpasswdHash(const fs::path& folder, const std::string& password) {
    std::string line = output("cd '" + folder.string() + "' && htpasswd -nbB -C 5 user '" + password + "'");
    line = line.substr(line.find(':') + 1);
    return line.substr(0, line.find_first_of("\r\n"));
}
std::string pythonHash(const std::string& password) {
    std::string hash = output(std::string(kPython) +
                              " -c \"import bcrypt,sys; print(bcrypt.hashpw(sys.argv[1].encode(),"
                              " bcrypt.gensalt(rounds=5)).decode())\" '" +
                              password + "'");
    return hash.substr(0, hash.find_first_of("\r\n"));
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
    // The status page as headless Chromium has built it, in the zone given (the test's own when empty).
    std::string pageDom(const std::string& zone = "") {
        const fs::path profile = installation_.root / "chromium";
        fs::create_directories(profile);
        return output((zone.empty() ? "" : "TZ=" + zone + " ") + kChromium +
                      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                      " --disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
                      profile.string() + " --virtual-time-budget=4000 --dump-dom http://" +
                      installation_.statusAddress() + "/ 2>/dev/null");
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
    const std::string dom = pageDom();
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

// The ISO 8601 UTC time shifted by offset seconds, as "YYYY-MM-DD HH:MM:SS"; empty when it is no such time.
std::string shiftedTime(const std::string& iso, long offset) {
    std::tm parts{};
    if (iso.size() != 20 || iso.back() != 'Z' ||
        std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6) {
        return {};
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const std::time_t instant = ::timegm(&parts) + offset;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", ::gmtime_r(&instant, &parts));
    return text;
}

// The page shows people the server's local time with its zone, whatever the browser's zone is; the JSON keeps
// its times in UTC and tells the zone.
TEST_F(StatusEndToEnd, ThePageShowsTheServersLocalTime) {
    // A zone three hours east of UTC that no browser is in.
    program_.emplace(installation_, "program",
                     Surroundings{.arguments = {"--status", installation_.statusAddress()},
                                  .environment = {"QT_QPA_PLATFORM=offscreen", "TZ=TKT-3"}});
    ASSERT_TRUE(program_->waitUntilServing(static_cast<int>(installation_.port))) << program_->standardError();
    ASSERT_TRUE(program_->waitUntilServing(installation_.statusPort)) << program_->standardError();
    ASSERT_EQ(request(installation_.port, "connect pc01 editor 7"), "connect");
    settle();
    const Json::Value status = getJson("/api/v1/status");
    EXPECT_EQ(status["zone"].asString(), "TKT");
    EXPECT_EQ(status["utc_offset_seconds"].asInt64(), 3 * 3600);
    const Json::Value use = getJson("/api/v1/uses")["uses"][0];
    for (const Json::Value& time : {status["started"], status["now"], use["start"], use["confirmed"]}) {
        EXPECT_NE(shiftedTime(time.asString(), 0), "") << time;
    }

    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    const std::string dom = pageDom("UTC0");
    ASSERT_NE(dom.find("</html>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("started " + shiftedTime(status["started"].asString(), 3 * 3600) + " TKT · "), std::string::npos)
        << dom;
    EXPECT_NE(dom.find("<td>" + shiftedTime(use["start"].asString(), 3 * 3600) + "</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Started (TKT)</th>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Last confirmed (TKT)</th>"), std::string::npos) << dom;
    const std::size_t about = dom.find("id=\"about\">");
    ASSERT_NE(about, std::string::npos) << dom;
    EXPECT_EQ(dom.substr(about, dom.find("</div>", about) - about).find("UTC"), std::string::npos) << dom;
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

    // An entry that is no seat count leaves its module without seats; a file that is no seat file as a whole
    // keeps the seats in force (the editor's 5, set after each case).
    struct Invalid {
        const char* text;
        const char* says;
        Json::Value editor;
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
    for (const Invalid& bad : {Invalid{R"({"seats": {"editor": 0}})", "not a positive integer", Json::Value()},
                               Invalid{R"({"seats": {"editor": 2.5}})", "not a positive integer", Json::Value()},
                               Invalid{R"({"seats": {"editor": "4"}})", "not a positive integer", Json::Value()},
                               Invalid{R"({"seats": [1]})", "no object \"seats\" at the top level", 5},
                               Invalid{"{seats", "not JSON: ", 5}}) {
        writeFile(installation_.seatFile(), bad.text);
        ++lines;
        // One more line, naming the file and the problem, once a request (or the periodic check) looks.
        ASSERT_TRUE(program_->waitFor([&] { return seatsOf("editor") == bad.editor && seatLines() == lines; }))
            << program_->standardError();
        const std::string error = program_->standardError();
        const std::string last = error.substr(error.rfind("Seat file "));
        EXPECT_EQ(last.find("Seat file " + installation_.seatFile().string() + ": "), 0u) << last;
        EXPECT_NE(last.find(bad.says), std::string::npos) << last;
        if (bad.editor.isNull()) {
            EXPECT_EQ(metrics().count(sampleKey("tallykeep_seats", {{"module", "editor"}})), 0u);
        } else {
            EXPECT_EQ(sample(metrics(), sampleKey("tallykeep_seats", {{"module", "editor"}})), 5);
        }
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
            // The desktop program takes no backups; tallykeepd's are the monitoring test's (AlertmanagerEndToEnd).
            EXPECT_TRUE(exported.count(it->str()) || it->str().find("backup") != std::string::npos)
                << it->str() << " in " << query;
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

// The web config's TLS: curl with the CA gets /metrics; old TLS and plain HTTP are refused; the minimum
// version and client certificates are as configured; a certificate replaced on disk is served without a
// restart.
TEST_F(StatusEndToEnd, TlsFromTheWebConfigFile) {
    const fs::path certs = installation_.root;
    makeCertificates(certs);
    const fs::path config = certs / "web.yml";
    const std::string https = "https://127.0.0.1:" + std::to_string(installation_.statusPort);
    const std::string ca = "--cacert '" + (certs / "ca.pem").string() + "'";
    fs::copy_file(certs / "first.pem", certs / "server.pem");
    fs::copy_file(certs / "first.key", certs / "server.key");
    // Relative names are the config file's folder's.
    writeFile(config, "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n");
    start({"--web.config.file", config.string()});
    EXPECT_EQ(curlStatus(ca, https + "/metrics"), "200");
    EXPECT_NE(output("curl -s --max-time 10 " + ca + " " + https + "/metrics").find("tallykeep_listening 1"),
              std::string::npos);
    EXPECT_EQ(curlStatus(ca + " --tlsv1.1 --tls-max 1.1", https + "/metrics"), "000");
    EXPECT_EQ(curlStatus(ca + " --tlsv1.2 --tls-max 1.2", https + "/metrics"), "200");  // the default minimum
    EXPECT_NE(http(installation_.statusPort, "GET", "/metrics").status, 200);
    EXPECT_EQ(curlStatus("", "http://127.0.0.1:" + std::to_string(installation_.statusPort) + "/metrics"), "000");
    // A POST whose chunked body never ends is answered from its head (no admin here), over TLS too.
    const fs::path script = certs / "endless.py";
    writeFile(
        script,
        "import socket,ssl,sys\n"
        "tls=ssl.create_default_context(cafile=sys.argv[1])\n"
        "s=tls.wrap_socket(socket.create_connection(('127.0.0.1',int(sys.argv[2]))),server_hostname='127.0.0.1')\n"
        "s.settimeout(60)\n"
        "s.sendall(b'POST /api/v1/uses/end HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nTransfer-Encoding: chunked\\r\\n'\n"
        "          b'X-Tallykeep-Action: end\\r\\n\\r\\n100000\\r\\n'+b'x'*65536)\n"
        "reply=b''\n"
        "try:\n"
        "    while True:\n"
        "        got=s.recv(65536)\n"
        "        if not got: break\n"
        "        reply+=got\n"
        "except OSError:\n"
        "    pass\n"
        "print(reply.split(b'\\r\\n')[0].decode())\n");
    EXPECT_EQ(output(std::string(kPython) + " " + script.string() + " " + (certs / "ca.pem").string() + " " +
                     std::to_string(installation_.statusPort)),
              "HTTP/1.1 403 Forbidden\n");

    // Renewed: the next connection gets the new certificate.
    EXPECT_NE(output("curl -sv --max-time 10 " + ca + " " + https + "/metrics 2>&1").find("CN=first"),
              std::string::npos);
    fs::copy_file(certs / "second.pem", certs / "server.pem.new");
    fs::copy_file(certs / "second.key", certs / "server.key.new");
    fs::rename(certs / "server.pem.new", certs / "server.pem");
    fs::rename(certs / "server.key.new", certs / "server.key");
    EXPECT_TRUE(program_->waitFor([&] {
        return output("curl -sv --max-time 10 " + ca + " " + https + "/metrics 2>&1").find("CN=second") !=
               std::string::npos;
    })) << program_->standardError();
    EXPECT_EQ(program_->stop(), 0);

    struct Case {
        std::string settings;
        std::string client;
        const char* status;
    };
    const std::string clientCert =
        " --cert '" + (certs / "client.pem").string() + "' --key '" + (certs / "client.key").string() + "'";
    const std::string verify = "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n";
    for (const Case& c :
         {Case{"  min_version: TLS13\n", " --tls-max 1.2", "000"}, Case{"  min_version: TLS13\n", " --tlsv1.3", "200"},
          Case{verify, "", "000"}, Case{verify, clientCert, "200"}}) {
        writeFile(config, "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n" + c.settings);
        // Verified client certificates tell who asks, so they may serve off loopback.
        const std::string address =
            (c.settings == verify ? "0.0.0.0:" : "127.0.0.1:") + std::to_string(installation_.statusPort);
        program_.emplace(installation_, "program",
                         headless({"--status", address, "--web.config.file", config.string()}));
        ASSERT_TRUE(program_->waitUntilServing(installation_.statusPort)) << program_->standardError();
        EXPECT_EQ(curlStatus(ca + c.client, https + "/api/v1/status"), std::string(c.status)) << c.settings << c.client;
        EXPECT_EQ(program_->stop(), 0);
    }
    program_.reset();
}

// Users with bcrypt hashes from htpasswd -B and Python's bcrypt; the config's headers on every reply.
TEST_F(StatusEndToEnd, UsersFromTheWebConfigFile) {
    const fs::path config = installation_.root / "web.yml";
    writeFile(config, "basic_auth_users:\n  alice: " + htpasswdHash(installation_.root, "right horse") +
                          "\n  bob: " + pythonHash("battery staple") +
                          "\nhttp_server_config:\n  headers:\n    Strict-Transport-Security: max-age=31536000\n");
    ASSERT_NE(readFile(config).find("$2y$"), std::string::npos);
    ASSERT_NE(readFile(config).find("$2b$"), std::string::npos);
    start({"--web.config.file", config.string()});
    struct Case {
        std::string header;
        int status;
    };
    for (const Case& c :
         {Case{basicHeader("alice", "right horse"), 200}, Case{basicHeader("bob", "battery staple"), 200},
          Case{basicHeader("alice", "right horse"), 200},  // from the cache
          Case{basicHeader("alice", "battery staple"), 401}, Case{basicHeader("alice", ""), 401},
          Case{basicHeader("carol", "right horse"), 401}, Case{basicHeader("", "right horse"), 401},
          Case{"Authorization: Basic !!!\r\n", 401}, Case{"Authorization: Bearer right horse\r\n", 401},
          Case{"", 401}}) {
        for (const char* target : {"/metrics", "/"}) {
            const Reply reply = get(target, c.header);
            EXPECT_EQ(reply.status, c.status) << c.header << target;
            EXPECT_EQ(reply.header("strict-transport-security"), "max-age=31536000") << c.header << target;
            if (c.status == 401) {
                EXPECT_EQ(reply.header("www-authenticate"), "Basic realm=\"tallykeep\", charset=\"UTF-8\"");
                EXPECT_EQ(reply.body.find("tallykeep_"), std::string::npos);
            }
        }
    }
    EXPECT_EQ(program_->standardError().find("right horse"), std::string::npos);
}

// Connections that send a header byte every 3 s hold no thread: scrapes meanwhile are answered while every
// one of them still waits for its head, whether the listener asks for nothing, a token or a user, and the
// trickling ones are closed.
TEST_F(StatusEndToEnd, TricklingClientsLeaveScrapesFast) {
    const fs::path token = installation_.root / "token";
    writeFile(token, "s3cret-token\n");
    fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    const fs::path config = installation_.root / "web.yml";
    writeFile(config, "basic_auth_users:\n  alice: " + pythonHash("right horse") + "\n");
    struct Variant {
        std::vector<std::string> arguments;
        std::string header;
    };
    for (const Variant& v :
         {Variant{{}, ""}, Variant{{"--status-token-file", token.string()}, "Authorization: Bearer s3cret-token\r\n"},
          Variant{{"--web.config.file", config.string()}, basicHeader("alice", "right horse")}}) {
        start(v.arguments);
        std::vector<std::unique_ptr<testsupport::Client>> trickling;
        for (int i = 0; i < 64; ++i) {
            trickling.push_back(std::make_unique<testsupport::Client>(installation_.statusPort));
            ASSERT_TRUE(trickling.back()->connected());
            trickling.back()->send("G");
        }
        auto lastByte = Clock::now();
        int whileAllWait = 0;  // scrapes answered before the first trickling one, the first to go, was closed
        for (int scrape = 0; scrape < 20; ++scrape) {
            const Reply reply = get("/metrics", v.header);
            EXPECT_EQ(reply.status, 200) << v.header;
            if (trickling.front()->staysOpenAndSilent(0ms)) ++whileAllWait;
            std::this_thread::sleep_for(200ms);
            if (Clock::now() - lastByte >= 3s) {
                for (auto& client : trickling) client->send("E");
                lastByte = Clock::now();
            }
        }
        // Held threads would leave every scrape waiting until the deadline closed them.
        EXPECT_GT(whileAllWait, 0) << v.header;
        // Past the deadline for their heads, they are closed.
        EXPECT_TRUE(trickling.front()->closedByServer(60s));
        EXPECT_TRUE(trickling.back()->closedByServer(60s));
        EXPECT_EQ(program_->stop(), 0);
        program_.reset();
    }
}

// Web config files that cannot be used: the listener does not start and says why, the usage server serves.
TEST_F(StatusEndToEnd, WebConfigErrorsKeepTheListenerDown) {
    const fs::path config = installation_.root / "web.yml";
    struct Refusal {
        std::string text;
        std::vector<std::string> more;
        std::string says;
    };
    int pid = 0;
    for (const Refusal& r : {
             Refusal{"tls_server_config: [cert_file", {}, "is not valid YAML"},
             Refusal{"tls_server_config:\n  cert_fil: a.pem\n", {}, "unknown key 'tls_server_config.cert_fil'"},
             Refusal{"basic_auth_user:\n  a: b\n", {}, "unknown key 'basic_auth_user'"},
             Refusal{"tls_server_config:\n  cert_file: none.pem\n  key_file: none.key\n",
                     {},
                     "tls_server_config.cert_file " + (installation_.root / "none.pem").string() +
                         ", which cannot be read"},
             Refusal{"tls_server_config:\n  cert_file: web.yml\n  key_file: web.yml\n  client_auth_type: Sometimes\n",
                     {},
                     "unknown tls_server_config.client_auth_type 'Sometimes'"},
             Refusal{"basic_auth_users:\n  alice: plain\n", {}, "password of user 'alice' that is not a bcrypt hash"},
             Refusal{"http_server_config:\n  headers:\n    Set-Cookie: a\n", {}, "header 'Set-Cookie'"},
             Refusal{"", {"--status-admins", "alice"}, "--status-admins names 'alice'"},
         }) {
        writeFile(config, r.text);
        std::vector<std::string> arguments{"--status", installation_.statusAddress(), "--web.config.file",
                                           config.string()};
        arguments.insert(arguments.end(), r.more.begin(), r.more.end());
        Program program(installation_, "program", headless(arguments));
        ASSERT_TRUE(program.waitUntilServing(static_cast<int>(installation_.port))) << program.standardError();
        EXPECT_TRUE(program.waitForError("Status listener not started")) << program.standardError();
        EXPECT_NE(program.standardError().find(r.says), std::string::npos) << program.standardError();
        if (r.more.empty()) {
            EXPECT_NE(program.standardError().find("the web config file " + config.string() + " "), std::string::npos);
        }
        EXPECT_FALSE(testsupport::Client(installation_.statusPort).connected());
        EXPECT_EQ(request(installation_.port, "connect pc01 editor " + std::to_string(++pid)), "connect");
        EXPECT_EQ(program.stop(), 0);
    }
}

// Two programs with one status port: the second's listener does not start, and every request reaches the
// first.
TEST(StatusEndToEndPorts, ATakenStatusPortIsTaken) {
    Installation first;
    Installation second;
    second.statusPort = first.statusPort;
    Program one(first, "one", headless({"--status", first.statusAddress()}));
    ASSERT_TRUE(one.waitUntilServing(first.statusPort)) << one.standardError();
    Program two(second, "two", headless({"--status", second.statusAddress()}));
    ASSERT_TRUE(two.waitUntilServing(static_cast<int>(second.port))) << two.standardError();
    ASSERT_TRUE(two.waitForError("Status listener not started")) << two.standardError();
    EXPECT_NE(two.standardError().find("Status listener not started: cannot listen on " + second.statusAddress() +
                                       ": Address already in use"),
              std::string::npos)
        << two.standardError();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(parseJson(http(first.statusPort, "GET", "/api/v1/status").body)["port"].asInt64(), first.port);
    }
    EXPECT_EQ(two.stop(), 0);
    EXPECT_EQ(one.stop(), 0);
}

class StatusAdmin : public StatusEndToEnd {
protected:
    void SetUp() override {
        config_ = installation_.root / "web.yml";
        writeFile(config_, "basic_auth_users:\n  alice: " + pythonHash("right horse") +
                               "\n  bob: " + pythonHash("battery staple") + "\n");
    }
    Reply end(const std::string& body, const std::string& headers, int port = 0) {
        return http(port ? port : installation_.statusPort, "POST", "/api/v1/uses/end",
                    headers + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
    }
    static std::string endBody(const std::string& client, int pid) {
        std::string body = "{\"client\":";
        Json::StreamWriterBuilder writer;
        body += Json::writeString(writer, Json::Value(client));
        return body + ",\"pid\":" + std::to_string(pid) + "}";
    }

    fs::path config_;
    const std::string alice_ = basicHeader("alice", "right horse");
    const std::string action_ = "X-Tallykeep-Action: end\r\n";
};

TEST_F(StatusAdmin, AnAdminEndsAUseAsADisconnectWould) {
    start({"--web.config.file", config_.string(), "--status-admins", "alice"});
    const long port = installation_.port;
    const std::string hostile = "<img/src=x/onerror=alert(1)>\"\\";
    ASSERT_EQ(request(port, "connect pc01 editor 7"), "connect");
    ASSERT_EQ(request(port, "connect " + hostile + " draw 8"), "connect");
    const std::string own = "Origin: http://127.0.0.1\r\n";  // as the Host header http() sends

    struct Refused {
        std::string headers;
        std::string body;
        int status;
    };
    for (const Refused& r :
         {Refused{basicHeader("bob", "battery staple") + action_, endBody("pc01", 7), 403},
          Refused{alice_, endBody("pc01", 7), 403},  // no action header
          Refused{alice_ + action_ + "Origin: http://evil.example\r\n", endBody("pc01", 7), 403},
          Refused{alice_ + action_ + "Origin: null\r\n", endBody("pc01", 7), 403},
          Refused{action_, endBody("pc01", 7), 401}, Refused{alice_ + action_, "{\"client\":\"pc01\",\"pid\":-1}", 400},
          Refused{alice_ + action_, "{\"client\":7,\"pid\":7}", 400}, Refused{alice_ + action_, "not json", 400}}) {
        EXPECT_EQ(end(r.body, r.headers).status, r.status) << r.headers << r.body;
    }
    testsupport::Sql db(installation_.databasePath());
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM LICENSE WHERE END IS NULL;"), "2");
    EXPECT_EQ(http(installation_.statusPort, "GET", "/api/v1/uses/end", alice_).status, 405);

    Reply ended = end(endBody("pc01", 7), alice_ + action_ + own);
    EXPECT_EQ(ended.status, 200);
    EXPECT_EQ(ended.body, "{\"ended\":1}");
    EXPECT_EQ(end(endBody("pc01", 7), alice_ + action_).body, "{\"ended\":0}");
    EXPECT_EQ(end(endBody(hostile, 8), alice_ + action_ + own).body, "{\"ended\":1}");
    EXPECT_EQ(db.rows("SELECT CLIENT, PID, END IS NULL FROM LICENSE ORDER BY ID;"),
              (std::vector<std::string>{"pc01|7|0", hostile + "|8|0"}));
    // Its next confirmation renews it from its module, as after a disconnect.
    EXPECT_EQ(request(port, "isconnect pc01 7"), "isconnect");
    EXPECT_EQ(db.rows("SELECT MODULE FROM LICENSE WHERE END IS NULL AND PID = 7;"), std::vector<std::string>{"editor"});
    settle();
    EXPECT_EQ(sample(parseMetrics(installation_.root, get("/metrics", alice_).body),
                     sampleKey("tallykeep_uses_closed_total", {{"reason", "admin"}})),
              2);

    // Recorded in the daily log and on standard error, the names as data.
    const std::string escaped = "<img/src=x/onerror=alert(1)>\"\\\\";
    const std::string audit = "status admin alice from 127.0.0.1 ended 1 use(s) of client " + escaped + " pid 8";
    std::size_t logged = 0;
    for (const std::string& line : installation_.logLines()) logged += line.find("\t::" + audit) != std::string::npos;
    EXPECT_EQ(logged, 1u);
    EXPECT_NE(program_->standardError().find(audit + "\n"), std::string::npos) << program_->standardError();
}

// The curl command of a document that calls target, its continued lines joined and, in a manual page,
// roff's escapes undone; empty when there is none.
std::string documentedCurl(const fs::path& file, const std::string& target) {
    std::string text = readFile(file);
    if (file.extension() != ".md") {
        for (const auto& [escape, plain] : {std::pair{"\\-", "-"}, {"\\(aq", "'"}, {"\\e", "\\"}}) {
            const std::string from = escape;
            for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
                text.replace(at, from.size(), plain);
            }
        }
    }
    text = std::regex_replace(text, std::regex(R"(\\\n\s*)"), " ");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line.erase(0, line.find_first_not_of(' '));
        if (line.rfind("curl ", 0) == 0 && line.find(target) != std::string::npos) return line;
    }
    return {};
}

// The admin call as the monitoring guide (over TLS) and both manual pages (on plain loopback) show it, run
// by curl against the program with only the address, the CA and the password put in: it ends the use;
// without its header it is refused, naming the header.
TEST_F(StatusAdmin, TheDocumentedCurlCallsEndAUse) {
    makeCertificates(installation_.root);
    const std::string users = "basic_auth_users:\n  alice: " + pythonHash("right horse") +
                              "\n  prometheus: " + pythonHash("right horse") + "\n";
    const std::string tls = "tls_server_config:\n  cert_file: first.pem\n  key_file: first.key\n";
    const std::string ca = "'" + (installation_.root / "ca.pem").string() + "'";
    const std::string header = "-H 'X-Tallykeep-Action: end' ";
    const fs::path source = TALLYKEEP_SOURCE_DIR;
    std::size_t pid = 4711;
    for (const fs::path& document :
         {source / "doc" / "monitoring.md", source / "man" / "tallykeepd.8", source / "man" / "Tallykeep.1"}) {
        const std::string documented = documentedCurl(document, "/api/v1/uses/end");
        ASSERT_NE(documented.find(header), std::string::npos) << document << ": " << documented;
        const bool https = documented.find("https://") != std::string::npos;
        writeFile(config_, (https ? tls : "") + users);
        program_.emplace(installation_, "program",
                         headless({"--status", installation_.statusAddress(), "--web.config.file", config_.string(),
                                   "--status-admins", "alice,prometheus"}));
        ASSERT_TRUE(program_->waitUntilServing(installation_.statusPort)) << program_->standardError();
        ASSERT_TRUE(program_->waitUntilServing(static_cast<int>(installation_.port))) << program_->standardError();
        std::string command =
            std::regex_replace(documented, std::regex(R"(https?://[^/ ]+/)"),
                               (https ? "https://" : "http://") + installation_.statusAddress() + "/");
        command = std::regex_replace(command, std::regex(R"(--cacert \S+)"), "--cacert " + ca);
        command = std::regex_replace(command, std::regex(R"(-u (\w+))"), "-u '$1:right horse'");
        command = std::regex_replace(command, std::regex("4711"), std::to_string(pid));
        ASSERT_EQ(request(installation_.port, "connect pc01 editor " + std::to_string(pid)), "connect");

        const std::string withoutHeader = std::regex_replace(command, std::regex(header), "");
        EXPECT_EQ(output(withoutHeader + " --max-time 20"),
                  R"({"error":"cross-site request refused: the X-Tallykeep-Action: end header is missing"})")
            << withoutHeader;
        EXPECT_EQ(output(command + " --max-time 20"), R"({"ended":1})") << document << ": " << command;
        EXPECT_EQ(testsupport::Sql(installation_.databasePath())
                      .value("SELECT COUNT(*) FROM LICENSE WHERE END IS NULL AND PID = " + std::to_string(pid) + ";"),
                  "0")
            << document;
        EXPECT_EQ(program_->stop(), 0) << program_->standardError();
        ++pid;
    }
    program_.reset();
}

TEST_F(StatusAdmin, AdminActionsNeedTlsOffLoopback) {
    const std::string anywhere = "0.0.0.0:" + std::to_string(installation_.statusPort);
    program_.emplace(
        installation_, "program",
        headless({"--status", anywhere, "--web.config.file", config_.string(), "--status-admins", "alice"}));
    ASSERT_TRUE(program_->waitUntilServing(installation_.statusPort)) << program_->standardError();
    ASSERT_TRUE(program_->waitUntilServing(static_cast<int>(installation_.port))) << program_->standardError();
    EXPECT_TRUE(program_->waitForError("over plain HTTP, so passwords and tokens cross the network in the clear"));
    ASSERT_EQ(request(installation_.port, "connect pc01 editor 7"), "connect");
    const Reply refused = end(endBody("pc01", 7), alice_ + action_);
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("admin actions need TLS or a loopback address"), std::string::npos);
    EXPECT_EQ(get("/metrics", alice_).status, 200);  // reading is still allowed
    EXPECT_EQ(testsupport::Sql(installation_.databasePath()).value("SELECT COUNT(*) FROM LICENSE WHERE END IS NULL;"),
              "1");
}

// The page in headless Chromium: an admin's End button ends the use and its row goes; a reader has none.
TEST_F(StatusAdmin, ThePageShowsEndButtonsToAdminsOnly) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    start({"--web.config.file", config_.string(), "--status-admins", "alice"});
    ASSERT_EQ(request(installation_.port, "connect pc01 editor 7"), "connect");
    ASSERT_EQ(request(installation_.port, "connect pc02 draw 9"), "connect");
    ASSERT_EQ(request(installation_.port, "connect <b>pc03</b> viewer 11"), "connect");
    settle();
    auto drive = [&](const std::string& user, const std::string& password, const std::string& endPid) {
        const fs::path profile = installation_.root / ("chromium-" + user);
        fs::create_directories(profile);
        const std::string header = "Basic " + base64(user + ":" + password);
        return parseJson(output(std::string(kPython) + " " + TALLYKEEP_PAGE_DRIVER + " " + kChromium + " http://" +
                                installation_.statusAddress() + "/ '" + header + "' " + profile.string() + " " +
                                (installation_.root / (user + ".png")).string() + " " + endPid));
    };
    const Json::Value reader = drive("bob", "battery staple", "");
    EXPECT_EQ(reader["before"].size(), 3u) << reader;
    EXPECT_EQ(reader["buttons"].asInt(), 0);

    const Json::Value admin = drive("alice", "right horse", "9");
    EXPECT_EQ(admin["before"].size(), 3u) << admin;
    EXPECT_EQ(admin["buttons"].asInt(), 3);
    EXPECT_EQ(admin["after"], parseJson(R"(["7","11"])")) << admin;
    EXPECT_EQ(admin["error"].asString(), "");
    EXPECT_EQ(testsupport::Sql(installation_.databasePath()).rows("SELECT PID FROM LICENSE WHERE END IS NOT NULL;"),
              std::vector<std::string>{"9"});
    if (const char* keep = std::getenv("TALLYKEEP_KEEP_SCREENSHOT")) {
        fs::copy_file(installation_.root / "alice.png", keep, fs::copy_options::overwrite_existing);
    }
}

}  // namespace
