/*
 * Keeps one conference's session with the media server: login state, its own publishers and
 * subscribers and the remote participants, all guarded by one mutex, and turns server and socket
 * events into participant, destroyed and connection-lost notifications. Publisher updates run one
 * at a time through a queue of start closures, and a tear-down can abort the running one;
 * subscriber updates are applied as differences against a snapshot. A tear-down comes from a
 * server "destroyed" event, an unexpected socket loss or disconnect, and each path sets
 * unreachable_, after which over() stops new feeds and updates. Rooms come from create, because
 * the event handlers need weak references to the room.
 */
#include "NimboKit/Conference/NimboRoom.hpp"

#include <algorithm>

#include "NimboKit/Client/NBLog.hpp"
#include "NimboKit/Conference/ConferenceError.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/core/Error.hpp"

namespace NimboKit {

using platform::Unit;
using platform::rx::Disposable;
using platform::rx::Observable;
using platform::rx::Observer;
using PipeKit::SocketConnectionEvent;

std::shared_ptr<NimboRoom> NimboRoom::create(std::shared_ptr<PipeKit::SocketClient> socketClient,
                                             std::vector<platform::webrtc::IceServer> iceServers, EventHandlers eventHandlers,
                                             Services services) {
    // Construct first, subscribe after: the handlers take weak_from_this, which stays empty until
    // a shared_ptr owns the room, so this work cannot move into the constructor.
    auto room = std::shared_ptr<NimboRoom>(
        new NimboRoom(std::move(socketClient), std::move(iceServers), std::move(eventHandlers), std::move(services)));
    room->manageNimboEvent();
    room->manageSocketConnectionEvent();
    return room;
}

// The publisher update scheduler is a serial background queue, so the replies of successive
// publisher updates are observed one at a time and in order.
NimboRoom::NimboRoom(std::shared_ptr<PipeKit::SocketClient> socketClient, std::vector<platform::webrtc::IceServer> iceServers,
                     EventHandlers eventHandlers, Services services)
    : socketClient_(std::move(socketClient)),
      iceServers_(std::move(iceServers)),
      eventHandlers_(std::move(eventHandlers)),
      services_(std::move(services)),
      publisherUpdateScheduler_(
          platform::rx::SerialDispatchQueueScheduler::create("Publisher update queue", platform::dispatch::QoS::background)) {}

bool NimboRoom::loggedIn() const {
    std::lock_guard lock(mutex_);
    return loggedIn_;
}

// A copy taken under the lock, so callers iterate it without holding mutex_ while the room changes
// its own list.
FeedService::Publishers NimboRoom::publishers() const {
    std::lock_guard lock(mutex_);
    return publishers_;
}

FeedService::Subscribers NimboRoom::subscribers() const {
    std::lock_guard lock(mutex_);
    return subscribers_;
}

// --- Server and connection events

void NimboRoom::manageNimboEvent() {
    std::weak_ptr<NimboRoom> weakSelf = weak_from_this();
    // The handler locks the weak reference on each event, so the subscription kept in the room's
    // own bag never keeps the room alive, and events arriving after the room is gone are dropped.
    subscriptionBag_.insert(eventHandlers_.nimbo->eventPublisher().subscribe([weakSelf](const NimboEvent& event) {
        switch (event.kind()) {
            case NimboEvent::Case::feed:
                if (auto self = weakSelf.lock()) self->manageFeedEvent(event.action(), event.feedID(), event.medium());
                break;
            case NimboEvent::Case::destroyed: {
                NBLog::sharedInstance().debug([] { return "Nimbo room destroyed event"; });
                auto self = weakSelf.lock();
                if (!self) break;
                FeedService::Publishers publishers;
                FeedService::Subscribers subscribers;
                {
                    std::lock_guard lock(self->mutex_);
                    // The server forgot the session: it counts as logged out, and nothing may
                    // be sent any more (a request would open the stopped socket again).
                    self->loggedIn_ = false;
                    self->unreachable_ = true;
                    // Swapping empties the room's lists under the lock, so the loops below work on
                    // the only remaining copy and a later disconnect finds nothing left to close.
                    publishers.swap(self->publishers_);
                    subscribers.swap(self->subscribers_);
                }
                self->clean();
                for (const auto& publisher : publishers) publisher->unpublish();
                for (const auto& subscriber : subscribers) subscriber->unsubscribe();
                // A publisher update still running ends with notJoinedConference before destroyed_
                // is announced.
                self->abortUpdate();
                self->destroyed_.onNext(Unit{});
                break;
            }
            case NimboEvent::Case::webrtc:
            case NimboEvent::Case::unknown: break;
        }
    }));
}

void NimboRoom::manageSocketConnectionEvent() {
    std::weak_ptr<NimboRoom> weakSelf = weak_from_this();
    // Shared by the disconnected and error cases; capture stops on every loss, expected or not,
    // before it is decided whether to report the loss.
    auto lost = [weakSelf](const SocketConnectionEvent& event) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->stopCapture();
        bool report = false;
        {
            std::lock_guard lock(self->mutex_);
            // Our own tear-down closes the socket too; only an unexpected loss is news.
            report = !self->tearingDown_ && !self->unreachable_;
            // Setting unreachable_ here reports a loss only once: a disconnected that follows an
            // error, or an error that follows a disconnect, finds the flag already set.
            if (report) {
                self->unreachable_ = true;
                self->loggedIn_ = false;
            }
        }
        if (!report) return;
        // Aborted outside the lock, because ending the run releases the queue, which locks mutex_
        // again.
        self->abortUpdate();
        self->connectionLost_.onNext(event);
    };
    subscriptionBag_.insert(socketClient_->socketConnectionEventChannel().subscribe(
        [lost](const SocketConnectionEvent& event) {
            switch (event.kind()) {
                case SocketConnectionEvent::Case::connected:
                    NBLog::sharedInstance().debug([] { return "Connect event from Nimbo: connected"; });
                    break;
                case SocketConnectionEvent::Case::disconnected:
                    lost(event);
                    NBLog::sharedInstance().debug([] { return "Disconnect event from Nimbo: disconnected"; });
                    break;
                case SocketConnectionEvent::Case::error:
                    lost(event);
                    NBLog::sharedInstance().error([&] { return platform::describe(event.errorValue()); });
                    break;
            }
        },
        [](platform::rx::Error error) { NBLog::sharedInstance().error([&] { return platform::describe(error); }); }));
}

