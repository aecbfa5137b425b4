/*
 * Tests Option's load and save against the options file of a temporary installation. Each load
 * case puts something at the path (nothing, a folder, given bytes, a FIFO or a link to a device),
 * presets port and retention days to earlier values, and loads with standard error captured. It
 * then checks both values and the single error line. The save tests check the exact bytes written,
 * that a later load reads back the saved values, and that a save into a missing folder neither
 * throws nor creates the file. The expectations show the defaults as port 7529, 100 retention days
 * and 1825 history days.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "config/Option.h"
#include "tests/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Values a load must either keep or replace; neither is a default.
constexpr int kEarlierPort = 1111;
constexpr int kEarlierDays = 22;

// Binary mode keeps the CR LF bytes as save wrote them, so the layout is compared byte for byte.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Binary mode lets CR LF, the byte order mark and NUL bytes reach the file unchanged; the
// temporary stream is closed at the end of the statement, before any load reads the file.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The saved file for the given values, CR LF line ends and none after the last brace.
// The file save writes, historyDays only when it was set.
std::string savedLayout(int port, int days, std::optional<int> historyDays = std::nullopt) {
    // For example, savedLayout(7529, 100) is exactly the ten lines the defaults test expects, and
    // a historyDays of 150 adds the line "historyDays" : 150, before retentionDays.
    return "{\r\n"
           "    \"db\" : \r\n"
           "    {\r\n" +
           (historyDays ? "        \"historyDays\" : " + std::to_string(*historyDays) + ",\r\n" : std::string()) +
           "        \"retentionDays\" : " + std::to_string(days) +
           "\r\n"
           "    },\r\n"
           "    \"info\" : \r\n"
           "    {\r\n"
           "        \"port\" : " +
           std::to_string(port) +
           "\r\n"
           "    }\r\n"
           "}";
}

// Each test gets a fresh TempInstall; path_ is declared after install_ because members are
// initialised in declaration order, and path_ reads install_.env().
class OptionTest : public ::testing::Test {
protected:
    testsupport::TempInstall install_;
    std::string path_ = install_.env().layout.optionFile();
};

// The path is the install root followed by "/License/lmoption.txt", joined with a forward slash.
TEST_F(OptionTest, PathIsTheOptionsFileInTheLicenseFolder) {
    EXPECT_EQ(path_, install_.root().string() + "/License/lmoption.txt");
}

// What stands at the options file's path: a FIFO must not hold the load up, a device must not be read.
enum class AtPath { Nothing, Folder, File, Fifo, LinkToADevice };

// port and days are the values expected after the load, which starts from kEarlierPort and
// kEarlierDays.
struct LoadCase {
    const char* name;
    AtPath atPath;
    std::string content;
    int port;
    int days;
    std::string problem;  // what the line on standard error says after the path; "" for no line
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// When both values are unusable, port is reported before retentionDays, joined by a comma and a
// space.
constexpr const char* kBothNotIntegers = "info.port is not an integer, db.retentionDays is not an integer";

// A problem with the whole document, or a group that is not an object, keeps the earlier values; a
// group that is absent keeps them too. Inside a group that is an object, a missing or unusable
// member gives its default, 7529 or 100. Only nesting matters to the depth cases: 1100 or 100000
// brackets are refused, 50 are read.
const LoadCase kDocuments[] = {
    {"MissingFile", AtPath::Nothing, "", kEarlierPort, kEarlierDays, ""},
    {"FolderAtPath", AtPath::Folder, "", kEarlierPort, kEarlierDays, "a folder, not a file"},
    {"EmptyFile", AtPath::File, "", kEarlierPort, kEarlierDays, "empty"},
    {"InvalidJson", AtPath::File, R"({"info": {"port": 900}, "db": {"retentionDays": 5})", kEarlierPort, kEarlierDays,
     "not valid JSON at line 1"},
    {"TruncatedOnLineThree", AtPath::File, "{\n    \"info\": {\"port\": 900},\n    \"db\": {\"retentionDa",
     kEarlierPort, kEarlierDays, "not valid JSON at line 3"},
    {"BinaryData", AtPath::File,
     std::string("\x7f"
                 "ELF\x02\x01\x01\0\0\0",
                 10),
     kEarlierPort, kEarlierDays, "not valid JSON at line 1"},
    {"Null", AtPath::File, "null", kEarlierPort, kEarlierDays, "not a JSON object"},
    {"Array", AtPath::File, R"([{"info": {"port": 900}}])", kEarlierPort, kEarlierDays, "not a JSON object"},
    {"NestedBeyondTheReaderLimit", AtPath::File, R"({"info": {"port": 900}, "x": )" + std::string(1100, '['),
     kEarlierPort, kEarlierDays, "not valid JSON: nested too deeply"},
    {"NestedAHundredThousandDeep", AtPath::File,
     R"({"info": {"port": 900}, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}", kEarlierPort,
     kEarlierDays, "not valid JSON: nested too deeply"},
    {"NestedDeeperThanNeededButWithinTheLimit", AtPath::File,
     R"({"info": {"port": 900}, "x": )" + std::string(50, '[') + std::string(50, ']') + "}", 900, kEarlierDays, ""},
    {"Fifo", AtPath::Fifo, "", kEarlierPort, kEarlierDays, "is not a regular file"},
    {"LinkToADevice", AtPath::LinkToADevice, "", kEarlierPort, kEarlierDays, "is not a regular file"},
    {"LargerThanAMebibyte", AtPath::File, R"({"info": {"port": 900}})" + std::string(1 << 20, ' '), kEarlierPort,
     kEarlierDays, "is larger than 1 MiB"},
    {"BothSettings", AtPath::File, R"({"info": {"port": 900}, "db": {"retentionDays": 5}})", 900, 5, ""},
    {"OnlyPort", AtPath::File, R"({"info": {"port": 900}})", 900, kEarlierDays, ""},
    {"CommentsAndTrailingCommas", AtPath::File,
     "// options\n{\n    /* connection */ \"info\": {\"port\": 900,},\n    \"db\": {\"retentionDays\": 5,},\n}\n", 900,
     5, ""},
    {"ByteOrderMark", AtPath::File, "\xEF\xBB\xBF{\"info\": {\"port\": 900}, \"db\": {\"retentionDays\": 5}}", 900, 5,
     ""},
    {"CrLfLineEnds", AtPath::File, "{\r\n\"info\": {\"port\": 900},\r\n\"db\": {\"retentionDays\": 5}\r\n}", 900, 5,
     ""},
    // A value that is not an integer counts as missing: the default, not a conversion.
    {"FractionsCountAsMissing", AtPath::File, R"({"info": {"port": 900.9}, "db": {"retentionDays": -5.9}})", 7529, 100,
     kBothNotIntegers},
    {"WholeNumbersInAnyForm", AtPath::File, R"({"info": {"port": 9e2}, "db": {"retentionDays": 10.0}})", 900, 10, ""},
    {"Booleans", AtPath::File, R"({"info": {"port": true}, "db": {"retentionDays": false}})", 7529, 100,
     kBothNotIntegers},
    {"NullValues", AtPath::File, R"({"info": {"port": null}, "db": {"retentionDays": null}})", 7529, 100,
     kBothNotIntegers},
    {"StringsOfDigits", AtPath::File, R"({"info": {"port": "900"}, "db": {"retentionDays": "5"}})", 7529, 100,
     kBothNotIntegers},
    {"ArrayAndObjectValues", AtPath::File, R"({"info": {"port": [900]}, "db": {"retentionDays": {}}})", 7529, 100,
     kBothNotIntegers},
    {"NegativeDays", AtPath::File, R"({"db": {"retentionDays": -5}})", kEarlierPort, -5, ""},
    // Which ports can be listened on is not the options file's concern.
    {"NegativePort", AtPath::File, R"({"info": {"port": -1}})", -1, kEarlierDays, ""},
    {"Int32Limits", AtPath::File, R"({"info": {"port": 2147483647}, "db": {"retentionDays": -2147483648}})", 2147483647,
     -2147483648, ""},
    {"BeyondInt32", AtPath::File, R"({"info": {"port": 2147483648}, "db": {"retentionDays": -2147483649.0}})", 7529,
     100, "info.port is out of range, db.retentionDays is out of range"},
    // A member missing from an existing object gives the default, not the earlier value.
    {"GroupsWithoutTheirMembers", AtPath::File, R"({"info": {}, "db": {"days": 5}})", 7529, 100, ""},
    {"GroupsThatAreNotObjects", AtPath::File, R"({"info": 900, "db": [5]})", kEarlierPort, kEarlierDays,
     "info is not an object, db is not an object"},
    {"ExtraMembers", AtPath::File,
     R"({"version": 3, "info": {"host": "PC01", "port": 900}, "db": {"retentionDays": 5, "path": "x"}})", 900, 5, ""},
    {"DuplicateKeyTakesTheLaterValue", AtPath::File, R"({"info": {"port": 1, "port": 900}})", 900, kEarlierDays, ""},
    {"TextAfterTheDocument", AtPath::File, R"({"info": {"port": 900}} trailing words)", 900, kEarlierDays, ""},
};

