// The public group service and group object over fakes of the application-server group service,
// its event streams and the resolver service: every answer is held until the test gives it, so
// the order in which name lookups finish is the test's choice.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KitFakes.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Group/Event/GroupEventHandler.hpp"
#include "KorKit/Group/Service/GroupService.hpp"
#include "KorKit/Resolver/Service/ResolverService.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"
#include "VelmoKit/Group/Groups.hpp"
#include "VelmoKit/Group/VelmoGroup.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "VelmoTestSupport.hpp"
#include "platform/rx/Subjects.hpp"

namespace groups_test {

using KorKit::AddressResolved;
using KorKit::Group;
using platform::Unit;
using platform::rx::Observable;
using platform::rx::Observer;
using platform::rx::PublishSubject;
using VelmoKit::Groups;
using VelmoKit::VelmoGroup;
using VelmoKit::VelmoResourceError;
using velmotest::Recorder;
using GroupPtr = std::shared_ptr<VelmoGroup>;
using Names = std::vector<std::string>;

// Builds a resolver record; the gateway name is "gw-" plus the username, distinct from the plain
// username that participant lists are expected to show.
AddressResolved person(const std::string& id, const std::string& username) {
    AddressResolved r;
    r.userID = id;
    r.username = username;
    r.gatewayUsername = "gw-" + username;
    return r;
}

// An application-server group record. Participants are addresses such as "kor-user:u-ann", and the
// owner is fixed because no test here reads it.
Group record(const std::string& id, Names participants, const std::string& name = "Team") {
    Group g;
    g.groupId = id;
    g.name = name;
    g.participants = std::move(participants);
    g.owner.userId = "u-owner";
    return g;
}

// The resolver service, answered by the test. The cache is filled by the first lookup's full
// fetch; after that, an address the cache lacks is one request that waits for reply()/fail().
class HeldResolverService : public KorKit::ResolverService {
public:
    using Records = std::vector<AddressResolved>;

    explicit HeldResolverService(Records known) : known_(std::move(known)) {}

    // The full fetch answers at once with every known record; this is what fills the resolver's
    // cache.
    Observable<Records> addressesResolved() override {
        return Observable<Records>::just(known_);
    }
    Observable<Records> addressResolved(const std::string& address) override {
        // Each subscription parks its observer under the address and emits nothing, so the lookup
        // stays open until reply() or fail() takes it.
        return Observable<Records>::create([this, address](const Observer<Records>& observer) {
            std::lock_guard lock(mutex_);
            pending_.emplace_back(address, observer);
            return platform::rx::Disposable();
        });
    }

    // Counts lookups still waiting, which are the cache misses since the warm-up.
    std::size_t pendingCount() const {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    // Answers the oldest held lookup of `address` with `records` (none: not found).
    void reply(const std::string& address, const Records& records = {}) {
        // The observer is taken out under the lock and called after the lock is released, so the
        // resolver may start or count lookups from inside onNext without blocking on mutex_.
        const auto observer = take(address);
        observer.onNext(records);
        observer.onCompleted();
    }
    // A transport time-out, which the group object treats as an address it cannot resolve.
    void fail(const std::string& address) { take(address).onError(std::make_exception_ptr(PipeKit::ApiClientError::timeout())); }

private:
    // Removes the first matching entry, so duplicate lookups of one address are answered in the
    // order they were made. With none waiting, the test fails and a do-nothing observer is
    // returned, so callers need no branch.
    Observer<Records> take(const std::string& address) {
        std::lock_guard lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->first != address) continue;
            auto observer = it->second;
            pending_.erase(it);
            return observer;
        }
        ADD_FAILURE() << "no lookup of " << address << " is waiting";
        return Observer<Records>::make({}, {}, {});
    }

    const Records known_;
    mutable std::mutex mutex_;
    // Held lookups in arrival order, each paired with the address it asked for.
    std::vector<std::pair<std::string, Observer<Records>>> pending_;
};

