#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KorKit/Client/KorClient.hpp"
#include "KorKit/User/User.hpp"
#include "NimboKit/Client/NimboClient.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Stack/Stack.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Subjects.hpp"

// Fakes of the layers under the entry object: the application-server client, the media stack and
// the media client. Each answer is a subject the test drives, so nothing waits on a clock.
namespace kitfakes {

using platform::Unit;
using platform::rx::Observable;
using platform::rx::PublishSubject;

inline KorKit::User signedInUser(std::map<std::string, std::string> gateway = {{"username", "alice-gw"},
                                                                              {"authserver", "wss://gateway.test"},
                                                                              {"secret", "gateway-secret"}}) {
    KorKit::User user;
    user.token = "access-token-123";
    user.tokenType = "Bearer";
    user.session.token = "session-token-456";
    user.session.sessionID = "session-id-789";
    user.session.userDetail.username = "alice";
    KorKit::Credential credential;
    credential.korUser = "alice-id";
    credential.gatewayCredential = std::move(gateway);
    user.credential = credential;
    return user;
}

class FakeKorClient : public KorKit::KorClient {
public:
    static std::shared_ptr<FakeKorClient> make() { return std::shared_ptr<FakeKorClient>(new FakeKorClient()); }

    // Mirrors the real client: the session is kept before the user is delivered, once. Answered
    // by `signIn` (every sign-in) or by the sign-in's own subject (`signInOf(i)`).
    Observable<KorKit::User> connect(const Authentication&) override {
        ++connects;
        PublishSubject<KorKit::User> own;
        {
            std::lock_guard lock(answersMutex_);
            signIns_.push_back(own);
        }
        std::weak_ptr<FakeKorClient> weakSelf = std::static_pointer_cast<FakeKorClient>(shared_from_this());
        return Observable<KorKit::User>::merge({signIn.asObservable(), own.asObservable()})
            .take(1)
            .doOnNext([weakSelf](const KorKit::User& user) {
                if (auto self = weakSelf.lock()) self->setUserSession(user);
            });
    }
    PublishSubject<KorKit::User> signInOf(std::size_t i) const {
        std::lock_guard lock(answersMutex_);
        return signIns_.at(i);
    }
    void suspend() override {
        ++suspends;
        record("suspend");
    }
    // Mirrors the real client: a session that is no longer live when the resume would build its
    // socket is not resumed (`resumes` counts the resumes that took effect).
    void resume() override {
        if (duringResume) duringResume();
        if (session().live()) {
            ++resumes;
            record("resume");
        }
    }
    // The suspends and the resumes that took effect, in order.
    std::vector<std::string> lifecycle() const {
        std::lock_guard lock(answersMutex_);
        return lifecycle_;
    }

    // The server ends the current session (as its answer to a renewal or a resume's check would).
    void endSessionAsTheServer() {
        if (const auto user = userSession()) sessionGone(*user);
    }

    PublishSubject<KorKit::User> signIn;
    PublishSubject<Unit> logoutAnswer;
    // Runs inside resume(): what happens in the window of a resume under way.
    std::function<void()> duringResume;
    // Counted on whatever thread calls.
    std::atomic<int> connects{0};
    std::atomic<int> logouts{0};
    std::atomic<int> suspends{0};
    std::atomic<int> resumes{0};

protected:
    // The session deletion of each logout (the client's own logic around it runs as it is).
    Observable<Unit> sessionDeletion(const KorKit::User&) override {
        ++logouts;
        return logoutAnswer.asObservable();
    }

private:
    FakeKorClient() : KorClient("https://kor.test", false, {}) {}

    void record(const char* call) {
        std::lock_guard lock(answersMutex_);
        lifecycle_.emplace_back(call);
    }

