#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KorKit/Client/Model/RequestIdRegistry.hpp"
#include "PipeKit/Clients/Requestable.hpp"
#include "platform/log/Log.hpp"

namespace KorKit {

// The envelope of every application-server request, emitted on "msgrest" and answered there
// under the same id. Each envelope draws its own id, which no other live envelope holds.
//
// Threads: immutable once made (handed out as a pointer to const): read it from any thread. Its id
// is released, on whatever thread, when the last holder lets it go.
class KorRequest final : public PipeKit::Requestable {
public:
    using Headers = std::map<std::string, std::string>;

    static constexpr const char* kEvent = "msgrest";
    static constexpr const char* kVersion = "2.3.9";

    struct Fields {
        std::string pathname;  // path, with its query when it has one
        std::string method;    // one of APIMethod
        Headers headers;
        std::optional<nlohmann::json> body;  // an object or an array; none sends {}
        platform::log::Level logLevel = platform::log::Level::debug;
    };

    static std::shared_ptr<const KorRequest> create(Fields fields);
    // With ids from `registry` instead of the process-wide one.
    static std::shared_ptr<const KorRequest> create(Fields fields, RequestIdRegistry& registry);

    std::int64_t id() const { return reservation_.id(); }
    const std::string& pathname() const { return fields_.pathname; }
    const std::string& method() const { return fields_.method; }
    const Headers& headers() const { return fields_.headers; }
    const std::optional<nlohmann::json>& body() const { return fields_.body; }
    std::string version() const { return kVersion; }

    // Requestable
    PipeKit::RequestIdentifier requestID() const override { return id(); }
    std::optional<std::string> event() const override { return std::string(kEvent); }
    platform::log::Level logLevel() const override { return fields_.logLevel; }
    // Exactly "id", "headers", "body", "pathname", "method" and "version".
    nlohmann::json toDictionary() const override;

private:
    KorRequest(Fields fields, RequestIdRegistry::Reservation reservation)
        : fields_(std::move(fields)), reservation_(std::move(reservation)) {}

    Fields fields_;
    RequestIdRegistry::Reservation reservation_;
};

}  // namespace KorKit