// Reads the flags without locking; every caller holds mutex_ when it calls this.
bool NimboRoom::over() const { return tearingDown_ || unreachable_; }

void NimboRoom::manageFeedEvent(NimboEvent::Action action, const std::string& feed, const std::string& medium) {
    NBLog::sharedInstance().debug([&] {
        return std::string("new action ") + toString(action) + " from feed: " + feed + " for medium: " + medium;
    });
    {
        // A feed subscribed now would keep a live connection after the logout.
        std::lock_guard lock(mutex_);
        if (over()) return;
    }
    // Participants are updated before any subscribing, so listeners hear of the feed even when the
    // subscriber update later fails.
    updateParticipants(action, feed, medium);

    std::weak_ptr<NimboRoom> weakSelf = weak_from_this();
    // sync blocks the event thread until the block has run, which is why the block can capture
    // locals by reference; the second over() check catches a tear-down that began while waiting
    // for the queue.
    platform::dispatch::globalQueue(platform::dispatch::QoS::background)->sync([&] {
        // The snapshot the feed service starts from; applySubscribers later uses it to tell what
        // this update removed and added.
        const auto before = subscribers();
        {
            std::lock_guard lock(mutex_);
            if (over()) return;
        }
        subscriptionBag_.insert(services_.feed
                                    ->updatedSubscribers(before, action, iceServers_, feed, medium, services_.media,
                                                         eventHandlers_.mediaStream)
                                    .debug("Update subscribers")
                                    .subscribe(
                                        [weakSelf, before](const FeedService::Subscribers& after) {
                                            if (auto self = weakSelf.lock()) self->applySubscribers(before, after);
                                        },
                                        [](platform::rx::Error error) {
                                            NBLog::sharedInstance().error(
                                                [&] { return "Error on update subscribers: " + platform::describe(error); });
                                        }));
    });
}

