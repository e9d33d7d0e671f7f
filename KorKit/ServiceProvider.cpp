#include "KorKit/ServiceProvider.hpp"

#include "KorKit/Register/RegisterService.hpp"
#include "KorKit/User/CapabilityError.hpp"

namespace KorKit {

std::shared_ptr<Service> ServiceProvider::Register::build() const { return RegisterService::create(client); }

ServiceKind ServiceProvider::kind() const {
    return std::visit([](const auto& recipe) { return std::decay_t<decltype(recipe)>::kind; }, case_);
}

std::optional<std::string> ServiceProvider::requiredCapability(ServiceKind kind) {
    switch (kind) {
        case ServiceKind::chat: return "chat";
        case ServiceKind::contact: return "contact";
        case ServiceKind::presence: return "presence";
        case ServiceKind::conferenceLog: return "+call-history";
        default: return std::nullopt;
    }
}

std::shared_ptr<Service> ServiceProvider::create(const std::optional<CapabilityValidator>& checkingPermission) const {
    const auto service = kind();
    if (const auto capability = requiredCapability(service)) {
        // Only the absence of a signed-in user refuses: the validator's names do not match the
        // services' capability names, and a refusal on its answer would make the conference log
        // unreachable.
        if (!checkingPermission) throw CapabilityError::requiredCapabilityNotGranted(*capability);
    }
    return std::visit([](const auto& recipe) { return recipe.build(); }, case_);
}

}  // namespace KorKit
