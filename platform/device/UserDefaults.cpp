/*
 * Implements persistent string and integer settings backed by a JSON object file. A process-wide
 * registry maps each normalised path to a weakly held Store, so every handle that open() gives for
 * one file shares one mutex and one in-memory object, and the file is read once when the store is
 * made. Readers look values up under the store's mutex. Each setter changes the object and
 * rewrites the whole file under that same mutex, through a temporary file renamed into place.
 */
#include "platform/device/UserDefaults.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/core/Random.hpp"
#include "platform/json/Json.hpp"
#include "platform/log/Log.hpp"

namespace platform::device {

struct UserDefaults::Store {
    std::filesystem::path path;
    mutable std::mutex mutex;
    json::Json values = json::Json::object();

    void load() {
        std::error_code ec;
        // A missing file leaves the store empty; the first change creates it.
        if (!std::filesystem::exists(path, ec)) return;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in.good() && !in.eof()) {
            log::platformLogger().error([&] { return "User defaults not readable: " + path.string(); });
            return;
        }
        // The parser's own message quotes the text it read, which may be a stored value: the log
        // line says only what kind of problem it was.
        std::string problem;
        try {
            auto parsed = json::parse(text.str());
            // Valid JSON that is not an object, such as an array, is ignored like invalid JSON, so
            // values stays an object.
            if (parsed.is_object())
                values = std::move(parsed);
            else
                problem = "not a JSON object";
        } catch (const std::exception&) {
            problem = "not valid JSON";
        }
        if (!problem.empty())
            log::platformLogger().error([&] { return "User defaults in " + path.string() + " ignored: " + problem; });
    }

    // Called with `mutex` held: the file must reflect the latest change, in order.
    void save() const {
        const auto text = values.dump(2) + "\n";
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        auto temporary = path;
        // The process id and a random number make the temporary name distinct per writer; O_EXCL
        // makes open fail rather than write into an existing file of that name, and mode 0600
        // leaves it readable by the owner only.
        temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(randomInt31());
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = fd >= 0;
        std::string failure = ok ? "" : std::strerror(errno);
        for (std::size_t done = 0; ok && done < text.size();) {
            const auto n = ::write(fd, text.data() + done, text.size() - done);
            // A write interrupted by a signal is retried, and a short write goes on from where it
            // stopped.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                failure = std::strerror(errno);
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // The contents reach the disk before the rename, so the name never points at data not yet
        // written.
        if (ok && ::fsync(fd) != 0) {
            ok = false;
            failure = std::strerror(errno);
        }
        if (fd >= 0) ::close(fd);
        // rename replaces the old file in one step: a reader sees either the previous file or the
        // new one whole.
        if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
            ok = false;
            failure = std::strerror(errno);
        }
        if (!ok) {
            std::filesystem::remove(temporary, ec);
            log::platformLogger().error([&] { return "User defaults not saved to " + path.string() + ": " + failure; });
        }
    }
};

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<UserDefaults::Store>> stores;
    std::optional<std::filesystem::path> standardPath;
};

Registry& registry() {
    // Allocated once and never deleted, so the registry stays usable while static objects are torn
    // down.
    static Registry* instance = new Registry();
    return *instance;
}

std::filesystem::path normalised(const std::filesystem::path& file) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(file, ec);
    if (ec) absolute = file;
    auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    // For example, "conf/../a.json" from /home/u becomes /home/u/a.json, so different spellings of
    // one file reach the same store; weakly_canonical also resolves links in the existing part of
    // the path.
    return ec ? absolute.lexically_normal() : canonical;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::open(const std::filesystem::path& file) {
    const auto path = normalised(file);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Weak pointers keyed by path text: the store lives while some handle does, and once every
    // handle is gone the next open() makes a new one and reads the file again.
    auto& slot = r.stores[path.string()];
    auto store = slot.lock();
    if (!store) {
        store = std::make_shared<Store>();
        store->path = path;
        // Loaded under the registry lock, so two threads opening the same file at once get one
        // store, read once.
        store->load();
        slot = store;
    }
    return std::shared_ptr<UserDefaults>(new UserDefaults(std::move(store)));
}

std::shared_ptr<UserDefaults> UserDefaults::standard() { return open(standardPath()); }

std::filesystem::path UserDefaults::standardPath() {
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.standardPath) return *r.standardPath;
    }
    return defaultPath();
}

void UserDefaults::setStandardPath(std::filesystem::path file) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.standardPath = std::move(file);
}

std::filesystem::path UserDefaults::defaultPath() {
    std::filesystem::path base;
    // XDG_CONFIG_HOME counts only when it is an absolute path; an empty or relative value falls
    // through to HOME, and without HOME to the system's temporary directory.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        base = config;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".config";
    else
        base = std::filesystem::temp_directory_path();
    return base / "VelmoKit" / "UserDefaults.json";
}

const std::filesystem::path& UserDefaults::path() const { return store_->path; }

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    std::lock_guard lock(store_->mutex);
    const auto it = store_->values.find(std::string(key));
    if (it == store_->values.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::int64_t UserDefaults::integer(std::string_view key) const {
    std::lock_guard lock(store_->mutex);
    const auto it = store_->values.find(std::string(key));
    if (it == store_->values.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // A stored floating value is truncated toward zero (2.9 gives 2, -2.9 gives -2); NaN,
        // infinities and values beyond about ±9.2e18, outside what std::int64_t holds, give 0.
        if (std::isfinite(d) && d > -9.2e18 && d < 9.2e18) return static_cast<std::int64_t>(d);
    }
    return 0;
}

bool UserDefaults::contains(std::string_view key) const {
    std::lock_guard lock(store_->mutex);
    return store_->values.contains(std::string(key));
}

void UserDefaults::setString(std::string_view key, std::string value) {
    std::lock_guard lock(store_->mutex);
    store_->values[std::string(key)] = std::move(value);
    store_->save();
}

void UserDefaults::setInteger(std::string_view key, std::int64_t value) {
    std::lock_guard lock(store_->mutex);
    store_->values[std::string(key)] = value;
    store_->save();
}

void UserDefaults::removeObject(std::string_view key) {
    std::lock_guard lock(store_->mutex);
    // erase returns how many entries it removed, so removing an absent key writes nothing.
    if (store_->values.erase(std::string(key))) store_->save();
}

}  // namespace platform::device