// A resolver whose cache knows ann (u-ann) and bob (u-bob); any other address goes to the held
// service. Warmed so that the full fetch is behind us.
struct Resolving {
    // Resolving ann triggers the single full fetch. After it, the cache answers ann and bob with
    // no held lookup, so later pendingCount() values count only misses.
    Resolving() {
        Recorder<std::string> warmUp(resolver->username("kor-user:u-ann"));
        EXPECT_EQ(warmUp.values(), Names{"ann"});
    }
    std::shared_ptr<HeldResolverService> service =
        std::make_shared<HeldResolverService>(HeldResolverService::Records{person("u-ann", "ann"), person("u-bob", "bob")});
    std::shared_ptr<VelmoKit::UserResolver> resolver = VelmoKit::UserResolver::create(service);
};

// ----------------------------------------------------------------------------- the group object

TEST(VelmoGroupTest, ParticipantsFollowTheRecordOrderWhateverOrderTheLookupsFinishIn) {
    Resolving r;
    // Five entries, with ann twice, so the result must keep both order and duplicates.
    const auto group = VelmoGroup::create(record("g1", {"kor-user:u-carol", "kor-user:u-ann", "kor-user:u-dave",
                                                        "kor-user:u-erin", "kor-user:u-ann"}));
    EXPECT_EQ(group->name(), "Team");
    EXPECT_EQ(group->groupId(), "g1");
    // No resolution has run yet, so participants is an empty optional rather than an empty list.
    EXPECT_FALSE(group->participants());

    // The recorder subscribes at once: ann is answered from the cache, while carol, dave and erin
    // each become a held lookup.
    Recorder<GroupPtr> resolved(group->resolveIds(r.resolver));
    ASSERT_EQ(r.service->pendingCount(), 3u);  // ann came from the cache, twice
    r.service->reply("kor-user:u-erin");       // unknown to the server: stands for itself
    r.service->reply("kor-user:u-dave", {person("u-dave", "dave")});
    // Two of three lookups are answered, and the group waits for all of them before it emits.
    EXPECT_TRUE(resolved.values().empty());
    r.service->fail("kor-user:u-carol");       // unreachable: stands for itself
    // The last answer, even a failure, completes the resolution: one emission of the same group
    // object, then completion.
    ASSERT_EQ(resolved.values().size(), 1u);
    EXPECT_EQ(resolved.values()[0], group);
    EXPECT_TRUE(resolved.completed());
    // Each position takes the username when its lookup found one and keeps its address when the
    // lookup found nothing or failed.
    EXPECT_EQ(group->participants(), (Names{"kor-user:u-carol", "ann", "dave", "kor-user:u-erin", "ann"}));
}

TEST(VelmoGroupTest, ARecordWithoutParticipantsResolvesAtOnceToAnEmptyList) {
    Resolving r;
    const auto group = VelmoGroup::create(record("g1", {}));
    // With nothing to look up, the emission happens during the subscription and no request reaches
    // the server.
    Recorder<GroupPtr> resolved(group->resolveIds(r.resolver));
    EXPECT_EQ(resolved.values().size(), 1u);
    EXPECT_EQ(r.service->pendingCount(), 0u);
    EXPECT_EQ(group->participants(), std::optional<Names>(Names{}));
}

TEST(VelmoGroupTest, EachResolutionStartsAgainFromTheRecord) {
    Resolving r;
    const auto group = VelmoGroup::create(record("g1", {"kor-user:u-bob", "kor-user:u-ann"}, "Crew"));
    Recorder<GroupPtr> first(group->resolveIds(r.resolver));
    // setParticipants overwrites the resolved list directly.
    group->setParticipants(Names{"someone else"});
    EXPECT_EQ(group->participants(), std::optional<Names>(Names{"someone else"}));
    // A new resolution recomputes from the record's addresses and discards the list set above; bob
    // and ann are cached, so it finishes at once.
    Recorder<GroupPtr> second(group->resolveIds(r.resolver));
    EXPECT_EQ(group->participants(), (Names{"bob", "ann"}));
    EXPECT_EQ(group->name(), "Crew");
    EXPECT_EQ(group->groupId(), "g1");
}

