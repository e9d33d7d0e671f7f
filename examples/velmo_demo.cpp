// velmo_demo: what an application of VelmoKit does, end to end, with two users in one process.
//
// Two users sign in, chat, share a file, hold a two-party video conference and log out, each on
// an entry object (VelmoClient) of their own. The program prints a transcript of what happens on
// stdout and exits with status 1, naming the step, as soon as something does not happen as it
// should; every wait has a deadline, so it never hangs. The kit's own log goes to stderr.
//
// scripts/demo.sh builds it and runs it against a local server stack; scripts/run-example.sh runs
// a built one. Run `velmo_demo --help` for the settings.
//
// How the kit talks back: every operation returns at once and reports through a completion or a
// delegate, called on one of the kit's threads. This program hands each such report to the main
// thread through a Mailbox and does all its printing and deciding there, so the transcript reads
// in the order of the story, not in the order the threads happened to run.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelmoKit/Chat/Chats.hpp"
#include "VelmoKit/Chat/VelmoChat.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"
#include "VelmoKit/Conference/Conferences.hpp"
#include "VelmoKit/Conference/Model/VelmoConference.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Trace.hpp"

namespace {

using namespace std::chrono_literals;
using VelmoKit::VelmoClient;

// --- Settings ---------------------------------------------------------------------------------

struct Settings {
    std::string korUrl;
    std::string fileUrl;
    std::string domain = "example.org";
    std::vector<std::string> users{"alice", "bob"};
    std::string password;  // from the environment only: a command line is visible to every user
    std::chrono::seconds stepDeadline = 30s;
    VelmoKit::Level logLevel = VelmoKit::Level::warning;
};

constexpr const char* kUsage = R"(usage: velmo_demo [options]

Two users sign in, exchange chat messages, share a file, hold a video conference and log out,
against a running server stack (scripts/demo.sh starts one and runs this program against it).

options (each also read from the environment variable named after it):
  --kor-url URL       the application server               VELMO_KOR_URL
  --file-url URL      the file server                      VELMO_FILE_URL
  --domain NAME       the users' domain (example.org)      VELMO_DOMAIN
  --users A,B         the two users' names (alice,bob)     VELMO_USERS
  --deadline SECONDS  longest wait for any one step (30)   VELMO_DEADLINE
  --verbose           the full trace on stderr: every layer's debug lines and the stream traces
  --help              this text

environment:
  VELMO_DEMO_PASSWORD  both users' password (never taken from the command line)
  SSL_CERT_FILE        the certificate authorities to trust, when the servers' is not a system one

exit status: 0 when every step happened, 1 when one failed (the transcript says which), 2 for
wrong usage.
)";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string environmentOr(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::move(fallback);
}

std::vector<std::string> splitNames(const std::string& text) {
    std::vector<std::string> names;
    std::stringstream stream(text);
    for (std::string name; std::getline(stream, name, ',');)
        if (!name.empty()) names.push_back(name);
    return names;
}

// Nothing when --help was asked for; throws UsageError for anything it cannot use.
std::optional<Settings> parseSettings(int argc, char** argv) {
    Settings settings;
    settings.korUrl = environmentOr("VELMO_KOR_URL", "");
    settings.fileUrl = environmentOr("VELMO_FILE_URL", "");
    settings.domain = environmentOr("VELMO_DOMAIN", settings.domain);
    std::string users = environmentOr("VELMO_USERS", "alice,bob");
    std::string deadline = environmentOr("VELMO_DEADLINE", "30");

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(option + " needs a value");
            return argv[++i];
        };
        if (option == "--help" || option == "-h") return std::nullopt;
        if (option == "--kor-url") settings.korUrl = value();
        else if (option == "--file-url") settings.fileUrl = value();
        else if (option == "--domain") settings.domain = value();
        else if (option == "--users") users = value();
        else if (option == "--deadline") deadline = value();
        else if (option == "--verbose") settings.logLevel = VelmoKit::Level::debug;
        else throw UsageError("unknown option " + option);
    }

    if (settings.korUrl.empty()) throw UsageError("the application server is not set (--kor-url or VELMO_KOR_URL)");
    if (settings.fileUrl.empty()) throw UsageError("the file server is not set (--file-url or VELMO_FILE_URL)");
    settings.users = splitNames(users);
    if (settings.users.size() != 2 || settings.users[0] == settings.users[1])
        throw UsageError("--users needs two different names, e.g. alice,bob");
    settings.password = environmentOr("VELMO_DEMO_PASSWORD", "");
    if (settings.password.empty()) throw UsageError("VELMO_DEMO_PASSWORD is not set");
    try {
        const auto seconds = std::stoi(deadline);
        if (seconds <= 0) throw std::out_of_range(deadline);
        settings.stepDeadline = std::chrono::seconds(seconds);
    } catch (const std::logic_error&) {
        throw UsageError("--deadline needs a positive number of seconds, not " + deadline);
    }
    return settings;
}

