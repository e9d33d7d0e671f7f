/*
 * Turns JSON values from the file server into the file event and upload-settings records, filling
 * defaults where the settings leave a field out.
 */
#include "PipeKit/Model/FileEvent.hpp"

namespace PipeKit {

FileEvent FileEvent::decode(const platform::json::Value& v) {
    FileEvent event;
    event.uploadId = v.get<std::string>("uploadId");
    // Only uploadId sits at the top level; the other fields are read from the nested "file"
    // object.
    const auto file = v["file"];
    event.key = file.get<std::string>("key");
    event.originalFileName = file.get<std::string>("originalFileName");
    event.owner = file.get<std::string>("owner");
    event.size = file.get<std::int64_t>("size");
    return event;
}

FileSettings FileSettings::decode(const platform::json::Value& v) {
    // Checked first, so a non-object is rejected before any field is read or defaulted.
    v.requireObject();
    FileSettings settings;
    // A malformed "accepts" list is only informative: it never spoils the settings.
    try {
        settings.accepts = v.getIfPresent<std::vector<std::string>>("accepts");
    } catch (const platform::json::DecodingError&) {
        settings.accepts.reset();
    }
    // An absent chunkSize gives 10240 and an absent transmissionDelay gives 0, the same defaults
    // as the struct's members; an absent maxFileSize stays empty.
    settings.chunkSize = v.getIfPresent<std::int64_t>("chunkSize").value_or(10240);
    settings.transmissionDelay = v.getIfPresent<std::int64_t>("transmissionDelay").value_or(0);
    settings.maxFileSize = v.getIfPresent<std::int64_t>("maxFileSize");
    return settings;
}

}  // namespace PipeKit
