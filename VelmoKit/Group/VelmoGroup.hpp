#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KorKit/Group/Model/Group.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

class UserResolver;

// One user group of the application server as the application sees it: its id and name, and its
// participants by user name. The kit hands a group out only once its participants are resolved;
// a change on the server reaches the application as a new object.
//
// Threads: every member may be used from any thread. The participant list has a lock of its own,
// so the application may read or overwrite it while a resolution stores a new one.
class VelmoGroup : public std::enable_shared_from_this<VelmoGroup> {
public:
    static std::shared_ptr<VelmoGroup> create(KorKit::Group group);

    const std::string& name() const { return group_.name; }
    const std::string& groupId() const { return group_.groupId; }

    // The participants' user names, one per address of the record, in the record's order; none
    // until the first resolution has ended.
    std::optional<std::vector<std::string>> participants() const;
    void setParticipants(std::optional<std::vector<std::string>> participants);

    // Looks up every participant address of the record at once and stores the user names in the
    // record's order, whatever order the lookups finish in: an address the resolver cannot match,
    // or whose lookup fails, stands for itself. Delivers this object once stored, then ends;
    // never fails. The resolver chooses now, from its cache, how each address will be looked up;
    // nothing is sent before the stream is subscribed, and each subscription resolves again.
    // Delivered on the thread of the last lookup to finish (the subscribing thread when every
    // name was in the resolver's cache).
    platform::rx::Observable<std::shared_ptr<VelmoGroup>> resolveIds(const std::shared_ptr<UserResolver>& userResolver);

private:
    explicit VelmoGroup(KorKit::Group group) : group_(std::move(group)) {}

    const KorKit::Group group_;
    mutable std::mutex mutex_;  // guards participants_
    std::optional<std::vector<std::string>> participants_;
};

}  // namespace VelmoKit
