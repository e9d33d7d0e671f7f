#pragma once

namespace ZimKit {

// Marker of the signalling services handed out by the service provider.
//
// Threads: a marker; what each service allows is said on the service.
class Service {
public:
    virtual ~Service() = default;
};

}  // namespace ZimKit
