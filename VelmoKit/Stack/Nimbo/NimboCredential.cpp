/*
 * Builds a NimboCredential from a flat string map by reading its two required keys.
 */
#include "VelmoKit/Stack/Nimbo/NimboCredential.hpp"

namespace VelmoKit {

namespace {
struct ApiField {
    static constexpr const char* username = "username";
    static constexpr const char* gatewayURL = "authserver";
};
}  // namespace

std::optional<NimboCredential> NimboCredential::fromJson(const std::map<std::string, std::string>& json) {
    const auto username = json.find(ApiField::username);
    const auto url = json.find(ApiField::gatewayURL);
    // Other keys are ignored, and both of these must be present.
    if (username == json.end() || url == json.end()) return std::nullopt;
    return NimboCredential{username->second, url->second};
}

}  // namespace VelmoKit
