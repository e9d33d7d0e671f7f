/*
 * Turns user references into the names chats show or send. Each list form runs one resolver
 * look-up per reference through lookUpInOrder, so every look-up starts at once while the answers
 * keep the references' order. Each look-up passes through orReference, which swaps an empty answer
 * for the reference itself. listText and withoutAddressPrefix are plain string helpers with no
 * look-up.
 */
#include "VelmoKit/Chat/ParticipantNames.hpp"

#include <nlohmann/json.hpp>

#include "KorKit/Client/KorClient.hpp"
#include "VelmoKit/Extensions/InOrder.hpp"

namespace VelmoKit::ParticipantNames {

using platform::rx::Observable;

namespace {

// A resolved name that came back empty would reach the server or the application as an empty
// participant; the reference the caller gave still names the user.
Observable<std::string> orReference(const Observable<std::string>& lookUp, const std::string& reference) {
    // Only values the look-up emits are mapped, one out for each one in. For example, "ann"
    // resolving to "" gives "ann", and resolving to "Ann Lee" keeps "Ann Lee".
    return lookUp.map([reference](const std::string& name) { return name.empty() ? reference : name; });
}

template <class F>
Observable<std::vector<std::string>> each(const std::vector<std::string>& references, F lookUp) {
    // Each reference becomes its own inner stream, and the list follows the references' order. For
    // ["bo", "ann"], where "ann" answers first, the list is still the name for "bo", then the name
    // for "ann".
    return lookUpInOrder(references, [lookUp](const std::string& reference) { return orReference(lookUp(reference), reference); });
}

}  // namespace

std::string listText(const std::vector<std::string>& references) {
    std::string text = "[";
    for (std::size_t i = 0; i < references.size(); ++i) {
        // The separator goes before every entry but the first, so no trailing ", " is left.
        if (i > 0) text += ", ";
        // Replaces bytes that are not UTF-8 rather than throwing: the text only names a failure.
        text += nlohmann::json(references[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return text + "]";
}

std::string withoutAddressPrefix(const std::string& owner) {
    // compare clamps its count to the owner's length, so an owner shorter than the prefix just
    // fails to match. Position 0 never throws, even for an empty owner.
    const std::string prefix = KorKit::KorClient::korUriPrefix;
    if (owner.compare(0, prefix.size(), prefix) == 0) return owner.substr(prefix.size());
    return owner;
}

// The three list forms differ only in the resolver call each reference is given to.
Observable<std::vector<std::string>> usernames(const std::shared_ptr<UserResolver>& resolver,
                                               const std::vector<std::string>& references) {
    return each(references, [resolver](const std::string& reference) { return resolver->username(reference); });
}

Observable<std::vector<std::string>> gatewayUsernames(const std::shared_ptr<UserResolver>& resolver,
                                                      const std::vector<std::string>& references) {
    return each(references, [resolver](const std::string& reference) { return resolver->gatewayUsername(reference); });
}

Observable<std::vector<std::string>> korUris(const std::shared_ptr<UserResolver>& resolver,
                                             const std::vector<std::string>& references) {
    return each(references, [resolver](const std::string& reference) { return resolver->korUri(reference); });
}

// A single look-up needs no ordering, only the empty-name fallback.
Observable<std::string> username(const std::shared_ptr<UserResolver>& resolver, const std::string& reference) {
    return orReference(resolver->username(reference), reference);
}

}  // namespace VelmoKit::ParticipantNames
