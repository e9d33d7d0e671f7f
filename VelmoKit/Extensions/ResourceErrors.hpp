#pragma once

#include <functional>
#include <string>
#include <utility>

#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "VelmoKit/VelmoResourceError.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Observable.hpp"

// Helpers shared by the services whose requests fail with VelmoResourceError. Pure functions:
// safe on any thread.
namespace VelmoKit::resourcesupport {

// A catchError handler: any failure as the kit's resource error, with `resource` for a refusal.
template <class T>
auto adaptTo(std::string resource) {
    return [resource = std::move(resource)](const platform::rx::Error& error) {
        return platform::rx::Observable<T>::error(VelmoResourceError::adapt(error, resource));
    };
}

// Every failure of a request stream as the kit's resource error, with `resource` for a refusal.
template <class T>
platform::rx::Observable<T> adapted(const platform::rx::Observable<T>& stream, std::string resource) {
    return stream.catchError(adaptTo<T>(std::move(resource)));
}

// A completion for the bridge. Without one the bridge would log the failure with its resource,
// which can be a contact's name: log the failure's case alone instead.
template <class T>
std::function<void(VelmoTask<T, VelmoResourceError>)> orLogged(std::function<void(VelmoTask<T, VelmoResourceError>)> task,
                                                                platform::log::SourceLocation operation) {
    if (task) return task;
    return [operation](const VelmoTask<T, VelmoResourceError>& result) {
        result.doOnError([&](const VelmoResourceError& error) {
            VelmoLog::sharedInstance().error(
                [&] {
                    switch (error.kind()) {
                        case VelmoResourceError::Case::resourceNotFound: return std::string("resourceNotFound");
                        case VelmoResourceError::Case::forbidden: return std::string("forbidden");
                        default: return error.description();
                    }
                },
                operation);
        });
    };
}

}  // namespace VelmoKit::resourcesupport
