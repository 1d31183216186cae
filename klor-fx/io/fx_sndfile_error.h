// libsndfile's error text, trimmed to fit inside one klor-fx message: its
// texts may start with "Error : " and end with a full stop.
#pragma once

#include <sndfile.h>

#include <string>

namespace klorfx {

// The last error of `file`, or of the last failed sf_open when null. Inline:
// two callers, and no object of its own in the build of klor-fx.
inline std::string sndfileError(SNDFILE* file) {
    std::string text = sf_strerror(file);
    const std::string prefix = "Error : ";
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace klorfx