// Each case is its own test with a fresh installation, so nothing one case leaves at the path
// reaches the next.
class OptionLoad : public OptionTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(OptionLoad, ReadsWhatIsUsableAndSaysWhatIsNot) {
    const LoadCase& c = GetParam();
    // At most one of these branches runs; for Nothing the path is left empty.
    if (c.atPath == AtPath::Folder) fs::create_directory(path_);
    if (c.atPath == AtPath::File) writeFile(path_, c.content);
    if (c.atPath == AtPath::Fifo) {
        // ASSERT ends the case if the FIFO cannot be made, since the checks below would otherwise
        // test a missing file.
        ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    }
    // The link itself is a symbolic link, so the expected "is not a regular file" has to come from
    // what it points to.
    if (c.atPath == AtPath::LinkToADevice) fs::create_symlink("/dev/zero", path_);
    Option option;
    // Earlier values that differ from the defaults show whether the load kept them, replaced them
    // with a read value or fell back to a default.
    option.info->port = kEarlierPort;
    option.db->retentionDays = kEarlierDays;

    testing::internal::CaptureStderr();
    option.load(path_);
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(option.info->port, c.port);
    EXPECT_EQ(option.db->retentionDays, c.days);
    // With a problem there is exactly one line, "Options file <path>: <problem>", and a newline;
    // with none, nothing at all is written.
    EXPECT_EQ(errors, c.problem.empty() ? "" : "Options file " + path_ + ": " + c.problem + "\n");
    if (c.atPath == AtPath::Nothing) {
        // Loading a missing file must not create it.
        EXPECT_FALSE(fs::exists(path_));
    }
}

