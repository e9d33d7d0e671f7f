#pragma once

#include <string>
#include <vector>

#include "VelmoKit/Resolver/UserResolver.hpp"
#include "platform/rx/Observable.hpp"

// How chats name their participants: the list text of a failed participant operation, and the
// name look-ups that turn user references into what the server or the application reads.
// Free functions over values; safe from any thread.
namespace VelmoKit::ParticipantNames {

// The resource text of an operation on `references`, as the caller gave them: "[", each reference
// as a JSON string (quotes, backslashes and control characters escaped), separated by ", ", "]".
// An empty list gives "[]".
std::string listText(const std::vector<std::string>& references);

// The sender's address without a leading "kor-user:"; the same text elsewhere in it stays.
std::string withoutAddressPrefix(const std::string& owner);

// The look-ups for a list of references, one per entry (duplicates kept), all running at once;
// one list of answers in the references' order. A reference that does not resolve, whose look-up
// fails, or whose resolved name is empty stands for itself. Never fails.
platform::rx::Observable<std::vector<std::string>> usernames(const std::shared_ptr<UserResolver>& resolver,
                                                             const std::vector<std::string>& references);
platform::rx::Observable<std::vector<std::string>> gatewayUsernames(const std::shared_ptr<UserResolver>& resolver,
                                                                    const std::vector<std::string>& references);
platform::rx::Observable<std::vector<std::string>> korUris(const std::shared_ptr<UserResolver>& resolver,
                                                           const std::vector<std::string>& references);

// One reference's user name, the reference itself when that is empty or not found.
platform::rx::Observable<std::string> username(const std::shared_ptr<UserResolver>& resolver, const std::string& reference);

}  // namespace VelmoKit::ParticipantNames
