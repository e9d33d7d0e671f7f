/*
 * Derives three chat streams from the same published event channel, telling them apart by whether
 * the event carries a path parameter and by its method. For example, POST "/chat/42" is a message,
 * PUT "/chat/42" is an update and POST "/chat" is a new chat. An event with a parameter and any
 * other method, such as DELETE "/chat/42", reaches none of them. Each stream decodes the events it
 * keeps and drops those that fail.
 */
#include "KorKit/Chat/Event/ChatEventHandler.hpp"

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"

namespace KorKit {

namespace {

using Domain = KorEventHandler::DomainEvent;
using KorEvent = KorEventHandler::KorEvent;

// Both spellings of the deletion method count, so a "del" event without a parameter is not taken
// for a new chat.
bool isDeletion(const std::string& method) { return method == APIMethod::delete_ || method == "del"; }

platform::rx::Observable<ChatDetail> newChats(const platform::rx::Observable<KorEvent>& events) {
    return events
        .filter([](const KorEvent& event) {
            return event.domainEvent == Domain::chat && !event.param && !isDeletion(event.method);
        })
        .compactMap([](const KorEvent& event) { return feature::decodeEvent<ChatDetail>(event, "new chat"); });
}

platform::rx::Observable<ChatDetail> updatedChats(const platform::rx::Observable<KorEvent>& events) {
    return events
        .filter([](const KorEvent& event) {
            return event.domainEvent == Domain::chat && event.param && event.method == APIMethod::put;
        })
        .compactMap([](const KorEvent& event) { return feature::decodeEvent<ChatDetail>(event, "chat update"); });
}

platform::rx::Observable<ChatMessage> newMessages(const platform::rx::Observable<KorEvent>& events) {
    return events
        .filter([](const KorEvent& event) {
            return event.domainEvent == Domain::chat && event.param && event.method == APIMethod::post;
        })
        .compactMap([](const KorEvent& event) { return feature::decodeEvent<ChatMessage>(event, "chat message"); });
}

}  // namespace

std::shared_ptr<KorChatEventHandler> KorChatEventHandler::create(std::shared_ptr<KorEventHandler> korEventHandler) {
    return std::shared_ptr<KorChatEventHandler>(new KorChatEventHandler(std::move(korEventHandler)));
}

// Each stream calls publishEventChannel on its own; korEventHandler_ is ready first only because
// it is declared before the streams.
KorChatEventHandler::KorChatEventHandler(std::shared_ptr<KorEventHandler> korEventHandler)
    : korEventHandler_(std::move(korEventHandler)),
      newChatEvent_(newChats(korEventHandler_->publishEventChannel())),
      updatedChatEvent_(updatedChats(korEventHandler_->publishEventChannel())),
      newMessageEvent_(newMessages(korEventHandler_->publishEventChannel())) {}

}  // namespace KorKit
