#pragma once

namespace VelmoKit {

// The words naming where a contact comes from (the `source` of the server's records).
//
// Threads: constants only; readable from any thread.
struct ContactSource {
    // The user's own server-side contacts: the only editable ones.
    static constexpr const char* kor = "kor";
    // Contacts uploaded from a device's address book, fetched per device id.
    static constexpr const char* device = "device";
    // Server-side contacts of the user's domain; read-only.
    static constexpr const char* domain = "domain";
    // Fixed server-side contacts; read-only.
    static constexpr const char* static_ = "static";
};

}  // namespace VelmoKit