// The application reads and writes the list while the kit stores a resolution on another thread.
TEST(VelmoGroupTest, ParticipantsMayBeReadWhileAResolutionStoresThem) {
    Resolving r;
    const auto group = VelmoGroup::create(record("g1", {"kor-user:u-bob", "kor-user:u-ann"}));
    std::atomic<bool> done{false};
    // The reader alternates reads and writes while the main thread runs resolutions. Both the
    // record and the written list hold two names, so any non-empty read must have two.
    std::thread reader([&] {
        while (!done.load()) {
            if (const auto names = group->participants()) {
                EXPECT_EQ(names->size(), 2u);
            }
            group->setParticipants(Names{"x", "y"});
        }
    });
    // bob and ann are cached, so each resolution finishes within its own iteration.
    for (int i = 0; i < 200; ++i) Recorder<GroupPtr> again(group->resolveIds(r.resolver));
    done = true;
    reader.join();
}

// ----------------------------------------------------------------------------- the group service

// The application server's group service, each answer given by the test.
class FakeGroupService : public KorKit::GroupService {
public:
    Observable<std::vector<Group>> groups(bool userIsParticipanting) override {
        // Records each flag so tests can see which list was asked for, then returns whatever
        // answer the test put in place.
        flags.push_back(userIsParticipanting);
        return listAnswer;
    }
    Observable<Group> group(const std::string& groupId) override {
        // The single-group and join calls both log the id they were given into `ids`.
        ids.push_back(groupId);
        return groupAnswer;
    }
    Observable<Unit> addUserToGroup(const std::string& groupId) override {
        ids.push_back(groupId);
        return joinAnswer;
    }
    Observable<Unit> removeUserFromAllGroups() override { return leaveAnswer; }

    std::vector<bool> flags;
    Names ids;
    // The defaults answer at once: an empty list, a g1 with no participants, and plain successes.
    Observable<std::vector<Group>> listAnswer = Observable<std::vector<Group>>::just({});
    Observable<Group> groupAnswer = Observable<Group>::just(record("g1", {}));
    Observable<Unit> joinAnswer = Observable<Unit>::just(Unit{});
    Observable<Unit> leaveAnswer = Observable<Unit>::just(Unit{});
};

// Each event kind is its own subject, so a test can push to, complete or fail one kind without
// touching the others.
class FakeGroupEvents : public KorKit::GroupEventHandler {
public:
    Observable<Group> newGroupEvent() const override { return created.asObservable(); }
    Observable<std::string> groupDidRemoveParticipantEvent() const override { return removed.asObservable(); }
    Observable<std::string> groupDeletedEvent() const override { return deleted.asObservable(); }
    Observable<Group> groupUpdatedEvent() const override { return updated.asObservable(); }

    PublishSubject<Group> created;
    PublishSubject<std::string> removed;
    PublishSubject<std::string> deleted;
    PublishSubject<Group> updated;
};

// What a delegate heard, one line per call: "new g1 [ann, bob]", "deleted g2", ...
class RecordingDelegate : public VelmoKit::GroupsDelegate {
public:
    void newGroup(const std::shared_ptr<Groups>&, const GroupPtr& group) override { add("new " + describe(group)); }
    void groupUpdated(const std::shared_ptr<Groups>&, const GroupPtr& group) override { add("updated " + describe(group)); }
    void groupDeleted(const std::shared_ptr<Groups>&, const std::string& id) override { add("deleted " + id); }
    void groupDidRemoveParticipant(const std::shared_ptr<Groups>&, const std::string& id) override { add("left " + id); }

    // Returns a copy taken under the lock, because events may call the delegate on other threads.
    Names calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // The same shape as the server test's line, but without the group name, for example "g1 [ann,
    // bob]".
    static std::string describe(const GroupPtr& group) {
        std::string text = group->groupId() + " [";
        const auto names = group->participants().value_or(Names{"unresolved"});
        for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
        return text + "]";
    }
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    Names calls_;
};

// The completion payload used by every group operation here, with the resource error as its
// failure.
template <class T>
using Task = VelmoKit::VelmoTask<T, VelmoResourceError>;

// Every call of one completion.
template <class T>
struct Calls {
    // Held by shared pointer so the completion closure and the test see one vector, even if the
    // closure is copied or outlives the call.
    std::shared_ptr<std::vector<Task<T>>> tasks = std::make_shared<std::vector<Task<T>>>();
    std::function<void(Task<T>)> completion() {
        return [tasks = tasks](const Task<T>& task) { tasks->push_back(task); };
    }
};

