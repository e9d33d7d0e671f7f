/*
 * Checks the device keys kept in a JSON-backed user-defaults store. The custom device identity is
 * generated as a UUID-shaped string on the first read and written under "customDeviceID". It is
 * then returned unchanged on every later read: from the same handle, from a reopened handle, and
 * from eight threads racing on a fresh file. Each test works in its own temp directory, named with
 * a fresh UUID and deleted by TearDown, so no test sees another's stores. The contact-hash key is
 * checked for its literal name and its zero default.
 */
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VelmoKit/Extensions/DeviceKeys.hpp"
#include "platform/core/Random.hpp"

namespace device_keys_test {

using platform::device::UserDefaults;

class DeviceKeys : public testing::Test {
protected:
    // Deletes every store file the test made; the fresh UUID in the directory name keeps
    // concurrent runs apart.
    void TearDown() override { std::filesystem::remove_all(directory); }

    // A store of its own per test (stores are shared per file for the whole process), like a
    // fresh installation; `name` gives another one.
    std::shared_ptr<UserDefaults> freshStore(const std::string& name = "UserDefaults") {
        return UserDefaults::open(directory / (name + ".json"));
    }

    std::filesystem::path directory = std::filesystem::temp_directory_path() / ("velmo-keys-" + platform::uuidString());
};

TEST_F(DeviceKeys, IdentityIsMadeOnceAndKept) {
    const auto store = freshStore();
    const auto identity = VelmoKit::customDeviceID(store);
    // The pattern is the 8-4-4-4-12 hex grouping of a UUID, in either letter case.
    EXPECT_TRUE(std::regex_match(identity, std::regex("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")))
        << identity;
    EXPECT_EQ(store->string("customDeviceID"), identity);
    EXPECT_EQ(VelmoKit::customDeviceID(store), identity);
    // A new handle on the same file, as after a restart.
    EXPECT_EQ(VelmoKit::customDeviceID(freshStore()), identity);
}

TEST_F(DeviceKeys, AnIdentityStoredEarlierIsReturnedUnchanged) {
    const auto store = freshStore();
    store->setString("customDeviceID", "not-a-uuid");
    EXPECT_EQ(VelmoKit::customDeviceID(store), "not-a-uuid");
}

TEST_F(DeviceKeys, RacingFirstReadsAllGetTheOneStoredIdentity) {
    // Twenty rounds, each on a new file name, so each round starts with no stored identity; eight
    // threads each open their own handle and ask at once. All must get one value, and that value
    // must be the one written to the file.
    for (int round = 0; round < 20; ++round) {
        const auto name = "round" + std::to_string(round);
        const auto store = freshStore(name);
        std::vector<std::string> identities(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < identities.size(); ++i)
            threads.emplace_back([&, i] { identities[i] = VelmoKit::customDeviceID(freshStore(name)); });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(std::set<std::string>(identities.begin(), identities.end()).size(), 1u);
        EXPECT_EQ(store->string("customDeviceID"), identities[0]);
    }
}

TEST_F(DeviceKeys, ContactHashReadsZeroUntilStored) {
    const auto store = freshStore();
    EXPECT_STREQ(VelmoKit::kLocalContactHash, "localContactHashKey");
    EXPECT_EQ(store->integer(VelmoKit::kLocalContactHash), 0);
    // A negative value checks that the integer keeps its sign through a reopened handle.
    store->setInteger(VelmoKit::kLocalContactHash, -5);
    EXPECT_EQ(freshStore()->integer(VelmoKit::kLocalContactHash), -5);
}

}  // namespace device_keys_test
