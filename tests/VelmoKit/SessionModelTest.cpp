#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KitFakes.hpp"
#include "KorKit/Client/KorClient.hpp"
#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Client/States.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Client/Auth.hpp"
#include "VelmoKit/Client/SessionSides.hpp"
#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/device/BackgroundTasks.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "tests/KorKit/FakeSocketClient.hpp"
#include "tests/KorKit/KorTestSupport.hpp"

// A model test: random sequences of sign-ins, logouts, suspends, resumes and server ends of the
// session, against the real application-server client over fake sockets and a fake media stack,
// with every answer delivered late, refused, timed out, lost or inside a later call. However the
// calls and answers interleave, once everything held has been delivered the server, the client and
// the media side must agree with what the application was last told.
namespace session_model_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Phase = KorKit::SessionLife::Phase;
using PipeKit::ApiClientError;
using platform::Unit;
using Task = VelmoKit::VelmoTask<Unit, VelmoKit::VelmoClientError>;

constexpr const char* kUrl = "https://kor.example.org/app";

const char* phaseName(Phase phase) {
    switch (phase) {
        case Phase::signedOut: return "signedOut";
        case Phase::signedIn: return "signedIn";
        case Phase::loggingOut: return "loggingOut";
        case Phase::ended: return "ended";
    }
    return "?";
}

// How the fake server answers one exchange. A deletion whose answer never arrives (timed out,
// lost) may still have been carried out: `processed` says which, decided when the server takes it.
enum class Answer { succeed, serverError, sessionGone, timeout };
struct Outcome {
    Answer answer = Answer::succeed;
    bool processed = false;
};

const char* answerName(Answer answer) {
    switch (answer) {
        case Answer::succeed: return "succeed";
        case Answer::serverError: return "500";
        case Answer::sessionGone: return "401";
        case Answer::timeout: return "time-out";
    }
    return "?";
}

// Something the client waits for: a socket's first connection, a control answer, a request's
// answer, or a media stack answer.
struct Item {
    enum class Kind { handshake, control, request, registration, mediaLogout, mediaResume };
    Kind kind;
    std::size_t socket = 0;
    std::size_t index = 0;

    std::string key() const {
        switch (kind) {
            case Kind::handshake: return "handshake of socket " + std::to_string(socket);
            case Kind::control: return "control " + std::to_string(index) + " of socket " + std::to_string(socket);
            case Kind::request: return "request " + std::to_string(index) + " of socket " + std::to_string(socket);
            case Kind::registration: return "media registration " + std::to_string(index);
            case Kind::mediaLogout: return "media logout";
            case Kind::mediaResume: return "media resume";
        }
        return "?";
    }
};

// The seeds: VELMO_SESSION_MODEL_SEED picks the first (alone, unless VELMO_SESSION_MODEL_RUNS says
// how many from there).
struct Seeds {
    std::uint64_t first = 1;
    int runs = 300;
};
Seeds seedsFromEnvironment() {
    Seeds seeds;
    if (const char* seed = std::getenv("VELMO_SESSION_MODEL_SEED")) {
        seeds.first = std::stoull(seed);
        seeds.runs = 1;
    }
    if (const char* runs = std::getenv("VELMO_SESSION_MODEL_RUNS")) seeds.runs = std::stoi(runs);
    return seeds;
}

class ModelRun {
public:
    explicit ModelRun(std::uint64_t seed) : random_(seed) {
        KorKit::States::sharedInstance().resetForTesting();
        VelmoKit::ContactCache::sharedInstance().resetForTesting();
        // Answers deferred "into the next call" run here, just before the next socket is made: inside
        // a connect or a resume.
        auto maker = [this, inner = transport_.maker()](const std::string& url, const KorKit::KorSocketOptions& options,
                                                         std::shared_ptr<PipeKit::SocketEventHandler> handler,
                                                         KorKit::SocketBuilder::ConnectionAction action) {
            for (const auto& hook : std::exchange(beforeNextSocket_, {})) hook();
            return inner(url, options, std::move(handler), std::move(action));
        };
        kor_ = KorKit::KorClient::create(kUrl, false, {maker, clock_, tasks_, clock_});
        // Hundreds of runs of refused and lost answers: the steps say what happened, the log would
        // only bury them.
        KorKit::KorLog::sharedInstance().setLevel(platform::log::Level::none);
        VelmoKit::VelmoLog::change(VelmoKit::Level::none);
        stack_->answersAtOnce = chance(25);
        if (stack_->answersAtOnce) log("the media stack answers at once");
        sides_ = VelmoKit::SessionSides::create(kor_, stack_);
        auth_ = VelmoKit::Auth::create(kor_, sides_, {});
        kor_->sessionChanges().subscribe([this](Unit) { sessionChanged(); }).disposed(bag_);
    }

