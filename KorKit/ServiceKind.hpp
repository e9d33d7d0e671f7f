#pragma once

namespace KorKit {

// The services the service provider builds, one per case of it.
enum class ServiceKind { register_, call, user, chat, contact, presence, conferenceLog, fileSharing, groups };

}  // namespace KorKit