class GroupsTest : public testing::Test {
protected:
    Resolving r;
    std::shared_ptr<FakeGroupService> service = std::make_shared<FakeGroupService>();
    std::shared_ptr<FakeGroupEvents> events = std::make_shared<FakeGroupEvents>();
    std::shared_ptr<Groups> groups = Groups::create(service, events, r.resolver);
};

TEST_F(GroupsTest, AListKeepsTheServersOrderWhenLaterGroupsResolveFirst) {
    PublishSubject<std::vector<Group>> reply;
    // The list reply is an open subject, so the test decides when the records arrive.
    service->listAnswer = reply.asObservable();
    Calls<std::vector<GroupPtr>> listed;
    groups->groups(listed.completion());  // no flag: only the user's groups
    // The one-argument form asks the service with the flag true.
    EXPECT_EQ(service->flags, std::vector<bool>{true});

    // ann in g2 comes from the cache; carol in g1 and dave in g3 each wait on a held lookup.
    reply.onNext({record("g1", {"kor-user:u-carol"}), record("g2", {"kor-user:u-ann"}), record("g3", {"kor-user:u-dave"})});
    reply.onCompleted();
    r.service->reply("kor-user:u-dave", {person("u-dave", "dave")});
    // dave is answered first, but the list is withheld until every group has resolved.
    EXPECT_TRUE(listed.tasks->empty());
    r.service->reply("kor-user:u-carol", {person("u-carol", "carol")});

    // carol's answer completes the last group; the list arrives once, in the server's order rather
    // than the order of resolution.
    ASSERT_EQ(listed.tasks->size(), 1u);
    const auto list = listed.tasks->at(0).value();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(list->at(0)->groupId(), "g1");
    EXPECT_EQ(list->at(0)->participants(), std::optional<Names>(Names{"carol"}));
    EXPECT_EQ(list->at(1)->groupId(), "g2");
    EXPECT_EQ(list->at(1)->participants(), std::optional<Names>(Names{"ann"}));
    EXPECT_EQ(list->at(2)->groupId(), "g3");

    // The reactive form passes the flag false through, and an empty server list gives one empty
    // emission.
    service->listAnswer = Observable<std::vector<Group>>::just({});
    Recorder<std::vector<GroupPtr>> none(groups->reactive().groups(false));
    EXPECT_EQ(service->flags, (std::vector<bool>{true, false}));
    ASSERT_EQ(none.values().size(), 1u);
    EXPECT_TRUE(none.values()[0].empty());
}

// Each operation against one failure of the server: the adapted error, delivered exactly once.
struct FailureCase {
    std::string name;
    // Installs the failing answer on the fake, runs one operation, and reports the completion's
    // error, or none, through the callback.
    std::function<void(Groups&, FakeGroupService&, std::function<void(std::optional<VelmoResourceError>)>)> run;
    // Compared by description, which carries both the case and its payload.
    VelmoResourceError expected;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

template <class T>
std::function<void(Task<T>)> reportTo(std::function<void(std::optional<VelmoResourceError>)> report) {
    // Adapts a typed completion to the case's report callback by forwarding only its error.
    return [report](const Task<T>& task) { report(task.error()); };
}

// A failing Unit stream for the join and leave answers.
Observable<Unit> failing(const PipeKit::ApiClientError& error) { return Observable<Unit>::error(error); }

class Failures : public GroupsTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, ReachTheCompletionOnceAsTheAdaptedError) {
    std::vector<std::optional<VelmoResourceError>> calls;
    GetParam().run(*groups, *service, [&](std::optional<VelmoResourceError> error) { calls.push_back(std::move(error)); });
    // Exactly one call: a second completion, such as an error following a value, would fail here.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0]);
    EXPECT_EQ(calls[0]->description(), GetParam().expected.description());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, Failures,
    testing::Values(
        FailureCase{"GroupNotFoundNamesNoResource",
                    [](Groups& g, FakeGroupService& s, auto report) {
                        // A 404 on one group becomes resourceNotFound with an empty resource
                        // rather than the requested id.
                        s.groupAnswer = Observable<Group>::error(PipeKit::ApiClientError::badStatus(404));
                        g.group("g7", reportTo<GroupPtr>(report));
                    },
                    VelmoResourceError::resourceNotFound("")},
        FailureCase{"JoinForbiddenNamesTheGroup",
                    [](Groups& g, FakeGroupService& s, auto report) {
                        // A 403 on a join becomes forbidden, carrying the group id.
                        s.joinAnswer = failing(PipeKit::ApiClientError::badStatus(403));
                        g.addUserToGroup("g7", reportTo<Unit>(report));
                    },
                    VelmoResourceError::forbidden("g7")},
        FailureCase{"LeaveAllServerError",
                    [](Groups& g, FakeGroupService& s, auto report) {
                        // A leave names no group; a 500 becomes an internal error with the colon
                        // form of the text.
                        s.leaveAnswer = failing(PipeKit::ApiClientError::badStatus(500));
                        g.removeUserFromAllGroups(reportTo<Unit>(report));
                    },
                    VelmoResourceError::internalError("Server error: 500")},
        FailureCase{"ListTimedOut",
                    [](Groups& g, FakeGroupService& s, auto report) {
                        // A time-out on the list becomes an internal error with the transport's
                        // text, not the resource error's own time-out case.
                        s.listAnswer = Observable<std::vector<Group>>::error(PipeKit::ApiClientError::timeout());
                        g.groups(false, reportTo<std::vector<GroupPtr>>(report));
                    },
                    VelmoResourceError::internalError(PipeKit::ApiClientError::timeout().localizedDescription())},
        FailureCase{"GroupReplyWithoutValueStillAnswers",
                    [](Groups& g, FakeGroupService& s, auto report) {
                        // A stream that completes without a group still answers the completion,
                        // with the internal error "No result".
                        s.groupAnswer = Observable<Group>::empty();
                        g.group("g7", reportTo<GroupPtr>(report));
                    },
                    VelmoResourceError::internalError("No result")}),
    [](const auto& info) { return info.param.name; });