    ~ModelRun() {
        bag_ = platform::rx::DisposeBag();
        beforeNextSocket_.clear();
        auth_.reset();
        sides_.reset();
        kor_.reset();
        for (const auto& built : transport_.built) built.socket->release();
        KorKit::States::sharedInstance().resetForTesting();
        VelmoKit::ContactCache::sharedInstance().resetForTesting();
        KorKit::KorLog::sharedInstance().setLevel(platform::log::Level::debug);
        VelmoKit::VelmoLog::change(VelmoKit::Level::debug);
    }

    ModelRun(const ModelRun&) = delete;
    ModelRun& operator=(const ModelRun&) = delete;

    void play() {
        const int depth = static_cast<int>(pick(6, 10));
        for (int i = 0; i < depth; ++i) step(i == 0);
    }

    // Delivers whatever is still held, in a random order, until nothing is left; then lets the
    // control time-out pass, twice, for what only a time-out ends (a handshake its socket's stop
    // cut off).
    void settle() {
        log("-- settling");
        int timeOuts = 0;
        for (int round = 0; round < 400; ++round) {
            clock_->advanceBy(0s);
            const auto items = pending(true);
            if (items.empty()) {
                if (timeOuts++ == 2) return;
                log("16 s pass");
                clock_->advanceBy(16s);
                continue;
            }
            const auto item = items[pick(0, items.size() - 1)];
            held_.erase(item.key());
            deliver(item, settlingOutcome(item));
        }
        violations_.push_back("nothing settles: answers keep bringing new requests");
    }

    std::vector<std::string> check() {
        auto violations = violations_;
        const auto life = kor_->session();
        const bool signedIn = life.phase == Phase::signedIn && life.user;
        const std::string current = signedIn ? life.user->session.sessionID : "";
        const std::string client = std::string("the client is ") + phaseName(life.phase) +
                                   (life.user ? " with " + life.user->session.sessionID : std::string());

        // 1. The server holds no session but the client's current one, unless the client asked to
        //    delete it and the server refused or lost that deletion. A deletion written on a
        //    connection that was then stopped under it (a suspension's answer stops the socket)
        //    may have reached the server or not: the client has no connection to ask again on
        //    until it resumes, so it counts as lost.
        std::set<std::string> cutOff = cutOff_;
        for (const auto& built : transport_.built) {
            if (!built.socket->stopped()) continue;
            for (std::size_t i = 0; i < built.socket->requestCount(); ++i) {
                const auto sent = built.socket->dictionary(i);
                const std::string path = sent.value("pathname", "");
                if (sent.value("method", "") == "delete" && path.rfind("/sessions/", 0) == 0) cutOff.insert(path.substr(10));
            }
        }
        for (const auto& sid : live_)
            if (sid != current && !deletionRefused_.count(sid) && !cutOff.count(sid))
                violations.push_back("the server still holds " + sid + ", which is not the client's signed-in session (" +
                                     client + ") and no deletion of which reached the server");

        // 2. Every completion exactly once; the client stands where the application was last told.
        for (const auto& completion : completions_)
            if (completion.calls != 1)
                violations.push_back(completion.label + "'s completion ran " + std::to_string(completion.calls) + " times");
        const bool stands = standing_ && !loggedOut_.count(*standing_) && !deletionHeard_.count(*standing_) &&
                            !endedByServer_.count(*standing_) && !otherTakenIn_;
        if (stands && (!signedIn || current != *standing_))
            violations.push_back("the application was told " + *standing_ + " is signed in and nothing ended it, but " + client);
        if (!stands && signedIn)
            violations.push_back("nobody should be signed in (" +
                                 (standing_ ? "the last sign-in told success, " + *standing_ + ", has ended"
                                            : std::string("no sign-in told success")) +
                                 "), but " + client);

        // 3. The media side follows the session and the application's last ask.
        const auto calls = stack_->calls(true);
        const bool registered = std::find(calls.begin(), calls.end(), "register") != calls.end();
        const std::string last = calls.empty() ? std::string("nothing") : calls.back();
        if (!signedIn && registered && last != "logout")
            violations.push_back("the session is not signed in but the media side's last call is " + last);
        if (signedIn && !asks_.empty()) {
            const auto& ask = asks_.back();
            const bool askedIn = ask.kind == Ask::Kind::resume ||
                                 (ask.kind == Ask::Kind::connect && completions_[ask.completion].sid == current);
            const bool askedOut = (ask.kind == Ask::Kind::suspend || ask.kind == Ask::Kind::logout) && ask.sid == current;
            if (askedIn && last == "logout")
                violations.push_back("signed in and the application's last ask was to be in, but the media side's last call is logout");
            if (askedOut && last != "logout")
                violations.push_back("signed in and the application's last ask of this session was to be out, but the media side's "
                                     "last call is " + last);
        }
        return violations;
    }

