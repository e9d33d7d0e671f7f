#pragma once

namespace VelmoKit {

// Which media streams of a call to select: this device's, the other side's, or both.
enum class MediaStreamType { local, remote, all };

}  // namespace VelmoKit