    mutable std::mutex answersMutex_;
    std::vector<PublishSubject<KorKit::User>> signIns_;
    std::vector<std::string> lifecycle_;
};

class FakeStack : public VelmoKit::Stack {
public:
    std::shared_ptr<VelmoKit::Package> package(VelmoKit::PackageType) const override { return nullptr; }
    Observable<Unit> logout() override {
        ++logouts;
        record("logout");
        if (answersAtOnce) return Observable<Unit>::just(Unit{});
        return logoutAnswer.asObservable();
    }
    Observable<Unit> resume() override {
        ++resumes;
        record("resume");
        if (answersAtOnce) return Observable<Unit>::just(Unit{});
        return resumeAnswer.asObservable();
    }
    // Runs `window` once, inside the next call named `call` ("logout", "resume" or "register"),
    // after it was recorded: what happens while the stack is being told.
    void inside(const std::string& call, std::function<void()> window) {
        std::lock_guard lock(mutex_);
        windows_.emplace_back(call, std::move(window));
    }
    // The logouts, resumes and (with `registrations`) registrations asked for, in order.
    std::vector<std::string> calls(bool registrations = false) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> made;
        for (const auto& call : calls_)
            if (registrations || call != "register") made.push_back(call);
        return made;
    }
    // Answered by `registration` (every registration) or by its own subject (`registrationOf(i)`).
    Observable<Unit> registerFor(const KorKit::User& user) override {
        PublishSubject<Unit> own;
        {
            std::lock_guard lock(mutex_);
            registered.push_back(user.session.userDetail.username);
            registrations_.push_back(own);
        }
        record("register");
        if (answersAtOnce) return Observable<Unit>::just(Unit{});
        return Observable<Unit>::merge({registration.asObservable(), own.asObservable()}).take(1);
    }
    std::vector<std::string> registeredUsers() const {
        std::lock_guard lock(mutex_);
        return registered;
    }
    PublishSubject<Unit> registrationOf(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return registrations_.at(i);
    }

    PublishSubject<Unit> registration;
    PublishSubject<Unit> logoutAnswer;
    PublishSubject<Unit> resumeAnswer;
    // Every call succeeds at once, on the calling thread.
    std::atomic<bool> answersAtOnce{false};
    // How many times each call yields its thread before it returns.
    std::atomic<int> slowCalls{0};
    std::atomic<int> logouts{0};
    std::atomic<int> resumes{0};

private:
    void record(const char* call) {
        std::function<void()> window;
        {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(call);
            for (auto it = windows_.begin(); it != windows_.end(); ++it) {
                if (it->first != call) continue;
                window = std::move(it->second);
                windows_.erase(it);
                break;
            }
        }
        if (window) window();
        // A call that takes a while: other threads run in its window.
        for (int i = 0; i < slowCalls; ++i) std::this_thread::yield();
    }

    mutable std::mutex mutex_;
    std::vector<std::string> registered;
    std::vector<PublishSubject<Unit>> registrations_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, std::function<void()>>> windows_;
};

// The media client: every call is recorded; requests, room creations and answers wait for the
// test to settle them through the observers it recorded; the event streams are subjects.
class FakeGatewayClient : public NimboKit::GatewayClient {
public:
    struct InvitationRequestCall {
        std::string with;
        std::string to;
        NimboKit::MediaMap media;
        platform::rx::Observer<ZimKit::InvitationResponse> observer;
        bool disposed = false;
    };
    using ConferenceObserver = platform::rx::Observer<std::shared_ptr<NimboKit::Conference>>;

    // Requests still open hold their observers, whose subscriptions hold the shared record: let
    // them go with the fake.
    ~FakeGatewayClient() override {
        std::vector<InvitationRequestCall> open;
        {
            std::lock_guard lock(calls_->mutex);
            open.swap(calls_->requests);
        }
        std::vector<RoomRequest> rooms;
        {
            std::lock_guard lock(mutex_);
            rooms.swap(roomRequests);
        }
    }
    FakeGatewayClient() {
        events_.conference = conferences.asObservable().doOnSubscribe([count = conferenceSubscriptions_] { ++*count; });
        events_.invites.newInvitation = invitationRequests.asObservable();
        events_.invites.cancelInvitation = cancelledRequests.asObservable();
        events_.session = sessionEvents.asObservable();
    }

