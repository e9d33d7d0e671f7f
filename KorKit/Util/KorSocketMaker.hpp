#pragma once

#include "KorKit/Util/SocketBuilder.hpp"

namespace KorKit {

// Builds the transport's application-server socket with the given options.
SocketBuilder::SocketMaker transportSocketMaker();

}  // namespace KorKit
