/*
 * Tests UserDefaults, a key-value store kept in a JSON file, opened per path and shared by all
 * handles on one file. The tests cover persistence across a reopen, typed reads, file mode,
 * recovery from an unreadable or unwritable file, concurrent writers and the default location
 * taken from the environment. Each test works in a fresh TempDir, and the fixture's file sits in a
 * "prefs" subdirectory that no test creates before opening.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/device/UserDefaults.hpp"
#include "platform/log/Log.hpp"
#include "tests/platform/device/TempDir.hpp"

namespace platform::device {
namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    // The parent directory does not exist yet, so opening and writing must cope with a missing
    // parent.
    std::filesystem::path file() const { return dir.path() / "prefs" / "defaults.json"; }
    testing::TempDir dir;
};

TEST_F(UserDefaultsTest, ValuesSurviveAReopenOfTheFile) {
    {
        auto defaults = UserDefaults::open(file());
        defaults->setString("customDeviceID", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
        defaults->setInteger("localContactHashKey", -8'070'450'532'247'928'832LL);
        defaults->setInteger("max", INT64_MAX);
    }
    // Every handle is gone: this one reads the file afresh.
    auto reopened = UserDefaults::open(file());
    EXPECT_EQ(reopened->string("customDeviceID"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(reopened->integer("localContactHashKey"), -8'070'450'532'247'928'832LL);
    // INT64_MAX shows that the top of the 64-bit range survives the file exactly.
    EXPECT_EQ(reopened->integer("max"), INT64_MAX);
}

// The second path goes through "..", yet both handles reach one file: a value set through one
// reads through the other, and their path() values are equal.
TEST_F(UserDefaultsTest, HandlesOnOneFileShareTheirValues) {
    auto first = UserDefaults::open(file());
    auto second = UserDefaults::open(dir.path() / "prefs" / ".." / "prefs" / "defaults.json");
    first->setInteger("n", 7);
    EXPECT_EQ(second->integer("n"), 7);
    EXPECT_EQ(first->path(), second->path());
}

// A missing key reads as nullopt or 0, and so does a value of the other type: the string "42" is
// no integer. The comma expression drops the only handle before reopening, so the reopen reads the
// file and shows that the removal was written.
TEST_F(UserDefaultsTest, AbsentOrMistypedValuesReadAsNothing) {
    auto defaults = UserDefaults::open(file());
    EXPECT_EQ(defaults->string("missing"), std::nullopt);
    EXPECT_EQ(defaults->integer("missing"), 0);
    EXPECT_FALSE(defaults->contains("missing"));
    defaults->setString("text", "42");
    defaults->setInteger("number", 42);
    EXPECT_EQ(defaults->integer("text"), 0);
    EXPECT_EQ(defaults->string("number"), std::nullopt);

    defaults->removeObject("number");
    EXPECT_FALSE(defaults->contains("number"));
    auto reopened = (defaults.reset(), UserDefaults::open(file()));
    EXPECT_FALSE(reopened->contains("number"));
    EXPECT_TRUE(reopened->contains("text"));
}

// After five writes the file has mode 0600 and is the only entry in its directory, so no temporary
// file from writing remains.
TEST_F(UserDefaultsTest, TheFileIsPrivateAndNoTemporaryIsLeft) {
    auto defaults = UserDefaults::open(file());
    for (int i = 0; i < 5; ++i) defaults->setInteger("n", i);
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

// Three contents that hold no object: cut-off JSON, an array and a string. Each opens as empty and
// the next write replaces the file, so a reopen reads the new value; one log line comes per file,
// and none may repeat the file's content.
TEST_F(UserDefaultsTest, AnUnreadableFileStartsEmptyAndIsReplacedOnTheNextWrite) {
    auto capture = std::make_shared<log::CapturingDestination>("defaults.capture");
    log::platformLogger().add(capture);
    for (const char* content : {"{\"token\": \"s3cr3t", "[1, 2]", "\"text\""}) {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file()) << content;
        auto defaults = UserDefaults::open(file());
        EXPECT_FALSE(defaults->contains("a")) << content;
        defaults->setString("a", "b");
        defaults.reset();
        EXPECT_EQ(UserDefaults::open(file())->string("a"), "b") << content;
    }
    log::platformLogger().remove("defaults.capture");
    ASSERT_EQ(capture->lines().size(), 3u);
    // The log says what is wrong, never what the file held.
    for (const auto& line : capture->lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

// Writes fail here, yet the value set is still read back from memory.
TEST_F(UserDefaultsTest, AnUnwritableLocationKeepsTheValuesInMemory) {
    // The parent "directory" is a plain file, so nothing can be written below it, even as root.
    std::ofstream(dir.path() / "blocker") << "x";
    auto defaults = UserDefaults::open(dir.path() / "blocker" / "defaults.json");
    defaults->setInteger("n", 3);
    EXPECT_EQ(defaults->integer("n"), 3);
}

// Four threads each open their own handle and set 20 distinct keys while reading another thread's
// key; after all join, a fresh handle must find all 80 values.
TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 4, kKeys = 20;
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([this, t] {
                auto defaults = UserDefaults::open(file());
                for (int k = 0; k < kKeys; ++k) {
                    defaults->setInteger("t" + std::to_string(t) + "k" + std::to_string(k), t * 100 + k);
                    (void)defaults->integer("t0k0");
                }
            });
        for (auto& thread : threads) thread.join();
    }
    auto reopened = UserDefaults::open(file());
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(reopened->integer("t" + std::to_string(t) + "k" + std::to_string(k)), t * 100 + k);
}

// Restores an environment variable when the test ends.
class ScopedEnv {
public:
    // Saves the current value if there is one, then sets the new value, or unsets the variable
    // when value is null.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Puts the saved value back, or unsets the variable if it had none before.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Kept as a bare pointer, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

// An absolute XDG_CONFIG_HOME gives <dir>/VelmoKit/UserDefaults.json, otherwise the path falls
// back to $HOME/.config. setStandardPath points standard() at the fixture's file, and the previous
// path is put back at the end.
TEST_F(UserDefaultsTest, TheStandardStoreLivesUnderTheUsersConfigurationDirectory) {
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
        EXPECT_EQ(UserDefaults::defaultPath(), dir.path() / "VelmoKit" / "UserDefaults.json");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(UserDefaults::defaultPath(), std::filesystem::path("/home/someone/.config/VelmoKit/UserDefaults.json"));
    }
    {
        // A relative XDG_CONFIG_HOME is invalid and ignored.
        ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(UserDefaults::defaultPath(), std::filesystem::path("/home/someone/.config/VelmoKit/UserDefaults.json"));
    }
    const auto previous = UserDefaults::standardPath();
    UserDefaults::setStandardPath(file());
    UserDefaults::standard()->setString("k", "v");
    EXPECT_EQ(UserDefaults::standard()->path(), file());
    EXPECT_EQ(UserDefaults::open(file())->string("k"), "v");
    UserDefaults::setStandardPath(previous);
}

}  // namespace
}  // namespace platform::device