    const Events& events() const override { return events_; }
    Observable<Unit> connect(const std::string& as, const std::string& token) override {
        logins.emplace_back(as, token);
        return loginAnswer.asObservable();
    }
    Observable<Unit> logout() override {
        ++logouts;
        return logoutAnswer.asObservable();
    }
    Observable<Unit> resume() override { return Observable<Unit>::just(Unit{}); }
    Observable<std::shared_ptr<NimboKit::Conference>> createConference(bool recording) override {
        return Observable<std::shared_ptr<NimboKit::Conference>>::create([this, recording](const ConferenceObserver& observer) {
            std::lock_guard lock(mutex_);
            roomRequests.push_back({recording, observer});
            return platform::rx::Disposable();
        });
    }
    Observable<ZimKit::InvitationResponse> requestInvitation(const std::string& with, const std::string& to,
                                                             const NimboKit::MediaMap& media) override {
        // The disposal may come after this fake is gone (subscriptions are released later): it
        // marks the shared record only.
        return Observable<ZimKit::InvitationResponse>::create(
            [calls = calls_, with, to, media](const platform::rx::Observer<ZimKit::InvitationResponse>& observer) {
                std::lock_guard lock(calls->mutex);
                const auto index = calls->requests.size();
                calls->requests.push_back({with, to, media, observer});
                return platform::rx::Disposable::create([calls, index] {
                    std::lock_guard inner(calls->mutex);
                    if (index < calls->requests.size()) calls->requests[index].disposed = true;
                });
            });
    }
    void cancelInvitationRequest(const std::string& with) override {
        std::lock_guard lock(mutex_);
        cancelled.push_back(with);
    }
    void decline(const ZimKit::InvitationRequest& request) override {
        std::lock_guard lock(mutex_);
        declined.push_back(request.invitationID);
    }
    Observable<std::shared_ptr<NimboKit::Conference>> answer(const ZimKit::InvitationRequest& request) override {
        {
            std::lock_guard lock(mutex_);
            accepted.push_back(request.invitationID);
        }
        return createConference(false);
    }

    // How many times the incoming-conference stream was subscribed (each makes its own conferences).
    int conferenceSubscriptions() const { return conferenceSubscriptions_->load(); }

    std::vector<InvitationRequestCall> requests() const {
        std::lock_guard lock(calls_->mutex);
        return calls_->requests;
    }
    void answerRequest(std::size_t i, const std::string& toAddress) const {
        const auto observer = requests().at(i).observer;
        observer.onNext(ZimKit::InvitationResponse{"from-address", toAddress, toAddress});
        observer.onCompleted();
    }
    void failRequest(std::size_t i, const PipeKit::ApiClientError& error) const {
        requests().at(i).observer.onError(std::make_exception_ptr(error));
    }

    std::vector<std::pair<std::string, std::string>> logins;
    int logouts = 0;
    PublishSubject<Unit> loginAnswer;
    PublishSubject<Unit> logoutAnswer;

    PublishSubject<NimboKit::IncomingConference> conferences;
    PublishSubject<ZimKit::InvitationRequest> invitationRequests;
    PublishSubject<std::string> cancelledRequests;
    PublishSubject<ZimKit::ZimClient::SessionEvent> sessionEvents;

    // Guarded by the mutex; read them once the calls that fill them have returned.
    struct RoomRequest {
        bool recording;
        ConferenceObserver observer;
    };
    std::vector<RoomRequest> roomRequests;
    std::vector<std::string> cancelled;
    std::vector<std::string> declined;
    std::vector<std::string> accepted;

private:
    struct Calls {
        std::mutex mutex;
        std::vector<InvitationRequestCall> requests;
    };
    mutable std::mutex mutex_;
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    std::shared_ptr<std::atomic<int>> conferenceSubscriptions_ = std::make_shared<std::atomic<int>>(0);
    Events events_;
};

}  // namespace kitfakes
