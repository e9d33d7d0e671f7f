#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::device {

// The user's small persistent settings: string and 64-bit integer values under text keys, kept in
// a JSON file. Every handle on the same file shares one store, so a newly made handle sees what
// another wrote. Safe from any thread. Each change is written at once, atomically (a temporary
// file renamed over the old one), readable by the user only; a file that cannot be read or
// written is reported in the log and the values live on in memory. Values are never logged.
class UserDefaults {
public:
    // The current user's store, at standardPath().
    static std::shared_ptr<UserDefaults> standard();
    // The store kept in `file`.
    static std::shared_ptr<UserDefaults> open(const std::filesystem::path& file);

    // Where standard() keeps its values: the path the application set, else defaultPath().
    static std::filesystem::path standardPath();
    static void setStandardPath(std::filesystem::path file);
    // $XDG_CONFIG_HOME/VelmoKit/UserDefaults.json, else ~/.config/VelmoKit/UserDefaults.json.
    static std::filesystem::path defaultPath();

    const std::filesystem::path& path() const;

    // The text under `key`; none when absent or not a text.
    std::optional<std::string> string(std::string_view key) const;
    // The integer under `key`; 0 when absent or not a number.
    std::int64_t integer(std::string_view key) const;
    bool contains(std::string_view key) const;

    void setString(std::string_view key, std::string value);
    void setInteger(std::string_view key, std::int64_t value);
    void removeObject(std::string_view key);

    struct Store;

private:
    explicit UserDefaults(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    std::shared_ptr<Store> store_;
};

}  // namespace platform::device
