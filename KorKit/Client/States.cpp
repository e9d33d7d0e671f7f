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

void States::setSocketEvents(const std::optional<platform::rx::Observable<PipeKit::SocketConnectionEvent>>& events) {
    if (!events) return;
    std::shared_ptr<platform::rx::DisposeBag> bag;
    {
        std::lock_guard lock(mutex_);
        bag = bag_;
    }
    auto subscription = events->filter([](const PipeKit::SocketConnectionEvent& event) {
                                   return !(event == PipeKit::SocketConnectionEvent::connected());
                               })
                            .subscribe([](const PipeKit::SocketConnectionEvent&) {
                                const auto relay = sharedInstance().state();
                                if (relay.value() == State::suspend) {
                                    KorLog::sharedInstance().info(
                                        [] { return "Ignore socket disconnect state to preserve suspend session state"; });
                                    return;
                                }
                                relay.accept(State::disconnected);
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