void NimboRoom::applySubscribers(const FeedService::Subscribers& before, const FeedService::Subscribers& after) {
    // Applied as a change, not as a whole list: a slow "gone" must not undo a feed added meanwhile.
    auto in = [](const FeedService::Subscribers& list, const std::shared_ptr<Subscriber>& s) {
        return std::find(list.begin(), list.end(), s) != list.end();
    };
    FeedService::Subscribers late;
    {
        std::lock_guard lock(mutex_);
        // During a tear-down only subscribers this update created are collected; those in before
        // belong to the lists the tear-down closes.
        if (over()) {
            // Made while the tear-down began: it would outlive it. Taken down locally; the logout
            // ends it on the server.
            for (const auto& s : after)
                if (!in(before, s) && !in(subscribers_, s)) late.push_back(s);
        } else {
            // Example: before [A, B], after [A, C], and D added meanwhile by another feed event,
            // so subscribers_ is [A, B, D]: B is erased and C appended, giving [A, D, C].
            std::erase_if(subscribers_, [&](const auto& s) { return in(before, s) && !in(after, s); });
            for (const auto& s : after)
                if (!in(before, s) && !in(subscribers_, s)) subscribers_.push_back(s);
        }
    }
    // Unsubscribed after the lock is released, so unsubscribe never runs while mutex_ is held.
    for (const auto& s : late) s->unsubscribe();
}

void NimboRoom::updateParticipants(NimboEvent::Action action, const std::string& feed, const std::string& medium) {
    std::vector<Participants> writes;
    bool announce = false;
    {
        std::lock_guard lock(mutex_);
        // Changes are made on a copy, so the relay receives only finished maps, and they are
        // published after the lock is released.
        auto map = remoteParticipants_.value();
        auto it = map.find(feed);
        if (action == NimboEvent::Action::new_) {
            // A feed is announced only on its first medium; another medium for a known feed just
            // appends, e.g. {f: [sipcall]} plus sfuvideo gives {f: [sipcall, sfuvideo]} and no
            // event.
            announce = it == map.end();
            map[feed].push_back(medium);
            writes.push_back(map);
        } else if (it != map.end()) {
            auto& media = it->second;
            const auto found = std::find(media.begin(), media.end(), medium);
            if (found != media.end()) {
                media.erase(found);
                writes.push_back(map);
                // When the last medium goes, two maps are published, the feed with an empty list
                // and then the map without the feed, and the departure is announced; e.g. {f:
                // [sfuvideo]} gives {f: []} and then {}.
                if (media.empty()) {
                    map.erase(it);
                    writes.push_back(map);
                    announce = true;
                }
            }
        }
    }
    // Published in the order they were made, with mutex_ not held, so listeners may call back into
    // the room.
    for (const auto& map : writes) remoteParticipants_.accept(map);
    if (announce) participantEvent_.onNext(ParticipantEvent{feed, action});
}

// --- Operations

Observable<bool> NimboRoom::connect(const std::string& user, const std::string& to, const std::string& token) {
    {
        std::lock_guard lock(mutex_);
        // Checked when connect is called, not when the login is subscribed; a room ended by any
        // path refuses new logins with clientNotReady.
        if (unreachable_) return Observable<bool>::error(PipeKit::ApiClientError::clientNotReady());
    }
    std::weak_ptr<NimboRoom> weakSelf = weak_from_this();
    // loggedIn_ follows the login result, so a false reply leaves the room logged out and a later
    // disconnect sends no logout.
    return services_.login->login(user, to, token).doOnNext([weakSelf](bool result) {
        if (auto self = weakSelf.lock()) {
            std::lock_guard lock(self->mutex_);
            self->loggedIn_ = result;
        }
    });
}

namespace {

// One update's progress through the room's queue.
struct UpdateRun {
    // started marks that the queue reached the run, cancelled that its subscriber left or a
    // tear-down aborted it, finished that the queue was released; inner holds the feed
    // subscription so both the abort handler and disposal can cut it.
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    platform::rx::SerialDisposable inner;
};

// The error an update ends with when its room is gone or being torn down.
platform::rx::Error roomGoneError() { return std::make_exception_ptr(ConferenceError::notJoinedConference()); }

}  // namespace

// Only the caller that finds the queue idle starts it; later callers only append, and each run's
// finish starts the next.
void NimboRoom::enqueueUpdate(std::function<void()> start) {
    bool startNow = false;
    {
        std::lock_guard lock(mutex_);
        pendingUpdates_.push_back(std::move(start));
        startNow = !updating_;
        if (startNow) updating_ = true;
    }
    if (startNow) updateFinished();
}

