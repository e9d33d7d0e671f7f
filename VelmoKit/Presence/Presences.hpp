#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KorKit/Presence/Event/PresenceEventHandler.hpp"
#include "KorKit/Presence/Model/Presence.hpp"
#include "KorKit/Presence/Service/PresenceService.hpp"
#include "KorKit/User/Capability.hpp"
#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/Contact/VelmoContact.hpp"
#include "VelmoKit/VelmoResourceError.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

class Presences;

// The application's receiver of the presences the server pushes. Held weakly.
class PresenceDelegate {
public:
    virtual ~PresenceDelegate() = default;
    virtual void presenceUpdated(const std::shared_ptr<Presences>& presences, const KorKit::Presence& presence) = 0;
};

// The public presence service of the signed-in user: reads a contact's or the user's own
// presence (from the process-wide ContactCache when it holds one), subscribes to contacts'
// presences, publishes the user's own, lists the server's presences and hears every pushed
// change through the delegate or `reactive().presenceUpdatedEvent()`. Every presence received is
// stored in the cache under its own address before it is handed on.
//
// Threads: every operation may be called from any thread. Results and completions arrive on the
// application-server client's reply scheduler; a cache hit answers on the calling thread before
// the call returns; pushed presences and delegate calls arrive on the thread of the server
// events. The delegate slot has a lock of its own, never held while calling out.
class Presences : public std::enable_shared_from_this<Presences> {
public:
    template <class T>
    using Task = std::function<void(VelmoTask<T, VelmoResourceError>)>;

    // The stream forms. Each holds what its operation needs, not the service.
    class Reactive {
    public:
        explicit Reactive(std::shared_ptr<Presences> presences) : presences_(std::move(presences)) {}

        // The cache is looked up when the stream is made; a hit sends nothing.
        platform::rx::Observable<KorKit::Presence> presence(const VelmoContactPtr& contact) const;
        platform::rx::Observable<KorKit::Presence> subscribe(const VelmoContactPtr& contact) const;
        platform::rx::Observable<std::vector<KorKit::Presence>> subscribe(const std::vector<VelmoContactPtr>& contacts) const;
        platform::rx::Observable<KorKit::Presence> updateMyPresence(const KorKit::Presence& presence) const;
        platform::rx::Observable<KorKit::Presence> ownPresence() const;
        platform::rx::Observable<std::vector<KorKit::Presence>> userPresences(bool avatar = true) const;
        // Hot: each pushed presence, stored in the cache first.
        platform::rx::Observable<KorKit::Presence> presenceUpdatedEvent() const;

    private:
        std::shared_ptr<Presences> presences_;
    };

    static std::shared_ptr<Presences> create(std::shared_ptr<KorKit::PresenceService> presenceService,
                                             std::shared_ptr<KorKit::PresenceEventHandler> presenceEventHandler,
                                             std::vector<KorKit::Capability> capabilities, std::string userID);

    std::shared_ptr<PresenceDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<PresenceDelegate>& delegate);
    // The user's own address: "kor-user:" and the user id.
    std::string korUser() const;

    void presence(const VelmoContactPtr& contact, Task<KorKit::Presence> task);
    void subscribe(const VelmoContactPtr& contact, Task<KorKit::Presence> task);
    void subscribe(const std::vector<VelmoContactPtr>& contacts, Task<std::vector<KorKit::Presence>> task);
    void updateMyPresence(const KorKit::Presence& presence, Task<KorKit::Presence> task);
    void ownPresence(Task<KorKit::Presence> task);
    void userPresences(Task<std::vector<KorKit::Presence>> task) { userPresences(true, std::move(task)); }
    void userPresences(bool avatar, Task<std::vector<KorKit::Presence>> task);

    Reactive reactive() { return Reactive(shared_from_this()); }

private:
    Presences(std::shared_ptr<KorKit::PresenceService> presenceService,
              std::shared_ptr<KorKit::PresenceEventHandler> presenceEventHandler,
              std::vector<KorKit::Capability> capabilities, std::string userID);

    void subscribeToPresenceEvents();

    const std::shared_ptr<KorKit::PresenceService> presenceService_;
    const std::shared_ptr<KorKit::PresenceEventHandler> presenceEventHandler_;
    const std::vector<KorKit::Capability> capabilities_;
    const std::string userID_;

    mutable std::mutex mutex_;  // guards the delegate
    std::weak_ptr<PresenceDelegate> delegate_;
    platform::rx::DisposeBag disposeBag_;
};

}  // namespace VelmoKit
