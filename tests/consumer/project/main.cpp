// Includes the kit's entry header, so every public header it pulls in must come from the
// installed tree, and calls into the library, so the installed libraries must link and load.
#include <cstdio>
#include <string>

#include "VelmoKit/Client/PermissionError.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"

int main() {
    const VelmoKit::VelmoClient::Options options;
    const std::string text = VelmoKit::PermissionError::notGranted("VideoPermission").description();
    if (options.korUrl != VelmoKit::VelmoClientOptions::developmentUrl ||
        text.find("VideoPermission") == std::string::npos) {
        std::fprintf(stderr, "unexpected values from the installed kit: %s\n", text.c_str());
        return 1;
    }
    std::printf("installed kit: %s\n", text.c_str());
    return 0;
}
