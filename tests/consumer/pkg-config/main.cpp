// Built with nothing but the flags pkg-config gives for the installed kit.
#include <cstdio>
#include <string>

#include "VelmoKit/Client/PermissionError.hpp"

int main() {
    const std::string text = VelmoKit::PermissionError::notGranted("ContactsPermission").description();
    if (text.find("ContactsPermission") == std::string::npos) {
        std::fprintf(stderr, "unexpected text from the installed kit: %s\n", text.c_str());
        return 1;
    }
    std::printf("installed kit through pkg-config: %s\n", text.c_str());
    return 0;
}
