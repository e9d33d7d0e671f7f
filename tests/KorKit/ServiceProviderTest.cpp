/*
 * Checks which capability name ServiceProvider requires for each ServiceKind, and that the
 * register provider builds a new RegisterService over one shared SocketHolder on each call. It
 * also checks how CapabilityValidator matches capabilities of user and domain scope against a
 * service kind, and the raw-value mapping and ordering of Level.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FakeSocketClient.hpp"
#include "KorKit/CapabilityValidator.hpp"
#include "KorKit/Client/Level.hpp"
#include "KorKit/Register/RegisterService.hpp"
#include "KorKit/ServiceProvider.hpp"
#include "KorKit/User/CapabilityError.hpp"

namespace {

using KorKit::Capability;
using KorKit::CapabilityValidator;
using KorKit::ServiceKind;
using KorKit::ServiceProvider;

TEST(ServiceProvider, NamesTheCapabilityOfEachGatedService) {
    struct Case {
        ServiceKind kind;
        std::optional<std::string> capability;
    };
    // Only chat, contact, presence and conferenceLog are gated; conferenceLog requires
    // "+call-history", and the other five kinds require no capability.
    const std::vector<Case> cases = {
        {ServiceKind::chat, "chat"},           {ServiceKind::contact, "contact"},
        {ServiceKind::presence, "presence"},   {ServiceKind::conferenceLog, "+call-history"},
        {ServiceKind::register_, std::nullopt}, {ServiceKind::call, std::nullopt},
        {ServiceKind::user, std::nullopt},     {ServiceKind::fileSharing, std::nullopt},
        {ServiceKind::groups, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ServiceProvider::requiredCapability(c.kind), c.capability);
}

TEST(ServiceProvider, BuildsANewRegisterServiceOverTheSameHolderWithOrWithoutValidator) {
    KorKit::SocketHolder holder(nullptr);
    const auto provider = ServiceProvider::registerService(holder);
    EXPECT_EQ(provider.kind(), ServiceKind::register_);
    // The register service needs no capability, so it builds both without a validator and with an
    // empty one.
    const auto first = provider.createAs<KorKit::RegisterService>(std::nullopt);
    const auto second = provider.createAs<KorKit::RegisterService>(CapabilityValidator{});
    ASSERT_TRUE(first && second);
    // Each createAs call builds a distinct instance.
    EXPECT_NE(first, second);

    // Services hold the holder, not its socket: a socket put in later serves both.
    const auto socket = kortest::FakeSocketClient::create();
    holder.accept(socket);
    EXPECT_EQ(first->socketClient().value(), socket);
    EXPECT_EQ(second->socketClient().value(), socket);
}

TEST(CapabilityValidator, MatchesExactNamesOfEitherScope) {
    const auto validator = [](std::vector<Capability> capabilities) { return CapabilityValidator{std::move(capabilities)}; };
    EXPECT_TRUE(validator({Capability::user("chat")}).hasPermission(ServiceKind::chat));
    EXPECT_TRUE(validator({Capability::domain("chat")}).hasPermission(ServiceKind::chat));
    // The tests expect domain "contact" to be refused while user "contacts" is granted, and the
    // next check shows matching is case-sensitive.
    EXPECT_FALSE(validator({Capability::domain("contact")}).hasPermission(ServiceKind::contact));
    EXPECT_FALSE(validator({Capability::domain("Contacts")}).hasPermission(ServiceKind::contact));
    EXPECT_TRUE(validator({Capability::user("contacts")}).hasPermission(ServiceKind::contact));
    EXPECT_TRUE(validator({Capability::user("presence")}).hasPermission(ServiceKind::presence));
    // A domain "+call-history" capability does not grant conferenceLog.
    EXPECT_FALSE(validator({Capability::domain("+call-history")}).hasPermission(ServiceKind::conferenceLog));
    // An empty validator refuses every one of these kinds, groups included.
    for (const auto kind : {ServiceKind::chat, ServiceKind::contact, ServiceKind::presence, ServiceKind::groups})
        EXPECT_FALSE(validator({}).hasPermission(kind));
}

TEST(Level, RawValuesAndOrder) {
    // Raw values 0 to 6 map from verbose to none; values outside that range give nullopt.
    EXPECT_EQ(KorKit::levelFromRawValue(0), KorKit::Level::verbose);
    EXPECT_EQ(KorKit::levelFromRawValue(6), KorKit::Level::none);
    EXPECT_EQ(KorKit::levelFromRawValue(7), std::nullopt);
    EXPECT_EQ(KorKit::levelFromRawValue(-1), std::nullopt);
    // Levels order by severity, with none above severe.
    EXPECT_LT(KorKit::Level::debug, KorKit::Level::info);
    EXPECT_GT(KorKit::Level::none, KorKit::Level::severe);
}

}  // namespace
