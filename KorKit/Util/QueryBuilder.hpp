#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace KorKit {

// Turns a path and its optional query parameters into the "pathname" of a request envelope.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
class QueryBuilder {
public:
    // Text, integer, Boolean, or a list of texts (written ["a", "b"]).
    using Value = std::variant<std::string, std::int64_t, bool, std::vector<std::string>>;
    using Params = std::map<std::string, std::optional<Value>>;

    QueryBuilder(std::string url, Params params) : url_(std::move(url)), params_(std::move(params)) {}

    const std::string& url() const { return url_; }
    const Params& params() const { return params_; }

    // The path, percent-encoded where a path may not hold a character, then "?" and the
    // parameters that have a value as name=value joined by "&", each percent-encoded as a query
    // component; no "?" when no parameter has a value.
    std::string build() const;

    // The text form of a value before encoding.
    static std::string textForm(const Value& value);

private:
    std::string url_;
    Params params_;
};

}  // namespace KorKit