TEST_F(GroupsTest, SuccessesReachTheCompletionOnce) {
    Calls<Unit> joined, left;
    Calls<GroupPtr> one;
    // The default answers are immediate, so each completion has run by the time its call returns.
    groups->addUserToGroup("g/1", joined.completion());
    groups->removeUserFromAllGroups(left.completion());
    service->groupAnswer = Observable<Group>::just(record("g/1", {"kor-user:u-bob"}));
    groups->group("g/1", one.completion());
    EXPECT_EQ(service->ids, (Names{"g/1", "g/1"}));  // handed on unchanged
    ASSERT_EQ(joined.tasks->size(), 1u);
    EXPECT_EQ(joined.tasks->at(0).kind(), Task<Unit>::Case::success);
    ASSERT_EQ(left.tasks->size(), 1u);
    EXPECT_EQ(left.tasks->at(0).kind(), Task<Unit>::Case::success);
    ASSERT_EQ(one.tasks->size(), 1u);
    // bob comes from the cache, so the single group arrives already resolved.
    EXPECT_EQ(one.tasks->at(0).value().value()->participants(), std::optional<Names>(Names{"bob"}));
}

TEST_F(GroupsTest, AnOperationStillPendingWhenTheGroupsGoesIsNeverAnswered) {
    PublishSubject<Unit> reply;
    service->joinAnswer = reply.asObservable();
    Calls<Unit> joined;
    // The join reply is held open while the service is released.
    groups->addUserToGroup("g1", joined.completion());
    std::weak_ptr<Groups> gone = groups;
    groups.reset();
    EXPECT_TRUE(gone.expired());  // the pending request does not keep it alive
    // A reply after the service is gone reaches no completion.
    reply.onNext(Unit{});
    EXPECT_TRUE(joined.tasks->empty());
}

// ----------------------------------------------------------------------------- events

TEST_F(GroupsTest, TheDelegateHearsEveryKindInTheServersOrderWhileNamesAreLookedUp) {
    const auto delegate = std::make_shared<RecordingDelegate>();
    groups->setDelegate(delegate);

    events->created.onNext(record("g1", {"kor-user:u-carol", "kor-user:u-ann"}));  // carol needs the server
    events->updated.onNext(record("g1", {"kor-user:u-bob"}));                     // from the cache at once
    events->removed.onNext("g2");
    events->deleted.onNext("g3");
    // carol's lookup holds back the new-group event, and every later event of any kind waits
    // behind it.
    EXPECT_TRUE(delegate->calls().empty());

    r.service->reply("kor-user:u-carol", {person("u-carol", "carol")});
    // One answer releases all four events in arrival order, each kind in its own line format.
    EXPECT_EQ(delegate->calls(), (Names{"new g1 [carol, ann]", "updated g1 [bob]", "left g2", "deleted g3"}));
}

