#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "KorKit/CapabilityValidator.hpp"
#include "KorKit/Client/SocketHolder.hpp"
#include "KorKit/Service.hpp"
#include "KorKit/ServiceKind.hpp"

namespace PipeKit {
class FileSharingSocket;
}

namespace KorKit {

class ChatEventHandler;

// The one place where application-server services are built. Each case carries what its
// service is built from; the services keep the socket holder itself, never a socket.
//
// A feature service takes part by adding its case struct (with `kind` and a `build()` that
// makes the service) to `Case`.
//
// Threads: a plain value: create() builds a new service on the calling thread and may be called
// from any thread; one instance is not safe for concurrent mutation.
class ServiceProvider {
public:
    struct Register {
        static constexpr ServiceKind kind = ServiceKind::register_;
        SocketHolder client;
        std::shared_ptr<Service> build() const;
    };

    // The feature services (built in FeatureServiceCases.cpp).
    struct Call {
        static constexpr ServiceKind kind = ServiceKind::call;
        SocketHolder client;
        TokenHeader tokenHeader;
        std::shared_ptr<Service> build() const;
    };
    // Builds the address-resolution service.
    struct User {
        static constexpr ServiceKind kind = ServiceKind::user;
        SocketHolder client;
        TokenHeader tokenHeader;
        std::shared_ptr<Service> build() const;
    };
    struct Chat {
        static constexpr ServiceKind kind = ServiceKind::chat;
        SocketHolder client;
        TokenHeader tokenHeader;
        std::shared_ptr<ChatEventHandler> chatEventHandler;
        std::string userId;
        std::shared_ptr<Service> build() const;
    };
    struct Contact {
        static constexpr ServiceKind kind = ServiceKind::contact;
        SocketHolder client;
        TokenHeader tokenHeader;
        std::shared_ptr<Service> build() const;
    };
    struct Presence {
        static constexpr ServiceKind kind = ServiceKind::presence;
        SocketHolder client;
        TokenHeader tokenHeader;
        std::shared_ptr<Service> build() const;
    };
    struct ConferenceLog {
        static constexpr ServiceKind kind = ServiceKind::conferenceLog;
        SocketHolder client;
        TokenHeader tokenHeader;
        std::shared_ptr<Service> build() const;
    };
    // The built service owns the upload socket from then on.
    struct FileSharing {
        static constexpr ServiceKind kind = ServiceKind::fileSharing;
        std::shared_ptr<PipeKit::FileSharingSocket> fileSharingSocket;
        SocketHolder client;
        TokenHeader tokenHeader;
        std::shared_ptr<Service> build() const;
    };
    struct Groups {
        static constexpr ServiceKind kind = ServiceKind::groups;
        SocketHolder client;
        TokenHeader tokenHeader;
        std::shared_ptr<Service> build() const;
    };

    using Case = std::variant<Register, Call, User, Chat, Contact, Presence, ConferenceLog, FileSharing, Groups>;

    ServiceProvider(Case recipe) : case_(std::move(recipe)) {}  // NOLINT: a case is a provider
    static ServiceProvider registerService(SocketHolder client) { return ServiceProvider(Register{std::move(client)}); }

    ServiceKind kind() const;
    const Case& recipe() const { return case_; }

    // The capability named when a service that needs one is asked for while no validator (no
    // signed-in user) is given: "chat", "contact", "presence", "+call-history".
    static std::optional<std::string> requiredCapability(ServiceKind kind);

    // Builds a new service. Throws CapabilityError::requiredCapabilityNotGranted for a gated
    // service without validator; with one the service is built whatever it answers.
    std::shared_ptr<Service> create(const std::optional<CapabilityValidator>& checkingPermission) const;

    // create() for a caller that knows the type the case builds.
    template <class S>
    std::shared_ptr<S> createAs(const std::optional<CapabilityValidator>& checkingPermission) const {
        return std::dynamic_pointer_cast<S>(create(checkingPermission));
    }

private:
    Case case_;
};

}  // namespace KorKit
