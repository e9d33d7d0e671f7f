#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace VelmoKit::errortext {

// The printed form of one case of the kit's error enumerations: its name, followed by its
// labelled payload in brackets when it has one: internalError(description: "Server error: 500").
std::string caseText(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> payload = {});

// What the errors' payload getters return for a case that carries no such payload.
inline const std::string kNone;

}  // namespace VelmoKit::errortext