TEST_F(GroupsTest, TheEventStreamsKeepTheServersOrderWithoutAnyDelegate) {
    Recorder<GroupPtr> created(groups->reactive().newGroupEvent());
    Recorder<GroupPtr> updated(groups->reactive().groupUpdatedEvent());
    Recorder<std::string> deleted(groups->reactive().groupDeletedEvent());
    Recorder<std::string> removed(groups->reactive().groupDidRemoveParticipantEvent());

    events->created.onNext(record("g1", {"kor-user:u-carol"}));
    events->created.onNext(record("g2", {"kor-user:u-dave"}));
    events->updated.onNext(record("g3", {"kor-user:u-ann"}));
    events->deleted.onNext("g4");
    events->removed.onNext("g5");
    // dave's answer releases nothing by itself: g2 was announced after g1, and g1's carol is still
    // being looked up.
    r.service->reply("kor-user:u-dave", {person("u-dave", "dave")});
    EXPECT_TRUE(created.values().empty());
    r.service->reply("kor-user:u-carol", {person("u-carol", "carol")});

    // Both creations arrive in announcement order, with g2's participants resolved.
    ASSERT_EQ(created.values().size(), 2u);
    EXPECT_EQ(created.values()[0]->groupId(), "g1");
    EXPECT_EQ(created.values()[1]->groupId(), "g2");
    EXPECT_EQ(created.values()[1]->participants(), std::optional<Names>(Names{"dave"}));
    // Each of the other kinds is delivered once.
    ASSERT_EQ(updated.values().size(), 1u);
    EXPECT_EQ(deleted.values(), Names{"g4"});
    EXPECT_EQ(removed.values(), Names{"g5"});
}

// How the delegate slot is handled before one event arrives, and how often each delegate hears it.
struct DelegateCase {
    std::string name;
    // Sets delegates on `groups`; returns the delegates whose calls are counted, strongly held.
    std::function<std::vector<std::shared_ptr<RecordingDelegate>>(Groups&, FakeGroupEvents&)> arrange;
    std::vector<std::size_t> expectedCalls;  // per returned delegate
};
[[maybe_unused]] void PrintTo(const DelegateCase& c, std::ostream* os) { *os << c.name; }

class DelegateSlot : public GroupsTest, public testing::WithParamInterface<DelegateCase> {};

TEST_P(DelegateSlot, EachEventReachesTheCurrentDelegateOnce) {
    const auto delegates = GetParam().arrange(*groups, *events);
    // One deletion event is fired after arrange, and each returned delegate's call count is
    // checked against its expected number.
    events->deleted.onNext("g9");
    ASSERT_EQ(delegates.size(), GetParam().expectedCalls.size());
    for (std::size_t i = 0; i < delegates.size(); ++i)
        EXPECT_EQ(delegates[i]->calls().size(), GetParam().expectedCalls[i]) << "delegate " << i;
}

// A fresh delegate, held only by whoever keeps the returned pointer.
auto made() { return std::make_shared<RecordingDelegate>(); }

