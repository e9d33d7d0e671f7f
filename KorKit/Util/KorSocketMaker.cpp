#include "KorKit/Util/KorSocketMaker.hpp"

namespace KorKit {

SocketBuilder::SocketMaker transportSocketMaker() {
    return [](const std::string&, const KorSocketOptions&, std::shared_ptr<PipeKit::SocketEventHandler>,
              SocketBuilder::ConnectionAction) -> SocketBuilder::SocketPtr { return nullptr; };
}

}  // namespace KorKit
