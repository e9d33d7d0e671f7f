#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NimboKit/Client/NimboClient.hpp"
#include "VelmoKit/Client/Model/VelmoClientError.hpp"
#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/Conference/ConferencePackage.hpp"
#include "VelmoKit/Conference/Model/VelmoConferenceEntry.hpp"
#include "VelmoKit/Conference/Model/VelmoConferenceError.hpp"
#include "VelmoKit/Stack/Nimbo/GatewayClientHolder.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Subjects.hpp"

namespace VelmoKit {

class Conferences;
class RxVelmoConference;
class UserResolver;
class VelmoConference;
class VelmoConferenceDelegate;

// The application's delegate for incoming conferences. Held weakly, looked up at every event.
class ConferencesDelegate {
public:
    virtual ~ConferencesDelegate() = default;
    // Another user invited this user into `conference` (whose own delegate is not set yet);
    // `caller` is the inviting user's user name.
    virtual void newConference(const std::shared_ptr<Conferences>& conferences, const std::shared_ptr<VelmoConference>& conference,
                               const std::string& caller) = 0;
};

// The application's delegate for conference-log entries the server announces. Held weakly.
class VelmoConferenceEntriesDelegate {
public:
    virtual ~VelmoConferenceEntriesDelegate() = default;
    virtual void newConferenceEntry(const std::shared_ptr<Conferences>& conferences,
                                    const std::shared_ptr<VelmoConferenceEntry>& entry) = 0;
};

// The conference service: creates conferences, reads and follows the user's conference log, and
// hands the application the conferences other users invite it into.
//
// Incoming conferences are heard once for the whole service, from its construction on: each
// invitation becomes one media-side conference, wrapped once for the conferences delegate and
// once for the subscribers of the stream face (who all receive the same object). One that
// answers an invitation request of this user is joined by the kit, but only started: when the
// application hears of it the join is under way (logging in to the media room, then
// publishing). Meanwhile the object's join() shares that join and completes with its outcome;
// once the media-room login has finished, join() answers hasAlreadyJoinedConference at once (the
// publishing may still be under way then). With neither a delegate nor a subscriber, the invitation is declined at once rather
// than left ringing on the caller's side. Conferences and log entries reach the application in
// the order the servers sent them, whatever order their user-name lookups finish in. The
// service follows the media client of each later registration of the same user.
//
// Threads: every operation is safe from any thread. Completions, delegate calls and stream
// elements run on the thread that delivered the step before them: the signalling client's reply
// or event thread, the application-server client's event thread, or its reply scheduler when a
// user name had to be looked up on the server. The delegates and bags are guarded by a lock of
// their own, never held while calling out.
class Conferences : public std::enable_shared_from_this<Conferences> {
public:
    using ClientPtr = std::shared_ptr<NimboKit::GatewayClient>;
    using Entries = std::vector<std::shared_ptr<VelmoConferenceEntry>>;
    using ConferenceCompletion = std::function<void(VelmoTask<std::shared_ptr<VelmoConference>, VelmoConferenceError>)>;
    using EntriesCompletion = std::function<void(VelmoTask<Entries, VelmoClientError>)>;
    using IncomingConference = std::pair<std::shared_ptr<RxVelmoConference>, std::string>;

    static constexpr std::int64_t defaultLimit = 10;

    // The stream forms. Holds its service; the event streams hold it weakly.
    class Reactive {
    public:
        explicit Reactive(std::shared_ptr<Conferences> conferences) : conferences_(std::move(conferences)) {}

        // A new room per subscription, as a conference not yet joined. Transport errors unadapted.
        platform::rx::Observable<std::shared_ptr<RxVelmoConference>> createConference(bool recording = false) const;
        // Up to `limit` log entries created since `since`, resolved, in the server's order.
        // Without a conference-log service it fails with actionNotAllowed("", "conference-log").
        platform::rx::Observable<Entries> conferencesEntries(std::optional<platform::Date> since = std::nullopt,
                                                             std::int64_t limit = defaultLimit) const;
        // Incoming conferences with the caller's user name, while subscribed. Completes once the
        // service is gone.
        platform::rx::Observable<IncomingConference> newConferenceEvent() const;
        // Log entries the server announces while subscribed, resolved, in the server's order.
        // Without a conference-log event handler it fails with actionNotAllowed("", "conference-log").
        platform::rx::Observable<std::shared_ptr<VelmoConferenceEntry>> newConferenceEntry() const;

    private:
        std::shared_ptr<Conferences> conferences_;
    };

    // Starts hearing incoming conferences. `later`: media clients of later registrations of the
    // same user.
    static std::shared_ptr<Conferences> create(std::shared_ptr<UserResolver> userResolver, ConferenceLog conferenceLog,
                                               ClientPtr nimboClient,
                                               platform::rx::Observable<ClientPtr> later = platform::rx::Observable<ClientPtr>::never());
    ~Conferences();
    Conferences(const Conferences&) = delete;
    Conferences& operator=(const Conferences&) = delete;

    std::shared_ptr<ConferencesDelegate> conferencesDelegate() const;
    void setConferencesDelegate(const std::shared_ptr<ConferencesDelegate>& delegate);
    std::shared_ptr<VelmoConferenceEntriesDelegate> conferenceLogDelegate() const;
    // Setting one while none is held starts following the log; clearing ends it.
    void setConferenceLogDelegate(const std::shared_ptr<VelmoConferenceEntriesDelegate>& delegate);

    // Creates a room and hands over the conference (not yet joined) with `delegate` set on it.
    // The completion is called once, unless this service goes first.
    void createConference(bool recording, const std::shared_ptr<VelmoConferenceDelegate>& delegate, ConferenceCompletion task);
    // The log as the stream form gives it; failures other than the kit's own reach the completion
    // as internalError.
    void conferencesEntries(std::optional<platform::Date> since, std::int64_t limit, EntriesCompletion task);
    void conferencesEntries(EntriesCompletion task) { conferencesEntries(std::nullopt, defaultLimit, std::move(task)); }

    Reactive reactive() { return Reactive(shared_from_this()); }

    // The media client of the moment.
    ClientPtr nimboClient() const { return clients_.current(); }
    const std::shared_ptr<UserResolver>& userResolver() const { return userResolver_; }
    const std::shared_ptr<KorKit::ConferenceLogService>& conferenceLogService() const { return conferenceLog_.service; }
    const std::shared_ptr<KorKit::ConferenceLogEventHandler>& conferenceLogEventHandler() const { return conferenceLog_.events; }

private:
    Conferences(std::shared_ptr<UserResolver> userResolver, ConferenceLog conferenceLog, ClientPtr nimboClient,
                platform::rx::Observable<ClientPtr> later);

    void subscribeToNewConferenceEvent();
    void subscribeToConferenceLogEvent();
    // One incoming conference with its caller's user name: handed to whoever listens, or declined.
    void arrived(const std::shared_ptr<NimboKit::Conference>& conference, const std::string& caller);
    void keep(platform::rx::Disposable subscription);

    GatewayClientHolder clients_;
    const std::shared_ptr<UserResolver> userResolver_;
    const ConferenceLog conferenceLog_;
    const platform::rx::PublishSubject<IncomingConference> incoming_;

    mutable std::mutex mutex_;  // guards the delegates and the log bag
    std::weak_ptr<ConferencesDelegate> conferencesDelegate_;
    std::weak_ptr<VelmoConferenceEntriesDelegate> conferenceLogDelegate_;
    platform::rx::DisposeBag conferenceLogBag_;
    platform::rx::DisposeBag bag_;
};

}  // namespace VelmoKit