    std::string steps() const {
        std::ostringstream out;
        for (const auto& line : steps_) out << "  " << line << '\n';
        out << "  media calls:";
        for (const auto& call : stack_->calls(true)) out << ' ' << call;
        out << "\n  server live sessions:";
        for (const auto& sid : live_) out << ' ' << sid;
        return out.str();
    }

private:
    // An ask of the application, in the order made, with the session that was the client's then.
    struct Ask {
        enum class Kind { connect, logout, suspend, resume };
        Kind kind;
        std::size_t completion = 0;
        std::optional<std::string> sid;
    };
    struct Completion {
        std::string label;
        bool connect = false;
        // A connect's session once it told success; a logout's session when it was made.
        std::optional<std::string> sid;
        int calls = 0;
    };
    // What the test has done with each socket's exchanges.
    struct Book {
        bool connected = false;
        std::vector<bool> controlDone;
        std::vector<bool> requestDone;
        // The session the login on this socket made.
        std::optional<std::string> made;
    };

    // --- Randomness

    std::uint64_t pick(std::uint64_t low, std::uint64_t high) { return std::uniform_int_distribution<std::uint64_t>(low, high)(random_); }
    bool chance(int percent) { return static_cast<int>(pick(0, 99)) < percent; }

    void log(const std::string& line) { steps_.push_back(std::string(static_cast<std::size_t>(nesting_) * 4, ' ') + line); }

    // --- The application and the server's own moves

    void step(bool first) {
        const auto items = pending(false);
        enum class Move { connect, logout, suspend, resume, serverEnds, timePasses, deliver };
        const std::vector<std::pair<Move, int>> weights = {
            {Move::connect, first ? 80 : 12}, {Move::logout, 12},    {Move::suspend, 9}, {Move::resume, 9},
            {Move::serverEnds, 7},            {Move::timePasses, 4}, {Move::deliver, items.empty() ? 0 : 55}};
        int total = 0;
        for (const auto& [move, weight] : weights) total += weight;
        auto roll = static_cast<int>(pick(0, static_cast<std::uint64_t>(total - 1)));
        Move move = Move::deliver;
        for (const auto& [candidate, weight] : weights) {
            if (roll < weight) {
                move = candidate;
                break;
            }
            roll -= weight;
        }
        switch (move) {
            case Move::connect: connect(); break;
            case Move::logout: logout(); break;
            case Move::suspend:
                asks_.push_back({Ask::Kind::suspend, 0, currentSid()});
                log("suspend");
                sides_->suspend().subscribe([](Unit) {}, [](const platform::rx::Error&) {}).disposed(bag_);
                break;
            case Move::resume:
                asks_.push_back({Ask::Kind::resume, 0, currentSid()});
                log("resume");
                sides_->resume();
                break;
            case Move::serverEnds: serverEnds(); break;
            case Move::timePasses:
                log("8 s pass");
                clock_->advanceBy(8s);
                break;
            case Move::deliver:
                // A few answers in a row: they tend to come in bursts, and a sign-in alone takes four.
                for (auto burst = pick(1, 5); burst > 0; --burst) {
                    const auto now = pending(false);
                    if (now.empty()) break;
                    deliverSome(now[pick(0, now.size() - 1)]);
                }
                break;
        }
    }

