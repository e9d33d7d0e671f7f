#pragma once

#include <memory>
#include <string>

namespace platform::webrtc {

// A data channel opened by the remote side. The engine negotiates no data channels (it rejects
// their media sections), so none is ever opened; the type exists for the delegate's callback.
class DataChannel {
public:
    static std::shared_ptr<DataChannel> create(std::string label) {
        return std::shared_ptr<DataChannel>(new DataChannel(std::move(label)));
    }
    const std::string& label() const { return label_; }

private:
    explicit DataChannel(std::string label) : label_(std::move(label)) {}
    std::string label_;
};

}  // namespace platform::webrtc