INSTANTIATE_TEST_SUITE_P(
    Changes, DelegateSlot,
    testing::Values(
        DelegateCase{"NoneSet", [](Groups&, FakeGroupEvents&) { return std::vector{made()}; }, {0}},
        DelegateCase{"AnotherReplacesTheFirst",
                     [](Groups& g, FakeGroupEvents&) {
                         // Only the current delegate hears the event; the replaced one gets
                         // nothing.
                         auto first = made(), second = made();
                         g.setDelegate(first);
                         g.setDelegate(second);
                         return std::vector{first, second};
                     },
                     {0, 1}},
        DelegateCase{"SameOneTwice",
                     [](Groups& g, FakeGroupEvents&) {
                         // Setting the same delegate again must not add a second subscription that
                         // would double its calls.
                         auto only = made();
                         g.setDelegate(only);
                         g.setDelegate(only);
                         return std::vector{only};
                     },
                     {1}},
        DelegateCase{"SubscribedBeforeTheDelegate",
                     [](Groups& g, FakeGroupEvents&) {
                         auto only = made();
                         // Subscribing explicitly and then setting a delegate still gives one call
                         // per event.
                         g.subscribeToGroupsEvents();
                         g.setDelegate(only);
                         return std::vector{only};
                     },
                     {1}},
        DelegateCase{"ReleasedThenReplaced",
                     [](Groups& g, FakeGroupEvents& e) {
                         // The first delegate is released while still set. The event sent
                         // meanwhile reaches no one, and the next delegate hears only the later
                         // g9.
                         auto released = made();
                         g.setDelegate(released);
                         released.reset();
                         e.deleted.onNext("g-dropped");
                         auto next = made();
                         g.setDelegate(next);
                         return std::vector{next};
                     },
                     {1}},
        DelegateCase{"ClearedThenSetAgainLosesTheGap",
                     [](Groups& g, FakeGroupEvents& e) {
                         // While the slot is cleared, the g-gap event is dropped rather than
                         // queued, so the delegate counts only g9.
                         auto only = made();
                         g.setDelegate(only);
                         g.setDelegate(nullptr);
                         e.deleted.onNext("g-gap");
                         g.setDelegate(only);
                         return std::vector{only};
                     },
                     {1}},
        DelegateCase{"Cleared",
                     [](Groups& g, FakeGroupEvents&) {
                         // Clearing the slot stops the calls even though the test still holds the
                         // delegate.
                         auto only = made();
                         g.setDelegate(only);
                         g.setDelegate(nullptr);
                         return std::vector{only};
                     },
                     {0}}),
    [](const auto& info) { return info.param.name; });

TEST_F(GroupsTest, AGroupAnnouncedBeforeAnyDelegateIsNeitherResolvedNorReported) {
    // With no delegate there is no subscription, so this creation never starts a lookup of carol,
    // and setting a delegate later does not replay it.
    events->created.onNext(record("g1", {"kor-user:u-carol"}));
    const auto delegate = made();
    groups->setDelegate(delegate);
    EXPECT_EQ(r.service->pendingCount(), 0u);
    EXPECT_TRUE(delegate->calls().empty());
}

// A kind whose stream fails stops alone: the failure is logged and the other kinds go on.
TEST_F(GroupsTest, AFailedEventStreamStopsOnlyItsOwnKind) {
    // Captures the log lines for the whole test.
    velmotest::LogCapture log;
    const auto delegate = made();
    groups->setDelegate(delegate);
    events->created.onError(std::make_exception_ptr(PipeKit::ApiClientError::couldNotEncodeJSON()));
    events->deleted.onNext("g3");
    // g4 has no participants, so its update needs no lookup and is reported at once.
    events->updated.onNext(record("g4", {}));
    EXPECT_EQ(delegate->calls(), (Names{"deleted g3", "updated g4 []"}));
    bool logged = false;
    // Passes if any captured line names the ended new-group stream; other lines are ignored.
    for (const auto& line : log.lines()) logged = logged || line.find("Group events (new group) ended") != std::string::npos;
    EXPECT_TRUE(logged);
}

