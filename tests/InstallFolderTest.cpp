// Where the installation folder is: MORLUN_TALLYKEEP exactly as given, else the per-user data folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "platform/InstallFolder.h"

namespace {

namespace fs = std::filesystem;

// Sets or unsets one environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class InstallFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tallykeep-folder-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path root_;
};

struct DefaultCase {
    const char* name;
    std::optional<std::string> morlun;    // MORLUN_TALLYKEEP
    std::optional<std::string> dataHome;  // XDG_DATA_HOME, relative to the test's root when it starts with '@'
    const char* expectedUnderRoot;        // the folder in use, below the test's root
};

// Keeps test names readable in ctest's listing.
void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.name; }

class DefaultFolderTest : public InstallFolderTest, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultFolderTest, UsesAndCreatesThePerUserDataFolder) {
    const DefaultCase& c = GetParam();
    std::optional<std::string> dataHome = c.dataHome;
    if (dataHome && dataHome->front() == '@') dataHome = (root_ / dataHome->substr(1)).string();
    ScopedEnv morlun("MORLUN_TALLYKEEP", c.morlun);
    ScopedEnv xdg("XDG_DATA_HOME", dataHome);
    ScopedEnv home("HOME", (root_ / "home").string());

    const fs::path expected = root_ / c.expectedUnderRoot;
    EXPECT_TRUE(platform::usingDefaultInstallationFolder());
    EXPECT_EQ(platform::defaultInstallationFolder(), expected.string());
    EXPECT_EQ(platform::installationFolder(), expected.string());
    EXPECT_EQ(platform::installationPath("License/license.db"), (expected / "License/license.db").string());
    // Created with its License folder, so the database and the logs can be written at once.
    EXPECT_TRUE(fs::is_directory(expected / "License"));
}

INSTANTIATE_TEST_SUITE_P(
    InstallFolder, DefaultFolderTest,
    ::testing::Values(DefaultCase{"UnsetWithDataHome", std::nullopt, "@data", "data/tallykeep"},
                      DefaultCase{"EmptyWithDataHome", "", "@data/", "data/tallykeep"},
                      DefaultCase{"UnsetWithoutDataHome", std::nullopt, std::nullopt, "home/.local/share/tallykeep"},
                      DefaultCase{"EmptyDataHome", std::nullopt, "", "home/.local/share/tallykeep"},
                      DefaultCase{"RelativeDataHomeIsIgnored", std::nullopt, "relative/data",
                                  "home/.local/share/tallykeep"},
                      // Longer than the Windows buffer of 260 characters: as if unset, not the filesystem root.
                      DefaultCase{"OverlongValue", "/" + std::string(300, 'x'), "@data", "data/tallykeep"}),
    [](const ::testing::TestParamInfo<DefaultCase>& info) { return std::string(info.param.name); });

TEST_F(InstallFolderTest, SetValueIsUsedExactlyAndNotCreated) {
    ScopedEnv xdg("XDG_DATA_HOME", (root_ / "data").string());
    struct Case {
        std::string value;
        std::string folder;
    };
    const std::string named = (root_ / "named").string();
    for (const Case& c : {Case{named, named}, Case{named + "/", named}, Case{named + "//", named + "/"},
                          Case{"relative/folder", "relative/folder"}, Case{"/", ""}}) {
        ScopedEnv morlun("MORLUN_TALLYKEEP", c.value);
        EXPECT_FALSE(platform::usingDefaultInstallationFolder()) << c.value;
        EXPECT_EQ(platform::installationFolder(), c.folder) << c.value;
        EXPECT_EQ(platform::installationPath("Log/2026/01/02.log"), c.folder + "/Log/2026/01/02.log") << c.value;
    }
    EXPECT_FALSE(fs::exists(named));
    EXPECT_FALSE(fs::exists(root_ / "data"));
}

// A server makes its License folder as open as the installation folder it lies in, and names what is
// wrong when it cannot have one.
TEST_F(InstallFolderTest, TheLicenseFolderIsMadeWithTheFoldersRightsOrNamedAsMissing) {
    const fs::path folder = root_ / "served";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(platform::ensureLicenseFolder(folder.string()).ok());
    EXPECT_EQ(fs::status(folder / "License").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_TRUE(platform::ensureLicenseFolder(folder.string()).ok());  // there already

    const base::Status missing = platform::ensureLicenseFolder((root_ / "nowhere").string());
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.text(), (root_ / "nowhere" / "License").string() + ": No such file or directory");
    fs::create_directory(root_ / "filed");
    std::ofstream((root_ / "filed" / "License").string()).put('x');
    EXPECT_FALSE(platform::ensureLicenseFolder((root_ / "filed").string()).ok());
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

}  // namespace
