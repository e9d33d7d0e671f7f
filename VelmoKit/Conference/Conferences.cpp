/*
 * Connects the media client's incoming conferences and the conference-log service to the
 * application's delegates and streams. create builds the service and then subscribes once to the
 * arrivals of the clients the holder follows. Each arrival has its caller's name looked up, then
 * arrived() either declines it or wraps it for the stream subscribers and the delegate. The log
 * delegate's subscription lives in its own bag, which is replaced when that delegate is set anew.
 * Every other subscription sits in bag_ for the service's lifetime. Callbacks hold the service
 * weakly, so it can go away while their streams still run.
 */
#include "VelmoKit/Conference/Conferences.hpp"

#include "NimboKit/Conference/ConferenceConfiguration.hpp"
#include "VelmoKit/Conference/Nimbo/NimboConference.hpp"
#include "VelmoKit/Conference/Nimbo/RxNimboConference.hpp"
#include "VelmoKit/Extensions/CompletionBridge.hpp"
#include "VelmoKit/Extensions/InOrder.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "VelmoKit/VelmoLog.hpp"

namespace VelmoKit {

using platform::rx::Observable;
using EntryPtr = std::shared_ptr<VelmoConferenceEntry>;

namespace {

// Code with which an invitation nobody listens to is declined.
constexpr int declineCode = 603;

// The default arguments are evaluated at the call site, so the file and line logged are the
// caller's, while `function` is given by hand.
platform::log::SourceLocation named(const char* function, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return {file, function, line};
}

template <class T>
Observable<T> noConferenceLog() {
    // The one failure both the entries query and the entry stream give when the session supplied
    // no log service or event handler.
    return Observable<T>::error(VelmoClientError::actionNotAllowed("", "conference-log"));
}

// Falls back to the raw reference whenever no name can be had: no resolver, a lookup that
// completes empty, or one that fails. take(1) keeps only the first name, so one string comes out
// once the lookup settles.
Observable<std::string> userName(const std::shared_ptr<UserResolver>& resolver, const std::string& reference) {
    if (!resolver) return Observable<std::string>::just(reference);
    return resolver->username(reference).take(1).ifEmpty(reference).catchErrorJustReturn(reference);
}

}  // namespace

std::shared_ptr<Conferences> Conferences::create(std::shared_ptr<UserResolver> userResolver, ConferenceLog conferenceLog,
                                                 ClientPtr nimboClient, Observable<ClientPtr> later) {
    // Built with new because the constructor is private. The subscription needs a live shared_ptr:
    // inside the constructor weak_from_this would still be empty, so it runs only after
    // construction.
    auto conferences = std::shared_ptr<Conferences>(
        new Conferences(std::move(userResolver), std::move(conferenceLog), std::move(nimboClient), std::move(later)));
    conferences->subscribeToNewConferenceEvent();
    return conferences;
}

Conferences::Conferences(std::shared_ptr<UserResolver> userResolver, ConferenceLog conferenceLog, ClientPtr nimboClient,
                         Observable<ClientPtr> later)
    : clients_(std::move(nimboClient), std::move(later)),
      userResolver_(std::move(userResolver)),
      conferenceLog_(std::move(conferenceLog)) {}

Conferences::~Conferences() {
    // Subscribers of the stream face hear that nothing more comes.
    incoming_.onCompleted();
}

void Conferences::keep(platform::rx::Disposable subscription) { subscription.disposed(bag_); }

// --- Incoming conferences

// Heard once for the whole service: the media client builds one conference per subscription of
// its stream, and the answer to an own request is joined by that same subscription, so every
// listener more would make the invitation into one more conference and one more join.
void Conferences::subscribeToNewConferenceEvent() {
    std::weak_ptr<Conferences> weakSelf = weak_from_this();
    auto arrivals = clients_.follow([](const NimboKit::GatewayClient& client) { return client.events().conference; });
    // The resolver is captured instead of this, so pending name lookups hold no reference to the
    // service.
    auto resolver = userResolver_;
    keep(inorder::flatMapInOrder(arrivals,
                                 [resolver](const NimboKit::IncomingConference& arrival) {
                                     return userName(resolver, arrival.caller).map([arrival](const std::string& caller) {
                                         return NimboKit::IncomingConference{arrival.conference, caller};
                                     });
                                 })
             .subscribe(
                 [weakSelf](const NimboKit::IncomingConference& arrival) {
                     // If the service was released while a lookup was pending, the arrival is
                     // dropped, neither handed on nor declined.
                     if (auto self = weakSelf.lock()) self->arrived(arrival.conference, arrival.caller);
                 },
                 [](platform::rx::Error error) {
                     // An error ends this subscription for good, and nothing subscribes again, so
                     // this service hears no later invitations.
                     VelmoLog::sharedInstance().error([&] { return platform::describe(error); }, named("subscribeToNewConferenceEvent()"));
                 }));
}

void Conferences::arrived(const std::shared_ptr<NimboKit::Conference>& conference, const std::string& caller) {
    if (!conference) return;
    const auto delegate = conferencesDelegate();
    // Sampled once: a subscriber that appears after this point misses this conference, and one
    // that leaves still gets it emitted.
    const bool subscribed = incoming_.hasObservers();
    if (!delegate && !subscribed) {
        // Nobody would ever answer: the caller is told now instead of ringing until it gives up.
        VelmoLog::sharedInstance().info([&] { return "Declining conference " + conference->room().roomID + ": nobody listens"; },
                                        named("subscribeToNewConferenceEvent()"));
        conference->declineInvitation(declineCode);
        return;
    }
    // The media client has already started joining an answer to an own request (only one it
    // verified counts: a "replyOf" from anyone else joins nothing); the objects' joins share that
    // one, and make each object follow the room's participants.
    const bool join = conference->isAnswerToInvitationRequest();
    if (subscribed) {
        auto object = RxNimboConference::create(conference, userResolver_);
        // Both outcomes are discarded; the subscription only makes the wrapper take part in the
        // join already running, and bag_ keeps it alive as long as the service.
        if (join) keep(object->join(std::nullopt, NimboKit::ConferenceConfiguration::create()).subscribe({}, [](platform::rx::Error) {}));
        // Emitted only after its join has started, so a subscriber that calls join() itself finds
        // the join under way.
        incoming_.onNext({object, caller});
    }
    if (delegate) {
        auto object = NimboConference::create(conference, userResolver_);
        // The empty completion discards the outcome; the delegate receives the object with its
        // join already started.
        if (join) object->join(std::nullopt, NimboKit::ConferenceConfiguration::create(), [](auto) {});
        // Read again: a delegate cleared meanwhile is not called.
        if (auto current = conferencesDelegate()) current->newConference(shared_from_this(), object, caller);
    }
}

std::shared_ptr<ConferencesDelegate> Conferences::conferencesDelegate() const {
    std::lock_guard lock(mutex_);
    // Null once the application has released its delegate, even if it never cleared it.
    return conferencesDelegate_.lock();
}

void Conferences::setConferencesDelegate(const std::shared_ptr<ConferencesDelegate>& delegate) {
    std::lock_guard lock(mutex_);
    conferencesDelegate_ = delegate;
}

// --- Conference log

std::shared_ptr<VelmoConferenceEntriesDelegate> Conferences::conferenceLogDelegate() const {
    std::lock_guard lock(mutex_);
    return conferenceLogDelegate_.lock();
}

void Conferences::setConferenceLogDelegate(const std::shared_ptr<VelmoConferenceEntriesDelegate>& delegate) {
    platform::rx::DisposeBag ended;
    bool subscribe = false;
    {
        std::lock_guard lock(mutex_);
        // A new delegate replacing a live one keeps the running subscription, which looks the
        // delegate up at every entry, so only the stored pointer changes. Example: set A
        // subscribes; set B while A lives subscribes nothing; clear ends it; set C subscribes
        // again.
        if (!delegate || !conferenceLogDelegate_.lock()) {
            // Also when the previous delegate went away without being cleared: its subscription
            // ends, so each entry reaches the new delegate once.
            ended = std::move(conferenceLogBag_);
            conferenceLogBag_ = platform::rx::DisposeBag();
            subscribe = delegate != nullptr;
        }
        conferenceLogDelegate_ = delegate;
    }
    // `ended` disposes the previous subscription here, outside the lock.
    if (subscribe) subscribeToConferenceLogEvent();
}

void Conferences::subscribeToConferenceLogEvent() {
    std::weak_ptr<Conferences> weakSelf = weak_from_this();
    // Without a log event handler this stream fails at once and the empty error handler drops the
    // failure, so the delegate simply hears nothing.
    auto subscription = reactive().newConferenceEntry().subscribe(
        [weakSelf](const EntryPtr& entry) {
            const auto self = weakSelf.lock();
            if (!self) return;
            if (auto delegate = self->conferenceLogDelegate()) delegate->newConferenceEntry(self, entry);
        },
        [](platform::rx::Error) {});
    std::lock_guard lock(mutex_);
    // Filed under the lock because setConferenceLogDelegate may be swapping this bag from another
    // thread.
    subscription.disposed(conferenceLogBag_);
}

void Conferences::createConference(bool recording, const std::shared_ptr<VelmoConferenceDelegate>& delegate,
                                   ConferenceCompletion task) {
    auto resolver = userResolver_;
    // take(1) ends the media stream after the first room, so the completion is called at most
    // once. Transport errors become VelmoConferenceError before they reach it. The subscription is
    // kept in bag_, so it is disposed together with the service.
    auto stream = nimboClient()
                      ->createConference(recording)
                      .take(1)
                      .map([resolver, delegate](const std::shared_ptr<NimboKit::Conference>& conference) {
                          auto object = NimboConference::create(conference, resolver);
                          object->setDelegate(delegate);
                          return std::shared_ptr<VelmoConference>(object);
                      })
                      .catchError([](const platform::rx::Error& error) {
                          return Observable<std::shared_ptr<VelmoConference>>::error(VelmoConferenceError::adapt(error, ""));
                      });
    keep(subscribe<VelmoConferenceError>(stream, std::move(task)));
}

void Conferences::conferencesEntries(std::optional<platform::Date> since, std::int64_t limit, EntriesCompletion task) {
    // The stream form already fails with the kit's own error when no log service exists; subscribe
    // maps any other failure for the completion.
    keep(subscribe<VelmoClientError>(reactive().conferencesEntries(since, limit), std::move(task)));
}

// --- Reactive face

Observable<std::shared_ptr<RxVelmoConference>> Conferences::Reactive::createConference(bool recording) const {
    auto resolver = conferences_->userResolver_;
    // Unlike the delegate form, there is no take(1) and no error adaptation: every room the media
    // stream emits becomes a new wrapper.
    return conferences_->nimboClient()->createConference(recording).map(
        [resolver](const std::shared_ptr<NimboKit::Conference>& conference) {
            return std::shared_ptr<RxVelmoConference>(RxNimboConference::create(conference, resolver));
        });
}

Observable<Conferences::Entries> Conferences::Reactive::conferencesEntries(std::optional<platform::Date> since,
                                                                          std::int64_t limit) const {
    // A reference into the service, which this Reactive keeps alive through conferences_.
    const auto& service = conferences_->conferenceLog_.service;
    if (!service) return noConferenceLog<Entries>();
    // Held weakly so queued batches do not keep the resolver alive; if it is gone when a batch
    // arrives, each entry is resolved with a null resolver.
    std::weak_ptr<UserResolver> weakResolver = conferences_->userResolver_;
    // Resolved side by side, listed in the server's order.
    return service->conferencesEntries(since, limit).flatMap([weakResolver](const std::vector<KorKit::ConferenceEntry>& records) {
        std::vector<Observable<EntryPtr>> resolutions;
        for (const auto& record : records) resolutions.push_back(VelmoConferenceEntry::create(record)->resolveAddresses(weakResolver.lock()));
        return inorder::allInOrder(std::move(resolutions));
    });
}

Observable<Conferences::IncomingConference> Conferences::Reactive::newConferenceEvent() const {
    // asObservable keeps subscribers from pushing into the subject; the destructor completes it.
    return conferences_->incoming_.asObservable();
}

Observable<EntryPtr> Conferences::Reactive::newConferenceEntry() const {
    const auto& events = conferences_->conferenceLog_.events;
    if (!events) return noConferenceLog<EntryPtr>();
    std::weak_ptr<Conferences> weakService = conferences_;
    // The service is held weakly here, so following the log does not keep it alive; the inner
    // resolution uses the locked service paired with each record.
    return inorder::flatMapInOrder(events->newConferenceEntry().withUnretained(weakService),
                                   [](const std::pair<std::shared_ptr<Conferences>, KorKit::ConferenceEntry>& pair) {
                                       return VelmoConferenceEntry::create(pair.second)->resolveAddresses(pair.first->userResolver_);
                                   });
}

}  // namespace VelmoKit
