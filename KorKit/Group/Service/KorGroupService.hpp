#pragma once

#include <memory>
#include <string_view>

#include "KorKit/Client/SocketHolder.hpp"
#include "KorKit/Group/Service/GroupService.hpp"

namespace KorKit {

// The group service over the client's application-server socket. Every request carries the
// body []. Each operation reads the holder and builds its request when called; an empty group
// id fails with clientNotReady and sends nothing.
//
// Threads: every operation may be called from any thread: the service keeps only what it was built
// with and never changes it. A stream delivers the reply, or the request's time-out, on the
// scheduler of the socket it was built on (by default a concurrent utility queue); a failure found
// before anything is sent (no socket, an empty id) reaches the subscriber on the subscribing
// thread.
class KorGroupService final : public GroupService {
public:
    enum class Path { groups, groupParticipationsWithId, groupParticipants };

    static std::shared_ptr<KorGroupService> create(SocketHolder socketClient, TokenHeader tokenHeader);

    const SocketHolder& socketClient() const { return socketClient_; }
    const TokenHeader& tokenHeader() const { return tokenHeader_; }

    // DELETE "/usersGroups/participations".
    platform::rx::Observable<platform::Unit> removeUserFromAllGroups() override;
    // POST "/usersGroup/<id>/participants".
    platform::rx::Observable<platform::Unit> addUserToGroup(const std::string& groupId) override;
    // GET "/usersGroup?participating=<flag>": the "groupList" member of the reply.
    platform::rx::Observable<std::vector<Group>> groups(bool userIsParticipanting) override;
    // GET "/usersGroup/<id>".
    platform::rx::Observable<Group> group(const std::string& groupId) override;

private:
    KorGroupService(SocketHolder socketClient, TokenHeader tokenHeader)
        : socketClient_(std::move(socketClient)), tokenHeader_(std::move(tokenHeader)) {}

    const SocketHolder socketClient_;
    const TokenHeader tokenHeader_;
};

std::string_view rawValue(KorGroupService::Path path);

}  // namespace KorKit