// Tests are named after each case's name field.
INSTANTIATE_TEST_SUITE_P(, OptionLoad, ::testing::ValuesIn(kDocuments),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST_F(OptionTest, SaveOfTheDefaultsWritesTheTenLineLayout) {
    // 400 bytes is longer than the ten-line layout, so a save that did not truncate would leave
    // trailing x characters.
    writeFile(path_, std::string(400, 'x'));  // longer earlier content must not survive
    Option().save(path_);
    EXPECT_EQ(readFile(path_),
              "{\r\n"
              "    \"db\" : \r\n"
              "    {\r\n"
              "        \"retentionDays\" : 100\r\n"
              "    },\r\n"
              "    \"info\" : \r\n"
              "    {\r\n"
              "        \"port\" : 7529\r\n"
              "    }\r\n"
              "}");
}

// The loaded file has extra members and negative values; the save keeps -1 and -5 but writes only
// the known keys, as savedLayout shows.
TEST_F(OptionTest, SaveWritesOnlyTheKnownKeysAndLoadReadsThemBack) {
    writeFile(path_, R"({"version": 3, "info": {"port": -1, "host": "PC01"}, "db": {"retentionDays": -5}})");
    Option option;
    option.load(path_);
    option.save(path_);
    EXPECT_EQ(readFile(path_), savedLayout(-1, -5));

    Option reloaded;
    reloaded.load(path_);
    EXPECT_EQ(reloaded.info->port, -1);
    EXPECT_EQ(reloaded.db->retentionDays, -5);
}

// A missing historyDays gives 1825, a zero is kept as 0, and a string of digits counts as missing
// with its own error line.
TEST_F(OptionTest, HistoryDaysAreReadWithTheirDefaultAndSavedWhenSet) {
    struct Case {
        const char* content;
        std::int32_t days;
        std::string problem;
    } cases[] = {
        {R"({"db": {"retentionDays": 5}})", 1825, ""},
        {R"({"db": {"retentionDays": 5, "historyDays": 150}})", 150, ""},
        {R"({"db": {"historyDays": 0}})", 0, ""},
        {R"({"db": {"historyDays": "150"}})", 1825, "db.historyDays is not an integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(path_, c.content);
        Option option;
        // Preset to 7 so that a result of 1825 shows the default replaced the earlier value.
        option.db->historyDays = 7;
        testing::internal::CaptureStderr();
        option.load(path_);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.problem.empty() ? "" : "Options file " + path_ + ": " + c.problem + "\n");
        EXPECT_EQ(option.db->historyDays, c.days);
    }

    Option option;
    // Setting historyDays is what adds its line to the saved layout.
    option.db->historyDays = 150;
    option.save(path_);
    EXPECT_EQ(readFile(path_), savedLayout(7529, 100, 150));
    Option reloaded;
    reloaded.load(path_);
    EXPECT_EQ(reloaded.db->historyDays, 150);
}

TEST_F(OptionTest, SaveWithoutTheLicenseFolderFailsQuietly) {
    // With the License folder gone, the save cannot create the file.
    fs::remove_all(install_.root() / "License");
    Option option;
    option.info->port = 900;
    EXPECT_NO_THROW(option.save(path_));
    EXPECT_FALSE(fs::exists(path_));
    // A failed save leaves the in-memory value as it was.
    EXPECT_EQ(option.info->port, 900);
}

}  // namespace
