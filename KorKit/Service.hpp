#pragma once

#include <concepts>
#include <memory>

#include "platform/json/Json.hpp"

namespace KorKit {

// The marker of every application-server service. The feature services and their interfaces
// derive from it; the service provider hands every product out as one.
//
// Threads: a marker; what each service allows is said on the service.
class Service {
public:
    virtual ~Service() = default;
};

// The application-server records: decodable from one JSON value.
template <class T>
concept Model = requires(const platform::json::Value& value) {
    { T::decode(value) } -> std::same_as<T>;
};

}  // namespace KorKit
