/*
 * Keeps the shared state relay, the set of connections currently out and the one waiting suspend
 * or resume request. The outage calls (linkLost, linkRestored, resumeAnswered) decide what to
 * assign while holding the mutex, then release it and assign, so subscribers that react on the
 * assigning thread can call back in. The waiting request lives on its own serial queue and is read
 * before the mutex is taken, never while it is held.
 */
#include "KorKit/Client/States.hpp"

#include "KorKit/Client/KorLog.hpp"

namespace KorKit {

using platform::rx::BehaviorRelay;

States& States::sharedInstance() {
    // Never destroyed: socket threads may still report while the process exits.
    static auto* instance = new States();
    return *instance;
}

States::States()
    : state_(State::new_),
      bag_(std::make_shared<platform::rx::DisposeBag>()),
      stateQueue_(platform::dispatch::serialQueue("Kor state", platform::dispatch::QoS::unspecified)) {}

BehaviorRelay<States::State> States::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void States::setState(State state) const {
    // The relay is copied out under the lock and accepted outside it. std::mutex is not recursive,
    // so a subscriber that read the state from inside accept would otherwise deadlock.
    BehaviorRelay<State> relay = [&] {
        std::lock_guard lock(mutex_);
        // With the flag cleared, a later linkRestored cannot turn this state into resume, even
        // when the state is disconnected.
        disconnectedByOutage_ = false;
        return state_;
    }();
    relay.accept(state);
}

void States::linkLost(Link link, bool disconnect) const {
    BehaviorRelay<State> relay = [&] {
        std::lock_guard lock(mutex_);
        // The outage is recorded even without disconnect, so it still holds back linkRestored and
        // resumeAnswered until this link is back.
        outages_.insert(link);
        if (disconnect) disconnectedByOutage_ = true;
        return state_;
    }();
    if (disconnect) relay.accept(State::disconnected);
}

bool States::linkRestored(Link link) const {
    std::optional<BehaviorRelay<State>> relay;
    {
        std::lock_guard lock(mutex_);
        outages_.erase(link);
        // Another connection still out keeps the disconnection; one that outages did not make
        // (a refused session, a control exchange that gave up) is not theirs to end.
        if (!outages_.empty() || !disconnectedByOutage_ || state_.value() != State::disconnected) return false;
        // Example: both links are out after a disconnection by outage. Restoring signalling leaves
        // {applicationServer} and returns false. Restoring the application server then empties the
        // set, clears the flag and assigns resume.
        disconnectedByOutage_ = false;
        relay = state_;
    }
    relay->accept(State::resume);
    return true;
}

void States::forgetLinkOutage(Link link) const {
    std::lock_guard lock(mutex_);
    outages_.erase(link);
}

void States::resumeAnswered() const {
    bool suspendWaits = false;
    // The waiting request is read on its queue before the mutex is taken, so the two guards are
    // never held together.
    stateQueue_->sync([this, &suspendWaits] { suspendWaits = pendingState_ == State::suspend; });
    std::optional<BehaviorRelay<State>> stillOut;
    {
        std::lock_guard lock(mutex_);
        outages_.erase(Link::applicationServer);
        // Connected would say the user can be reached through a side that is still out.
        if (!suspendWaits && !outages_.empty()) {
            // Marking the state as outage-made lets linkRestored on the remaining link later end
            // this disconnection with resume.
            disconnectedByOutage_ = true;
            stillOut = state_;
        }
    }
    if (stillOut) {
        stillOut->accept(State::disconnected);
        return;
    }
    setState(State::resume);
}

bool States::disconnectedOnlyBy(Link link) const {
    std::lock_guard lock(mutex_);
    // True only when the outages are exactly {link}; with both links out, or none, it is false.
    return disconnectedByOutage_ && state_.value() == State::disconnected && outages_ == std::set<Link>{link};
}

void States::setSocketEvents(const std::optional<platform::rx::Observable<PipeKit::SocketConnectionEvent>>& events) {
    if (!events) return;
    std::shared_ptr<platform::rx::DisposeBag> bag;
    {
        std::lock_guard lock(mutex_);
        bag = bag_;
    }
    // Connected events are dropped. Any other event (a drop or an error) marks the application
    // server lost and sets disconnected, unless the state is suspend.
    auto subscription = events->filter([](const PipeKit::SocketConnectionEvent& event) {
                                   return !(event == PipeKit::SocketConnectionEvent::connected());
                               })
                            .subscribe([](const PipeKit::SocketConnectionEvent&) {
                                auto& states = sharedInstance();
                                if (states.currentState() == State::suspend) {
                                    KorLog::sharedInstance().info(
                                        [] { return "Ignore socket disconnect state to preserve suspend session state"; });
                                    return;
                                }
                                states.linkLost(Link::applicationServer, true);
                            });
    bag->insert(subscription);
}

void States::addPendingState(State state) {
    stateQueue_->sync([this, state] {
        if (state == State::suspend || state == State::resume) pendingState_ = state;
    });
}

std::optional<States::State> States::nextPendingStateFrom(State state) {
    std::optional<State> taken;
    stateQueue_->sync([this, state, &taken] {
        if (!pendingState_) return;
        if (state != State::suspend && state != State::resume) return;
        taken = pendingState_;
        pendingState_.reset();
    });
    return taken;
}

void States::clearPendingState() {
    stateQueue_->sync([this] { pendingState_.reset(); });
}

void States::resetForTesting() {
    std::shared_ptr<platform::rx::DisposeBag> oldBag;
    {
        std::lock_guard lock(mutex_);
        state_ = BehaviorRelay<State>(State::new_);
        oldBag = std::exchange(bag_, std::make_shared<platform::rx::DisposeBag>());
        outages_.clear();
        disconnectedByOutage_ = false;
    }
    clearPendingState();
    oldBag.reset();  // disposes the old subscriptions, outside the lock
}

const char* toString(States::State state) {
    switch (state) {
        case States::State::new_: return "new";
        case States::State::connected: return "connected";
        case States::State::disconnected: return "disconnected";
        case States::State::resume: return "resume";
        case States::State::resuming: return "resuming";
        case States::State::suspend: return "suspend";
        case States::State::suspending: return "suspending";
    }
    return "unknown";
}

}  // namespace KorKit
