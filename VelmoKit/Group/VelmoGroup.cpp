#include "VelmoKit/Group/VelmoGroup.hpp"

#include "VelmoKit/Extensions/InOrder.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"

namespace VelmoKit {

using platform::rx::Observable;

std::shared_ptr<VelmoGroup> VelmoGroup::create(KorKit::Group group) {
    return std::shared_ptr<VelmoGroup>(new VelmoGroup(std::move(group)));
}

std::optional<std::vector<std::string>> VelmoGroup::participants() const {
    std::lock_guard lock(mutex_);
    return participants_;
}

void VelmoGroup::setParticipants(std::optional<std::vector<std::string>> participants) {
    std::lock_guard lock(mutex_);
    participants_ = std::move(participants);
}

Observable<std::shared_ptr<VelmoGroup>> VelmoGroup::resolveIds(const std::shared_ptr<UserResolver>& userResolver) {
    // Made now: the resolver settles each address's road from its cache as it is at this call.
    std::vector<Observable<std::string>> lookups;
    lookups.reserve(group_.participants.size());
    for (const auto& address : group_.participants)
        lookups.push_back(userResolver ? userResolver->username(address) : Observable<std::string>::just(address));

    // The application's list follows the server's order: index the lookups and collect them by index.
    const auto indices = [count = lookups.size()] {
        std::vector<std::size_t> all(count);
        for (std::size_t i = 0; i < count; ++i) all[i] = i;
        return all;
    }();
    auto names = flatMapInSourceOrder(Observable<std::size_t>::from(indices),
                                      [lookups](std::size_t index) { return lookups[index]; });
    // Held strongly: the stream delivers this very object, which may have no other owner yet.
    auto self = shared_from_this();
    return names.toArray().map([self](const std::vector<std::string>& resolved) {
        self->setParticipants(resolved);
        return self;
    });
}

}  // namespace VelmoKit