    void connect() {
        const auto number = completions_.size();
        completions_.push_back({"connect " + std::to_string(number), true, std::nullopt, 0});
        asks_.push_back({Ask::Kind::connect, number, currentSid()});
        log("connect " + std::to_string(number));
        auth_->connect(KorKit::Authentication::basic("ann@example.org", "pa55-w0rd-secret"),
                       [this, number](const Task& task) { completed(number, task); });
    }

    void logout() {
        const auto number = completions_.size();
        completions_.push_back({"logout " + std::to_string(number), false, currentSid(), 0});
        asks_.push_back({Ask::Kind::logout, number, currentSid()});
        log("logout " + std::to_string(number) + " (of " + currentSid().value_or("nobody") + ")");
        auth_->logout([this, number](const Task& task) { completed(number, task); });
    }

    void completed(std::size_t number, const Task& task) {
        auto& completion = completions_[number];
        const bool success = task.kind() == Task::Case::success;
        log("-> " + completion.label + (success ? " succeeded" : " failed: " + task.error()->description()));
        if (++completion.calls > 1) return;
        if (!success) return;
        if (!completion.connect) {
            if (completion.sid) loggedOut_.insert(*completion.sid);
            return;
        }
        completion.sid = currentSid();
        if (!completion.sid) violations_.push_back(completion.label + " told success while the client holds no session");
        standing_ = completion.sid;
        otherTakenIn_ = false;
    }

    // The server ends the session it is asked about: a renewal once 20 s passed, or else any
    // exchange about a live session that is waiting for its answer.
    void serverEnds() {
        log("20 s pass");
        clock_->advanceBy(20s);
        std::optional<Item> chosen;
        for (const auto& item : pending(false)) {
            if (item.kind != Item::Kind::request || !aboutLiveSession(item)) continue;
            const bool renewal = request(item)["method"] == "put";
            if (!chosen || renewal) chosen = item;
        }
        if (chosen) deliver(*chosen, {Answer::sessionGone});
    }

    // --- Delivering

    void deliverSome(const Item& item) {
        const auto roll = pick(0, 99);
        Outcome outcome;
        bool defer = false;
        switch (item.kind) {
            case Item::Kind::handshake:
            case Item::Kind::control: defer = roll < 20; break;
            case Item::Kind::registration:
            case Item::Kind::mediaLogout:
            case Item::Kind::mediaResume:
                defer = roll < 20;
                if (!defer && roll < 32) outcome.answer = Answer::serverError;
                break;
            case Item::Kind::request: {
                const bool deletion = request(item)["method"] == "delete";
                if (roll < 45) {
                    outcome.answer = Answer::succeed;
                } else if (roll < 57) {
                    outcome.answer = Answer::serverError;
                } else if (roll < 64) {
                    outcome.answer = Answer::sessionGone;
                } else if (roll < 76) {
                    outcome = {Answer::timeout, deletion && chance(50)};
                } else if (roll < 87) {
                    // Lost: left unanswered, for a stop of its socket to end.
                    const bool processed = deletion && chance(50);
                    log(item.key() + " " + describe(item) + " is lost" + (processed ? " (carried out)" : ""));
                    if (processed) deletionCarriedOut(sessionIn(item));
                    else if (deletion) deletionRefused_.insert(sessionIn(item));
                    held_.insert(item.key());
                    return;
                } else {
                    defer = true;
                    const auto kind = pick(0, 2);
                    outcome.answer = kind == 0 ? Answer::succeed : kind == 1 ? Answer::serverError : Answer::timeout;
                    outcome.processed = outcome.answer == Answer::timeout && deletion && chance(50);
                }
                break;
            }
        }
        if (!defer) {
            deliver(item, outcome);
            return;
        }
        held_.insert(item.key());
        const auto deferred = [this, item, outcome](const std::string& where) {
            return [this, item, outcome, where] {
                if (!held_.erase(item.key())) return;
                log("inside " + where + ":");
                ++nesting_;
                deliver(item, outcome);
                --nesting_;
            };
        };
        if (chance(50)) {
            log(item.key() + " is held for the next socket made");
            beforeNextSocket_.push_back(deferred("the making of the next socket"));
        } else {
            // Not into a call of its own kind: the stack's answer would come before that call's
            // caller listens, which no stack can do.
            std::vector<std::string> calls = {"logout", "resume", "register"};
            if (item.kind == Item::Kind::mediaLogout) calls.erase(calls.begin());
            if (item.kind == Item::Kind::mediaResume) calls.erase(calls.begin() + 1);
            const auto call = calls[pick(0, calls.size() - 1)];
            log(item.key() + " is held for the next media " + call);
            stack_->inside(call, deferred("the media " + call));
        }
    }

