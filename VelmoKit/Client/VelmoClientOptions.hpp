#pragma once

#include <string>

#include "VelmoKit/Level.hpp"

namespace VelmoKit {

// What the application configures the kit with (the entry object's Options). A plain value.
// Threads: no callbacks or streams; fill it on one thread, then copy it freely to any thread.
struct VelmoClientOptions {
    // The development servers on this machine. Secure, with certificate checks on: an
    // application that wants plain or self-signed servers must say so.
    static constexpr const char* developmentUrl = "https://localhost:8443";

    // The application server, handed unchanged to the application-server client.
    std::string korUrl = developmentUrl;
    // The file server, handed unchanged to the file-sharing service.
    std::string fileSharingUrl = developmentUrl;
    // The level of the kit's logger.
    Level logLevel = Level::debug;
    // Whether the application-server, file and media sockets accept a self-signed server
    // certificate. Off: every secure connection verifies the server.
    bool acceptsSelfSignedCertificates = false;
};

}  // namespace VelmoKit
