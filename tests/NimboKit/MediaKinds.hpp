#pragma once

#include "NimboKit/Conference/FeedConstraint.hpp"

// Short names of the two media kinds, so that the suites' tables of cases read as lists of kinds.
namespace nimbotest {

inline constexpr auto video = NimboKit::FeedConstraint::video;
inline constexpr auto audio = NimboKit::FeedConstraint::audio;

}  // namespace nimbotest
