#include "ZimKit/IceServer.hpp"

#include "ZimKit/Description.hpp"

namespace ZimKit {
namespace {

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

IceServer IceServer::decode(const platform::json::Value& value) {
    value.requireObject();
    const auto& object = value.json();
    IceServer server;

    const auto url = stringMember(object, "url");
    if (url) server.urls.push_back(*url);
    if (const auto urls = object.find("urls"); urls != object.end()) {
        if (urls->is_string()) {
            if (!url) server.urls.push_back(urls->get<std::string>());
        } else if (urls->is_array() && !url) {
            for (const auto& element : *urls)
                if (element.is_string()) server.urls.push_back(element.get<std::string>());
        }
    }
    server.url = server.urls.empty() ? std::string() : server.urls.front();
    server.username = stringMember(object, "username");
    server.credential = stringMember(object, "credential");
    return server;
}

std::string IceServer::description() const {
    return detail::describeRecord("IceServer", {{"url", detail::quoted(url)},
                                                {"username", detail::optionalText(username)},
                                                {"credential", detail::maskedText(credential)},
                                                {"urls", detail::listText(urls)}});
}

}  // namespace ZimKit
