/*
 * Builds the conference service from the user resolver, the conference log, this package's current
 * media client and its stream of later clients.
 */
#include "VelmoKit/Conference/Nimbo/NimboConferencePackage.hpp"

#include "VelmoKit/Conference/Conferences.hpp"

namespace VelmoKit {

std::shared_ptr<Conferences> NimboConferencePackage::conferences(const std::shared_ptr<UserResolver>& userResolver,
                                                                 const ConferenceLog& conferenceLog) const {
    return Conferences::create(userResolver, conferenceLog, client, clients);
}

}  // namespace VelmoKit