    Outcome settlingOutcome(const Item& item) {
        if (item.kind != Item::Kind::request) return {};
        const auto roll = pick(0, 99);
        if (roll < 75) return {};
        if (roll < 87) return {Answer::serverError};
        return {Answer::timeout, request(item)["method"] == "delete" && chance(50)};
    }

    void deliver(const Item& item, const Outcome& outcome) {
        const bool fails = outcome.answer != Answer::succeed;
        switch (item.kind) {
            case Item::Kind::handshake: {
                auto& book = books_[item.socket];
                if (book.connected || socket(item.socket)->stopped()) return;
                book.connected = true;
                log("socket " + std::to_string(item.socket) + " connects");
                transport_.connect(item.socket);
                return;
            }
            case Item::Kind::control: {
                auto& book = books_[item.socket];
                if (book.controlDone[item.index] || socket(item.socket)->stopped()) return;
                book.controlDone[item.index] = true;
                const auto action = socket(item.socket)->control(item.index).action.at("action");
                log(item.key() + " (" + action + ") answered");
                if (action == "connect")
                    socket(item.socket)->answerControl(item.index, R"({"action":"connect","kapiId":"k"})");
                else if (action == "resume")
                    socket(item.socket)->answerControl(item.index, R"({"action":"resume","kapiId":"k"})");
                else
                    socket(item.socket)->answerControl(item.index, R"({"action":")" + action + R"("})");
                return;
            }
            case Item::Kind::request: answer(item, outcome); return;
            case Item::Kind::registration: {
                if (registrationDone_.size() <= item.index) registrationDone_.resize(item.index + 1, false);
                if (registrationDone_[item.index]) return;
                registrationDone_[item.index] = true;
                log(item.key() + (fails ? " fails" : " succeeds"));
                const auto subject = stack_->registrationOf(item.index);
                if (fails)
                    subject.onError(std::make_exception_ptr(ApiClientError::badStatus(500)));
                else
                    subject.onNext(Unit{});
                return;
            }
            case Item::Kind::mediaLogout:
                logoutsAnswered_ = stack_->logouts;
                log(std::string("media logouts ") + (fails ? "fail (the stack fails every later one too)" : "succeed"));
                if (fails)
                    stack_->logoutAnswer.onError(std::make_exception_ptr(ApiClientError::timeout()));
                else
                    stack_->logoutAnswer.onNext(Unit{});
                return;
            case Item::Kind::mediaResume:
                resumesAnswered_ = stack_->resumes;
                log(std::string("media resumes ") + (fails ? "fail (the stack fails every later one too)" : "succeed"));
                if (fails)
                    stack_->resumeAnswer.onError(std::make_exception_ptr(ApiClientError::timeout()));
                else
                    stack_->resumeAnswer.onNext(Unit{});
                return;
        }
    }