// The real event handler over the server-event dispatcher: a malformed group is logged and skipped,
// and the delegate hears the events after it.
TEST_F(GroupsTest, AMalformedGroupEventIsLoggedAndSkipped) {
    // A verbose capture on the shared KorKit log, removed by name before the checks so later tests
    // do not keep writing to it.
    auto capture = std::make_shared<platform::log::CapturingDestination>("GroupsTest.kor");
    capture->outputLevel = platform::log::Level::verbose;
    KorKit::KorLog::sharedInstance().add(capture);
    const auto dispatcher = KorKit::KorEventHandler::create();
    // A real event handler fed by the dispatcher takes the place of the fake subjects.
    const auto real = Groups::create(service, KorKit::KorGroupEventHandler::create(dispatcher), r.resolver);
    const auto delegate = made();
    real->setDelegate(delegate);

    using Json = nlohmann::json;
    auto push = [&](const std::string& pathname, const std::string& method, const Json& body) {
        // Each push is shaped like a server-sent message with id -1, which the dispatcher routes
        // by pathname and method.
        dispatcher->handle({{"id", -1}, {"pathname", pathname}, {"method", method}, {"body", body}});
    };
    const Json owner = {{"alias", "o"}, {"domain", "example.org"}, {"email", "o@example.org"}, {"username", "o"},
                        {"id", "u-owner"}, {"mobilePhone", Json::array()}};
    // On /userGroup, post is a new group and put is an update; this post carries only an id and
    // cannot be decoded.
    push("/userGroup", "post", {{"groupId", "broken"}});
    push("/userGroup", "put", {{"groupId", "g1"}, {"name", "Team"}, {"participants", {"kor-user:u-ann"}}, {"owner", owner}});
    // Here the owner is a full user object, unlike the bare id in the fakes' records.
    push("/userGroup", "post", {{"groupId", "g2"}, {"name", "Crew"}, {"participants", Json::array()}, {"owner", owner}});
    KorKit::KorLog::sharedInstance().remove("GroupsTest.kor");

    // Only the two well-formed events reach the delegate, in order, and the dropped one leaves a
    // log line.
    EXPECT_EQ(delegate->calls(), (Names{"updated g1 [ann]", "new g2 []"}));
    const auto lines = capture->lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Dropped a new group event") != std::string::npos;
    }));
}

// Delegates set and cleared from several threads while events arrive: nothing breaks, and once the
// storm is over one set of subscriptions is left, so an event reaches the last delegate once.
TEST_F(GroupsTest, TheDelegateMayBeSetFromSeveralThreadsWhileEventsArrive) {
    std::atomic<bool> done{false};
    // One thread fires deletions nonstop while four threads replace or clear the delegate 200
    // times each, with every third set being null.
    std::thread emitter([&] {
        while (!done.load()) events->deleted.onNext("g-storm");
    });
    std::vector<std::thread> setters;
    for (int t = 0; t < 4; ++t) {
        setters.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The getter is read between sets so that it, too, runs under contention.
                groups->setDelegate((i + t) % 3 == 0 ? nullptr : made());
                (void)groups->delegate();
            }
        });
    }
    for (auto& setter : setters) setter.join();
    done = true;
    emitter.join();

    const auto last = made();
    // Clearing and then setting leaves a single subscription, so one event gives exactly one call.
    groups->setDelegate(nullptr);
    groups->setDelegate(last);
    events->deleted.onNext("g-after");
    EXPECT_EQ(last->calls(), Names{"deleted g-after"});
}

// ----------------------------------------------------------------------------- on the entry object

TEST(VelmoClientGroupsTest, ARefusalBeforeSignInIsNotKeptAndEachUserGetsItsOwnService) {
    const auto kor = kitfakes::FakeKorClient::make();
    // Configures the process-wide client over a fake server client; the configure at the end
    // installs fresh fakes again.
    VelmoKit::VelmoClient::configure({}, {kor, std::make_shared<kitfakes::FakeStack>(),
                                          platform::device::BackgroundTasks::create()});
    const auto client = VelmoKit::VelmoClient::client();

    // Nobody is signed in, so the service is refused.
    const auto before = client->groups();
    EXPECT_EQ(before.kind(), VelmoKit::VelmoService<Groups>::Case::error);

    kor->setUserSession(kitfakes::signedInUser());
    const auto first = client->groups();
    ASSERT_EQ(first.kind(), VelmoKit::VelmoService<Groups>::Case::success);
    // The same user asking twice gets the same service object.
    EXPECT_EQ(client->groups().value(), first.value());

    auto other = kitfakes::signedInUser();
    // A different user id gets a new service rather than the first user's.
    other.session.userDetail.userId = "someone-else";
    kor->setUserSession(other);
    const auto second = client->groups();
    ASSERT_EQ(second.kind(), VelmoKit::VelmoService<Groups>::Case::success);
    EXPECT_NE(second.value(), first.value());
    // Fresh fakes keep this test's signed-in session out of the shared client for the tests that
    // follow.
    VelmoKit::VelmoClient::configure({}, {kitfakes::FakeKorClient::make(), std::make_shared<kitfakes::FakeStack>(),
                                          platform::device::BackgroundTasks::create()});
}

}  // namespace groups_test