// --- The transcript and failures --------------------------------------------------------------

// A step that did not happen as it should: main prints it and the program ends with status 1.
struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One transcript line: who did what. Only the main thread prints, so no lock is needed.
void say(const std::string& who, const std::string& what) { std::cout << "[" << who << "] " << what << std::endl; }

void heading(const std::string& title) { std::cout << "\n== " << title << " ==" << std::endl; }

// The text of a failure the kit hands over as a general error value.
std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "unknown error";
}

// --- Waiting for the kit ----------------------------------------------------------------------

std::chrono::seconds gStepDeadline = 30s;

// Reports from the kit's threads, taken in arrival order by the main thread. Kit callbacks hold
// it through a shared_ptr: one that comes after the program stopped waiting still finds it alive.
template <class T>
class Mailbox {
public:
    void put(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        arrived_.notify_all();
    }

    // The oldest report, as soon as there is one; a StepFailed naming `what` when none comes in
    // time. The deadline is only an upper bound: a healthy run never comes near it.
    T take(const std::string& what) { return takeBefore(Clock::now() + gStepDeadline, what); }

    // The first report that matches, dropping the others before it; one deadline for all of them.
    template <class Matches>
    T takeFirst(const std::string& what, Matches matches) {
        const auto deadline = Clock::now() + gStepDeadline;
        for (;;) {
            T item = takeBefore(deadline, what);
            if (matches(item)) return item;
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    T takeBefore(Clock::time_point deadline, const std::string& what) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_until(lock, deadline, [&] { return !items_.empty(); }))
            throw StepFailed("no " + what + " within " + std::to_string(gStepDeadline.count()) + " s");
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<T> items_;
};

// Starts an operation that reports once through a completion, and waits for that report.
template <class Result>
Result await(const std::string& what, const std::function<void(std::function<void(Result)>)>& start) {
    auto mailbox = std::make_shared<Mailbox<Result>>();
    start([mailbox](Result result) { mailbox->put(std::move(result)); });
    return mailbox->take(what);
}

// The value of a successful VelmoTask; a StepFailed with the kit's error otherwise.
template <class Task>
typename Task::Value valueOf(const Task& task, const std::string& what) {
    if (const auto error = task.error()) throw StepFailed(what + " failed: " + error->description());
    return *task.value();
}

// --- What each user's application hears -------------------------------------------------------

using Unit = platform::Unit;
template <class T>
using ResourceTask = VelmoKit::VelmoTask<T, VelmoKit::VelmoResourceError>;
using ConferenceTask = VelmoKit::VelmoTask<Unit, VelmoKit::VelmoConferenceError>;

struct IncomingConference {
    std::shared_ptr<VelmoKit::VelmoConference> conference;
    std::string caller;
};

// One user's delegates. The kit holds delegates weakly, so the User below owns this object for as
// long as the reports matter.
class Listener : public VelmoKit::ClientStateDelegate,
                 public VelmoKit::ChatsDelegate,
                 public VelmoKit::VelmoChatDelegate,
                 public VelmoKit::ConferencesDelegate,
                 public VelmoKit::VelmoConferenceDelegate {
public:
    // The application-server client's state. It is one state for the whole process, so with two
    // users in one process each listener hears the other's changes too.
    void clientStateChanged(KorKit::States::State state) override { states.put(state); }

    // Chats.
    void newChat(const std::shared_ptr<VelmoKit::VelmoChat>& chat) override { newChats.put(chat); }
    void newChatMessage(const KorKit::ChatMessage& message) override { messages.put(message); }
    void chatUpdated() override {}
    void participantsComposing(const std::vector<std::string>&) override {}

    // Conferences another user invites this one into.
    void newConference(const std::shared_ptr<VelmoKit::Conferences>&,
                       const std::shared_ptr<VelmoKit::VelmoConference>& conference, const std::string& caller) override {
        invitations.put({conference, caller});
    }

    // The conference this user is in: the transcript follows its video streams.
    void conferenceUpdated(const std::shared_ptr<VelmoKit::VelmoConference>&) override {}
    void conferenceDestroyed() override {}
    void invitationCancelled(const std::shared_ptr<VelmoKit::VelmoConference>&, const std::string&) override {}
    void participantAdded(const std::shared_ptr<VelmoKit::VelmoConference>&, const std::string&) override {}
    void participantRemoved(const std::shared_ptr<VelmoKit::VelmoConference>&, const std::string&) override {}
    void localMediaAvailable(const std::shared_ptr<VelmoKit::VelmoConference>&) override {}
    void participantAddedVideo(const std::shared_ptr<VelmoKit::VelmoConference>&, const std::string& participant) override {
        videoStreams.put("+" + participant);
    }
    void participantRemovedVideo(const std::shared_ptr<VelmoKit::VelmoConference>&, const std::string& participant) override {
        videoStreams.put("-" + participant);
    }

    Mailbox<KorKit::States::State> states;
    Mailbox<std::shared_ptr<VelmoKit::VelmoChat>> newChats;
    Mailbox<KorKit::ChatMessage> messages;
    Mailbox<IncomingConference> invitations;
    Mailbox<std::string> videoStreams;  // "+name" when a stream appeared, "-name" when it went
};

// One signed-in user of the demo with the kit objects the application holds.
//
// Kit objects are released in the reverse order of their making: the conference before the
// conference service, the services before the client they came from. A conference holds its
// media session; releasing its client first would leave it talking to a stack that is gone.
// The member order says the same for the destructor.
struct User {
    std::string name;
    std::shared_ptr<VelmoClient> client;
    // May still hold reports with kit objects in them when a step failed.
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    std::shared_ptr<VelmoKit::Chats> chats;
    std::shared_ptr<VelmoKit::VelmoChat> chat;
    std::shared_ptr<VelmoKit::Conferences> conferences;
    std::shared_ptr<VelmoKit::VelmoConference> conference;