    // The fake server: a login answered makes a new live session; a deletion answered (or carried
    // out unanswered) ends it; a session it no longer holds is "gone" (401) to whatever asks about it.
    void answer(const Item& item, const Outcome& outcome) {
        auto& book = books_[item.socket];
        const auto s = socket(item.socket);
        if (book.requestDone[item.index] || s->stopped()) return;
        book.requestDone[item.index] = true;
        const auto dictionary = request(item);
        const std::string method = dictionary["method"];
        const std::string what = item.key() + " " + describe(item);
        auto answer = outcome.answer;
        if (method == "post") {
            if (answer == Answer::succeed) {
                const auto sid = "s-" + std::to_string(++sessionsMade_);
                live_.insert(sid);
                book.made = sid;
                log(what + " -> makes " + sid);
                s->reply(item.index, kortest::loginReply("u-1", sid));
                return;
            }
        } else {
            const auto sid = sessionIn(item);
            const bool live = live_.count(sid) > 0;
            if (answer == Answer::succeed && !live) answer = Answer::sessionGone;
            if (answer == Answer::sessionGone) {
                live_.erase(sid);
                if (method == "delete")
                    deletionHeard_.insert(sid);
                else
                    endedByServer_.insert(sid);
            } else if (method == "delete") {
                if (answer == Answer::succeed) {
                    deletionCarriedOut(sid);
                    deletionHeard_.insert(sid);
                } else if (answer == Answer::timeout && outcome.processed) {
                    deletionCarriedOut(sid);
                } else {
                    deletionRefused_.insert(sid);
                }
            }
            if (answer == Answer::succeed) {
                log(what + " -> succeed");
                if (method == "get")
                    s->reply(item.index, Json::array({kortest::credentialRecord("c-1")}));
                else
                    s->reply(item.index, Json::object());
                return;
            }
        }
        log(what + " -> " + answerName(answer) +
            (answer == Answer::timeout && outcome.processed ? " (carried out)" : std::string()));
        if (answer == Answer::timeout)
            s->fail(item.index, ApiClientError::timeout());
        else
            s->fail(item.index, ApiClientError::badStatus(answer == Answer::serverError ? 500 : 401));
    }

    void deletionCarriedOut(const std::string& sid) {
        live_.erase(sid);
        deletionRefused_.erase(sid);
    }

    // Whatever the client waits for now; `withHeld`: also what the test holds back (lost, deferred).
    std::vector<Item> pending(bool withHeld) {
        std::vector<Item> items;
        const auto add = [&](Item item) {
            if (withHeld || !held_.count(item.key())) items.push_back(item);
        };
        books_.resize(transport_.built.size());
        for (std::size_t i = 0; i < transport_.built.size(); ++i) {
            const auto s = socket(i);
            if (s->stopped()) continue;
            auto& book = books_[i];
            // Nothing goes out on a socket before its connection.
            if (!book.connected) {
                add({Item::Kind::handshake, i});
                continue;
            }
            book.controlDone.resize(s->controlCount(), false);
            book.requestDone.resize(s->requestCount(), false);
            for (std::size_t c = 0; c < book.controlDone.size(); ++c)
                if (!book.controlDone[c]) add({Item::Kind::control, i, c});
            for (std::size_t r = 0; r < book.requestDone.size(); ++r)
                if (!book.requestDone[r]) add({Item::Kind::request, i, r});
        }
        if (!stack_->answersAtOnce) {
            const auto registrations = stack_->registeredUsers().size();
            registrationDone_.resize(registrations, false);
            for (std::size_t r = 0; r < registrations; ++r)
                if (!registrationDone_[r] && stack_->registrationOf(r).hasObservers()) add({Item::Kind::registration, 0, r});
            if (stack_->logouts > logoutsAnswered_ && stack_->logoutAnswer.hasObservers()) add({Item::Kind::mediaLogout});
            if (stack_->resumes > resumesAnswered_ && !stack_->resumeAnswer.isStopped()) add({Item::Kind::mediaResume});
        }
        return items;
    }

    bool aboutLiveSession(const Item& item) {
        const std::string method = request(item)["method"];
        return method != "post" && live_.count(sessionIn(item)) > 0;
    }

    // The session a request is about: its path's, or for the credential fetch the one its socket's
    // login made.
    std::string sessionIn(const Item& item) {
        const std::string path = request(item)["pathname"];
        const std::string prefix = "/sessions/";
        if (path.rfind(prefix, 0) == 0) return path.substr(prefix.size());
        return books_[item.socket].made.value_or("");
    }

    std::string describe(const Item& item) {
        const auto dictionary = request(item);
        return dictionary["method"].get<std::string>() + " " + dictionary["pathname"].get<std::string>().substr(0, 20);
    }

    Json request(const Item& item) { return socket(item.socket)->dictionary(item.index); }
    std::shared_ptr<kortest::FakeSocketClient> socket(std::size_t index) const { return transport_.built.at(index).socket; }

    std::optional<std::string> currentSid() const {
        const auto user = kor_->userSession();
        return user ? std::optional<std::string>(user->session.sessionID) : std::nullopt;
    }

