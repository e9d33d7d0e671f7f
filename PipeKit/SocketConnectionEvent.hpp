#pragma once

#include <exception>

namespace PipeKit {

// One change of a request client's connection.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
class SocketConnectionEvent {
public:
    enum class Case { error, connected, disconnected };

    static SocketConnectionEvent error(std::exception_ptr error) { return SocketConnectionEvent(Case::error, std::move(error)); }
    static SocketConnectionEvent connected() { return SocketConnectionEvent(Case::connected, nullptr); }
    static SocketConnectionEvent disconnected() { return SocketConnectionEvent(Case::disconnected, nullptr); }

    Case kind() const { return kind_; }
    const std::exception_ptr& errorValue() const { return error_; }

    // An error event equals nothing, not even itself: two closes with errors are never "the same".
    friend bool operator==(const SocketConnectionEvent& a, const SocketConnectionEvent& b) {
        return a.kind_ != Case::error && a.kind_ == b.kind_;
    }

private:
    SocketConnectionEvent(Case kind, std::exception_ptr error) : kind_(kind), error_(std::move(error)) {}

    Case kind_;
    std::exception_ptr error_;
};

}  // namespace PipeKit