// Clears the ended run's abort handler before the next run starts, so a tear-down never aborts a
// run that has already ended; the next start closure runs on this thread, outside the lock.
void NimboRoom::updateFinished() {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        abortUpdate_ = nullptr;
        if (pendingUpdates_.empty()) {
            updating_ = false;
            return;
        }
        next = std::move(pendingUpdates_.front());
        pendingUpdates_.pop_front();
    }
    next();
}

void NimboRoom::abortUpdate() {
    std::function<void()> abort;
    {
        std::lock_guard lock(mutex_);
        // Taken and cleared under the lock so a handler fires at most once, then run outside it,
        // because ending the run locks mutex_ again in updateFinished.
        abort = std::exchange(abortUpdate_, nullptr);
    }
    if (abort) abort();
}

Observable<Unit> NimboRoom::update(const std::vector<FeedConstraint>& constraints,
                                   std::shared_ptr<ConferenceConfiguration> configuration) {
    std::weak_ptr<NimboRoom> weakSelf = weak_from_this();
    // Cold: nothing is queued until subscription, and each subscription queues its own run.
    return Observable<Unit>::create([weakSelf, constraints, configuration](const Observer<Unit>& observer) -> Disposable {
        auto self = weakSelf.lock();
        if (!self) {
            // A room that is already gone completes the subscriber with no element and no error.
            observer.onCompleted();
            return Disposable();
        }
        auto run = std::make_shared<UpdateRun>();
        // Frees the queue for the next update, once per run; false when it was done already.
        auto finish = [weakSelf, run] {
            // The exchange lets only the first of end, the queued closure's early exit or disposal
            // release the queue; every later call sees true and returns false.
            if (run->finished.exchange(true)) return false;
            if (auto room = weakSelf.lock()) room->updateFinished();
            return true;
        };
        // The run's one terminal event.
        auto end = [observer, finish](platform::rx::Error error) {
            // Only the call that actually released the queue emits, so an abort racing a normal
            // completion yields a single terminal event.
            if (!finish()) return;
            if (error) observer.onError(std::move(error));
            else observer.onCompleted();
        };
        self->enqueueUpdate([weakSelf, constraints, configuration, observer, run, finish, end] {
            run->started = true;
            auto room = weakSelf.lock();
            // A run disposed while it waited, or whose room is gone by its turn, only releases the
            // queue; its observer gets no further event.
            if (!room || run->cancelled) {
                finish();
                return;
            }
            FeedService::Publishers current;
            bool over = false;
            {
                std::lock_guard lock(room->mutex_);
                // The list this run starts from; each reply is compared with it to find the
                // publishers this run created.
                current = room->publishers_;
                over = room->over();
                // A tear-down ends this run before its publishers are made (the "close" replies
                // of the ones it drops are waited for first).
                if (!over) {
                    // Installed only while this run holds the queue; updateFinished clears it when
                    // the run ends.
                    room->abortUpdate_ = [run, end] {
                        run->cancelled = true;
                        run->inner.dispose();
                        end(roomGoneError());
                    };
                }
            }
            if (over) {
                end(roomGoneError());
                return;
            }
            // Stored in inner, so the abort handler and disposal can both cut the feed
            // subscription.
            run->inner.set(room->services_.feed
                               ->updatedPublishers(current, constraints, configuration, room->iceServers_, room->services_.media,
                                                   room->eventHandlers_.mediaStream)
                               .observeOn(room->publisherUpdateScheduler_)
                               .debug("Update constraints")
                               .subscribe(
                                   [weakSelf, observer, current, end](const FeedService::Publishers& publishers) {
                                       auto r = weakSelf.lock();
                                       bool over = !r;
                                       if (r) {
                                           std::lock_guard lock(r->mutex_);
                                           over = r->over();
                                           // A reply replaces publishers_ as a whole; runs are
                                           // serialised, so each starts from the list the previous
                                           // run left.
                                           if (!over) r->publishers_ = publishers;
                                       }
                                       // Example: current [P] and reply [P, Q] during a tear-down:
                                       // only Q is unpublished, and P is left to the tear-down's
                                       // own list.
                                       if (over) {
                                           // Made as the tear-down began: they go down with it, unannounced to the server.
                                           for (const auto& publisher : publishers)
                                               if (std::find(current.begin(), current.end(), publisher) == current.end())
                                                   publisher->unpublish();
                                           end(roomGoneError());
                                           return;
                                       }
                                       // Each reply emits Unit; the run ends only when the feed
                                       // stream completes or fails, or when it is aborted.
                                       observer.onNext(Unit{});
                                   },
                                   [end](platform::rx::Error error) { end(std::move(error)); },
                                   [end] { end(nullptr); }));
        });
        // Disposal marks the run cancelled and cuts inner, but releases the queue only once the
        // run has started; a run still queued sees cancelled and releases the queue on its turn.
        // Both flags are atomic, so at least one side sees the other, and finish's exchange keeps
        // it to one release.
        return Disposable::create([run, finish] {
            run->cancelled = true;
            run->inner.dispose();
            if (run->started) finish();
        });
    });
}