    void sessionChanged() {
        const auto life = kor_->session();
        const auto sid = life.user ? life.user->session.sessionID : std::string("nobody");
        const auto seen = std::string(phaseName(life.phase)) + " " + sid;
        if (seen != lastSeen_) log("(session: " + seen + ")");
        lastSeen_ = seen;
        // A deletion asked for while the connection is suspended (its socket stopped) has nothing
        // to go out on: that session stays on the server until the client resumes or it expires.
        const auto holder = std::dynamic_pointer_cast<kortest::FakeSocketClient>(kor_->socketClient().value());
        const bool connectionDown = !holder || holder->stopped();
        if (connectionDown && life.phase == Phase::loggingOut && life.user) cutOff_.insert(sid);
        if (connectionDown && life.phase == Phase::signedOut && !lastSid_.empty()) cutOff_.insert(lastSid_);
        lastSid_ = life.user ? sid : std::string();
        if (standing_ && life.phase == Phase::signedIn && life.user && sid != *standing_) otherTakenIn_ = true;
    }

    std::mt19937_64 random_;
    std::vector<std::string> steps_;
    std::vector<std::string> violations_;
    int nesting_ = 0;

    kortest::FakeTransport transport_;
    std::vector<std::function<void()>> beforeNextSocket_;
    const std::shared_ptr<platform::rx::VirtualTimeScheduler> clock_ = platform::rx::VirtualTimeScheduler::create();
    const std::shared_ptr<platform::device::BackgroundTasks> tasks_ = platform::device::BackgroundTasks::create();
    const std::shared_ptr<kitfakes::FakeStack> stack_ = std::make_shared<kitfakes::FakeStack>();
    std::shared_ptr<KorKit::KorClient> kor_;
    std::shared_ptr<VelmoKit::SessionSides> sides_;
    std::shared_ptr<VelmoKit::Auth> auth_;
    platform::rx::DisposeBag bag_;

    // The test's side.
    std::vector<Book> books_;
    std::set<std::string> held_;
    std::vector<bool> registrationDone_;
    int logoutsAnswered_ = 0;
    int resumesAnswered_ = 0;

    // The server's side.
    int sessionsMade_ = 0;
    std::set<std::string> live_;
    std::set<std::string> deletionRefused_;
    // Sessions a logout or an undone sign-in asked to delete while the connection was down.
    std::set<std::string> cutOff_;
    std::string lastSid_;  // its latest deletion was refused or lost uncarried
    std::set<std::string> deletionHeard_;    // a deletion of it was answered: done, or already gone
    std::set<std::string> endedByServer_;    // the server told the client it is gone

    // The application's side.
    std::vector<Completion> completions_;
    std::vector<Ask> asks_;
    std::set<std::string> loggedOut_;      // a logout made of it told success
    std::optional<std::string> standing_;  // the session of the latest sign-in that told success
    bool otherTakenIn_ = false;            // another session was signed in after it
    std::string lastSeen_;
};

TEST(SessionModel, ServerClientAndMediaSideAgreeWithWhatTheApplicationWasLastTold) {
    const auto seeds = seedsFromEnvironment();
    int failed = 0;
    std::vector<std::uint64_t> failing;
    for (int r = 0; r < seeds.runs; ++r) {
        const auto seed = seeds.first + static_cast<std::uint64_t>(r);
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<std::string> violations;
        std::string steps;
        {
            ModelRun run(seed);
            try {
                run.play();
                run.settle();
                violations = run.check();
            } catch (const std::exception& e) {
                violations.push_back(std::string("threw: ") + e.what());
            }
            if (!violations.empty()) steps = run.steps();
        }
        if (violations.empty()) continue;
        failing.push_back(seed);
        // The first few in full; the rest by their seed.
        if (++failed > 5) continue;
        std::ostringstream message;
        message << "seed " << seed << " (again: VELMO_SESSION_MODEL_SEED=" << seed << ")\n";
        for (const auto& violation : violations) message << "  violated: " << violation << '\n';
        message << " steps:\n" << steps;
        ADD_FAILURE() << message.str();
    }
    EXPECT_TRUE(failing.empty()) << failing.size() << " of " << seeds.runs << " runs broke the rule; seeds: "
                                 << testing::PrintToString(failing);
}

}  // namespace session_model_test
