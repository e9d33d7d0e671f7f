/*
 * Formats an error case's name, followed by its labelled, quoted payload in brackets.
 */
#include "VelmoKit/ErrorText.hpp"

#include "KorKit/Description.hpp"

namespace VelmoKit::errortext {

std::string caseText(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> payload) {
    std::string text(name);
    // A case without payload is its bare name, for example "forbidden", with no brackets.
    if (payload.size() == 0) return text;
    text += '(';
    bool first = true;
    for (const auto& [label, value] : payload) {
        if (!first) text += ", ";
        first = false;
        text += label;
        text += ": ";
        text += KorKit::description::quoted(value);
    }
    return text + ')';
}

}  // namespace VelmoKit::errortext