Observable<Unit> NimboRoom::disconnect() {
    FeedService::Publishers publishers;
    FeedService::Subscribers subscribers;
    bool logOut = false;
    bool localOnly = false;
    {
        std::lock_guard lock(mutex_);
        // A logout is sent only once: a second disconnect during the tear-down falls through to an
        // immediate Unit.
        logOut = loggedIn_ && !tearingDown_;
        // A room the server or the socket already ended has its lists cleared and its feeds
        // closed, with no logout.
        localOnly = !loggedIn_ && unreachable_;
        if (logOut || localOnly) {
            publishers = publishers_;
            subscribers = subscribers_;
        }
        if (logOut) tearingDown_ = true;
        if (localOnly) {
            publishers_.clear();
            subscribers_.clear();
        }
    }
    // Any running publisher update ends with notJoinedConference before the closes are started.
    if (logOut || localOnly) abortUpdate();
    std::vector<Observable<bool>> teardowns;
    for (const auto& publisher : publishers) teardowns.push_back(publisher->unpublish());
    for (const auto& subscriber : subscribers) teardowns.push_back(subscriber->unsubscribe());
    // Without a logout the result is an immediate Unit and the collected close streams are not
    // subscribed here; a room never logged in and still reachable closes nothing.
    if (!logOut) return Observable<Unit>::just(Unit{});

    std::weak_ptr<NimboRoom> weakSelf = weak_from_this();
    // merge and toArray wait until every close has finished, and a failing close fails the whole
    // result before the logout is sent; a logout that fails or completes empty counts as true.
    const auto login = services_.login;
    // One logout, once every "close" has settled.
    return Observable<bool>::merge(std::move(teardowns))
        .toArray()
        .withUnretained(weakSelf)
        .flatMap([login](const auto&) { return login->logout().catchErrorJustReturn(true).ifEmpty(true); })
        .withUnretained(weakSelf)
        .map([](const std::pair<std::shared_ptr<NimboRoom>, bool>& result) {
            const auto& room = result.first;
            {
                std::lock_guard lock(room->mutex_);
                // result.second is the logout reply: true leaves the room logged out; clean then
                // stops the socket and ends the stream event channel.
                room->loggedIn_ = !result.second;
                room->unreachable_ = true;
            }
            room->clean();
            return Unit{};
        })
        .observeOn(platform::rx::SerialDispatchQueueScheduler::create("Nimbo Disconnect"));
}

// publishers() takes a snapshot under the lock, so capturers are stopped without holding mutex_.
void NimboRoom::stopCapture() {
    for (const auto& publisher : publishers())
        if (auto capturer = publisher->capturer()) capturer->stopCapture();
}

void NimboRoom::clean() {
    {
        // The socket stops here: a later request would open it again, and its own closing is no loss.
        std::lock_guard lock(mutex_);
        // Set before socketClient_->stop(), so a disconnected event caused by the stop finds
        // unreachable_ set and the lost handler does not report it.
        unreachable_ = true;
    }
    stopCapture();
    socketClient_->stop();
    eventHandlers_.nimbo->stopListeningForEvents();
    // Completing the subject ends the stream event channel for its observers; events pushed after
    // this are not delivered.
    eventHandlers_.mediaStream->streamPublisher().onCompleted();
}

}  // namespace NimboKit
