#pragma once

namespace ZimKit {

// Marker of the signalling services handed out by the service provider.
class Service {
public:
    virtual ~Service() = default;
};

}  // namespace ZimKit