    void release() {
        conference.reset();
        conferences.reset();
        chat.reset();
        chats.reset();
        listener.reset();
        client.reset();
    }
};

// --- The steps --------------------------------------------------------------------------------

// Each user gets an entry object of their own. `configure` replaces the process-wide instance,
// so the one `client()` hands out right after it is this user's until the next configure.
User makeUser(const std::string& name, const Settings& settings) {
    VelmoClient::Options options;
    options.korUrl = settings.korUrl;
    options.fileSharingUrl = settings.fileUrl;
    options.logLevel = settings.logLevel;
    VelmoClient::configure(options);
    User user;
    user.name = name;
    user.client = VelmoClient::client();
    // Before the first read of auth(): the sign-in object forwards states to the delegate it was
    // built with.
    user.client->setDelegate(user.listener);
    return user;
}

void signIn(User& user, const Settings& settings) {
    using SignIn = VelmoKit::VelmoTask<Unit, VelmoKit::VelmoClientError>;
    const auto login = user.name + "@" + settings.domain;
    // One operation for both sides: the application server, then the media stack's registration.
    valueOf(await<SignIn>("answer to " + login + "'s sign-in",
                          [&](auto done) {
                              user.client->auth()->connect(KorKit::Authentication::basic(login, settings.password), done);
                          }),
            "signing in as " + login);
    const auto detail = user.client->auth()->user();
    if (!detail) throw StepFailed(login + " signed in but the kit knows no user");
    say(user.name, "signed in as " + detail->email + " (user id " + detail->userId + ")");
    const auto connected = KorKit::States::State::connected;
    user.listener->states.takeFirst("connected state for " + user.name, [&](auto state) { return state == connected; });
    say(user.name, std::string("client state: ") + KorKit::toString(connected));
}

// Services exist only for a signed-in user with the capability; the kit says why when it refuses.
std::shared_ptr<VelmoKit::Chats> chatsOf(User& user) {
    auto service = user.client->chats();
    if (!service.value()) throw StepFailed(user.name + " has no chat service: " + describe(service.error()));
    return service.value();
}

void sendMessage(User& from, const std::string& text) {
    valueOf(await<ResourceTask<Unit>>("answer to " + from.name + "'s message",
                                      [&](auto done) { from.chat->send(text, done); }),
            from.name + " sending a message");
    say(from.name, "wrote: " + text);
}

void expectMessage(User& to, const std::string& text) {
    const auto message = to.listener->messages.take("message for " + to.name);
    if (message.message != text)
        throw StepFailed(to.name + " expected \"" + text + "\" but read \"" + message.message + "\" from " + message.owner);
    say(to.name, "read from " + message.owner + ": " + message.message);
}

void chat(User& first, User& second) {
    heading("chat");
    first.chats = chatsOf(first);
    second.chats = chatsOf(second);
    // Set before the chat exists: the kit drops an announcement nobody is listening for.
    second.chats->setDelegate(second.listener);

    using Created = ResourceTask<VelmoKit::Chats::ChatPtr>;
    first.chat = valueOf(await<Created>("new chat",
                                        [&](auto done) {
                                            first.chats->createChat({second.name}, "Demo", KorKit::ChatType::group, done);
                                        }),
                         first.name + " creating a chat");
    first.chat->setDelegate(first.listener);
    say(first.name, "created the chat \"" + first.chat->topic() + "\" with " + second.name);

    second.chat = second.listener->newChats.take("chat announcement for " + second.name);
    second.chat->setDelegate(second.listener);
    say(second.name, "was added to the chat \"" + second.chat->topic() + "\"");

    sendMessage(first, "Hello " + second.name + ", shall we talk about the agenda?");
    expectMessage(second, "Hello " + second.name + ", shall we talk about the agenda?");
    sendMessage(second, "Sure, send it over.");
    expectMessage(first, "Sure, send it over.");
}

void shareFile(User& from, User& to) {
    heading("file sharing");
    // A few chunks' worth of data, so the progress has steps to show.
    const platform::Data file(50000, 'a');
    const std::string name = "agenda.txt";

    // The completion runs at every step of the upload with the same upload object, which goes
    // on changing on the kit's threads: take what each step says right away.
    struct Step {
        PipeKit::FileUpload::State state;
        float progress;
        std::optional<std::string> publicUrl;
        std::optional<std::string> error;
    };
    auto steps = std::make_shared<Mailbox<Step>>();
    from.chat->send(file, name, [steps](const ResourceTask<VelmoKit::VelmoChat::UploadPtr>& task) {
        if (const auto error = task.error()) {
            steps->put({PipeKit::FileUpload::State::error, 0, std::nullopt, error->description()});
            return;
        }
        // value() hands over a copy: keep the pointer itself, not a reference into that copy.
        const auto upload = *task.value();
        steps->put({upload->uploadState(), upload->progress(), upload->publicUrl(), std::nullopt});
    });
    say(from.name, "shares " + name + " (" + std::to_string(file.size()) + " bytes)");

    std::optional<std::string> publicUrl;
    std::optional<Step> shown;
    while (!publicUrl) {
        const auto step = steps->take("next step of the upload of " + name);
        if (step.error) throw StepFailed("the upload of " + name + " failed: " + *step.error);
        if (!shown || shown->state != step.state || shown->progress != step.progress) {
            say(from.name, "upload " + name + ": " + PipeKit::toString(step.state) + ", " +
                               std::to_string(static_cast<int>(step.progress)) + "%");
            shown = step;
        }
        if (step.state == PipeKit::FileUpload::State::shared) {
            if (!step.publicUrl) throw StepFailed(name + " was shared without a public URL");
            publicUrl = step.publicUrl;
        }
    }
    say(from.name, name + " is shared at " + *publicUrl);
    // The chat carries the link; the file server keeps the file.
    sendMessage(from, *publicUrl);
    expectMessage(to, *publicUrl);
}

// Waits until `user` sees a video stream of `other` appear (or go), skipping other streams' news.
void expectVideo(User& user, const std::string& other, bool appears) {
    const std::string wanted = (appears ? "+" : "-") + other;
    const std::string what = std::string(appears ? "video stream of " : "end of the video stream of ") + other;
    user.listener->videoStreams.takeFirst(what + " at " + user.name, [&](const std::string& news) { return news == wanted; });
    say(user.name, std::string(appears ? "sees a video stream of " : "no longer sees the video stream of ") + other);
}

// An application puts the other participant's video on screen through a view the kit makes.
void showVideo(User& user, const std::string& other) {
    constexpr platform::webrtc::Rect frame{0, 0, 320, 240};
    const auto view = await<std::shared_ptr<platform::webrtc::VideoView>>(
        "video view of " + other + " for " + user.name,
        [&](auto done) { user.conference->viewFor(other, frame, done); });
    if (!view) throw StepFailed(user.name + " has no video of " + other + " to show");
    say(user.name, "shows " + other + "'s video in a " + std::to_string(static_cast<int>(view->frame().width)) + "x" +
                       std::to_string(static_cast<int>(view->frame().height)) + " view");
}

std::shared_ptr<VelmoKit::Conferences> conferencesOf(User& user) {
    auto service = user.client->conferences();
    // The conference service rides on the media stack, which the sign-in registers.
    if (!service) throw StepFailed(user.name + " has no conference service: the media stack is not registered");
    service->setConferencesDelegate(user.listener);
    return service;
}

void join(User& user) {
    valueOf(await<ConferenceTask>("answer to " + user.name + "'s join",
                                  [&](auto done) { user.conference->join(done); }),
            user.name + " joining the conference");
    say(user.name, "joined the conference, sending video and audio");
}

void leave(User& user) {
    valueOf(await<ConferenceTask>("answer to " + user.name + "'s leave",
                                  [&](auto done) { user.conference->leave(done); }),
            user.name + " leaving the conference");
    say(user.name, "left the conference");
}

void conference(User& host, User& guest) {
    heading("conference");
    host.conferences = conferencesOf(host);
    // Set before the invitation goes out: with nobody listening, the kit declines it at once.
    guest.conferences = conferencesOf(guest);

    using Created = VelmoKit::VelmoTask<std::shared_ptr<VelmoKit::VelmoConference>, VelmoKit::VelmoConferenceError>;
    host.conference = valueOf(await<Created>("new conference",
                                             [&](auto done) { host.conferences->createConference(false, host.listener, done); }),
                              host.name + " creating a conference");
    say(host.name, "created a conference");
    join(host);

    // The invitation's answer comes once the guest has joined (or declined): wait for it later.
    using Invited = VelmoKit::VelmoTask<ZimKit::InvitationResponse, VelmoKit::VelmoConferenceError>;
    auto answer = std::make_shared<Mailbox<Invited>>();
    host.conference->invite(guest.name, {VelmoKit::ConferenceConstraint::video, VelmoKit::ConferenceConstraint::audio},
                            std::nullopt, [answer](Invited task) { answer->put(std::move(task)); });
    say(host.name, "invited " + guest.name + " for video and audio");

    const auto incoming = guest.listener->invitations.take("invitation for " + guest.name);
    guest.conference = incoming.conference;
    // Delegate first, then join: the guest hears every stream from the moment it is in.
    guest.conference->setDelegate(guest.listener);
    say(guest.name, "was invited by " + incoming.caller);
    join(guest);
    valueOf(answer->take("answer to the invitation of " + guest.name), "the invitation of " + guest.name);
    say(host.name, guest.name + " accepted the invitation");

    // Each side sees the other's video.
    expectVideo(host, guest.name, true);
    expectVideo(guest, host.name, true);
    showVideo(host, guest.name);
    showVideo(guest, host.name);

    // The host leaves first; the guest sees the host's stream go, then leaves too. (The other
    // way round needs care: a room owner left alone is taken out of the room by the kit itself.)
    leave(host);
    expectVideo(guest, host.name, false);
    leave(guest);
}

void logOut(User& user) {
    using LogOut = VelmoKit::VelmoTask<Unit, VelmoKit::VelmoClientError>;
    valueOf(await<LogOut>("answer to " + user.name + "'s logout", [&](auto done) { user.client->auth()->logout(done); }),
            user.name + " logging out");
    say(user.name, "logged out");
}

void runDemo(const Settings& settings, User& first, User& second) {
    heading("sign-in");
    first = makeUser(settings.users[0], settings);
    second = makeUser(settings.users[1], settings);
    signIn(first, settings);
    signIn(second, settings);

    chat(first, second);
    shareFile(first, second);
    conference(first, second);

    heading("logout");
    logOut(first);
    logOut(second);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Settings> settings;
    try {
        settings = parseSettings(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "velmo_demo: " << error.what() << "\n\n" << kUsage;
        return 2;
    }
    if (!settings) {
        std::cout << kUsage;
        return 0;
    }
    gStepDeadline = settings->stepDeadline;

    // The kit traces its streams' events on stdout; this program's stdout is the transcript, so
    // the traces go to stderr beside the kit's log, and only when asked for.
    const bool verbose = settings->logLevel <= VelmoKit::Level::debug;
    // The lower layers' debug lines and the traces are written only when asked for.
    if (verbose) platform::log::setLowerLayerDebug(true);
    platform::rx::setTraceWriter([verbose](const std::string& line) {
        if (verbose) std::fputs((line + "\n").c_str(), stderr);
    });
    // Once per process, before any media is used.
    VelmoClient::configureRTC();

    int status = 0;
    {
        User first;
        User second;
        try {
            runDemo(*settings, first, second);
            std::cout << "\ndemo finished: every step happened" << std::endl;
        } catch (const StepFailed& failure) {
            std::cout << "\ndemo FAILED: " << failure.what() << std::endl;
            status = 1;
        } catch (const std::exception& error) {
            std::cout << "\ndemo FAILED: unexpected error: " << error.what() << std::endl;
            status = 1;
        }
        // Whatever happened, the kit's objects go in order while the kit is fully alive.
        first.release();
        second.release();
    }
    // The process-wide slot still holds the last user's entry object: put an unused one there, so
    // that no session ends during the program's own shutdown.
    VelmoClient::configure({});
    return status;
}
