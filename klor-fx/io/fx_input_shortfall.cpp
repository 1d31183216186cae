/*
 * Detects an input container that ended before its header said it would, by reading libsndfile's
 * log for per-container correction lines. When the encoding has a fixed frame size, the header's
 * byte count is turned into a promised frame count. numberAfter pulls a number from the log,
 * shortfallFromLog dispatches on the container, and oggStreamIsComplete reads the last Ogg page's
 * flag straight from the file. shortfallWarning words the result with or without a promised count.
 */
#include "fx_input_shortfall.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace klorfx {

namespace {

// Bytes per sample of the encodings whose frames are a fixed size; 0 for
// the others, whose data size says nothing simple about frames.
int64_t bytesPerSample(int format) {
    // Fixed sizes only. For example, PCM_24 is 3 bytes, so a stereo frame is 6 bytes.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            return 1;
        case SF_FORMAT_PCM_16:
            return 2;
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            return 4;
        case SF_FORMAT_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

// The number after `key` (and any spaces and colon) on the first line
// holding `key`, when that line also holds `also` (empty: any line). -1
// when absent.
int64_t numberAfter(const std::string& log, const std::string& key, const std::string& also) {
    // Keys that begin with "\n" match only at a line start, and `also` filters lines. A negative
    // or missing number moves the scan on to the next occurrence.
    size_t at = 0;
    while ((at = log.find(key, at)) != std::string::npos) {
        // For a key beginning with '\n', rfind finds that very newline, so the line taken is the
        // one after it.
        const size_t lineStart = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        const size_t lineEnd = log.find('\n', at);
        const std::string line = log.substr(lineStart, lineEnd == std::string::npos ? std::string::npos
                                                                                     : lineEnd - lineStart);
        at += key.size();
        if (!also.empty() && line.find(also) == std::string::npos) continue;
        // Parses from just past the key. For "\ndata : 192000 (should be 115182)" it skips " : "
        // and reads 192000, the header's own value rather than the corrected one.
        const char* text = log.c_str() + at;
        while (*text == ' ' || *text == ':') ++text;
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (end != text && value >= 0) return value;
    }
    return -1;
}

}  // namespace

Shortfall shortfallFromLog(const std::string& log, int format, int channels) {
    Shortfall result;
    // Zero for variable-size encodings. Then `promised` stays -1 while `endsEarly` can still be
    // set.
    const int64_t frameBytes = bytesPerSample(format) * channels;
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX: {
            const int64_t bytes = numberAfter(log, "\ndata", "should be");
            // For example, 16-bit stereo has frameBytes 4, so data of 192000 bytes promises 48000
            // frames.
            if (bytes >= 0 && frameBytes > 0) result.promised = bytes / frameBytes;
            result.endsEarly = bytes >= 0;
            break;
        }
        case SF_FORMAT_AU: {
            const int64_t bytes = numberAfter(log, "Data Size", "should be");
            if (bytes >= 0 && frameBytes > 0) result.promised = bytes / frameBytes;
            result.endsEarly = bytes >= 0;
            break;
        }
        case SF_FORMAT_W64: {
            // Only the outer size is corrected; the data chunk's size
            // counts its own 24-byte header.
            if (numberAfter(log, "\nriff", "should be") < 0) break;
            const int64_t bytes = numberAfter(log, "\ndata", "");
            // For example, a data size of 192024 leaves 192000 bytes; with 4-byte frames that is
            // 48000 frames.
            if (bytes >= 24 && frameBytes > 0) result.promised = (bytes - 24) / frameBytes;
            result.endsEarly = true;
            break;
        }
        case SF_FORMAT_AIFF:
            // AIFF's log gives the frame count directly, so no division is needed.
            result.promised = numberAfter(log, "Frame count read from 'COMM' chunk (", "");
            result.endsEarly = result.promised >= 0;
            break;
        case SF_FORMAT_RF64:
            result.promised = numberAfter(log, "'ds64' chunk of ", "");
            result.endsEarly = result.promised >= 0;
            break;
        default:
            break;
    }
    return result;
}

bool oggStreamIsComplete(int fd) {
    // A page is at most 65307 bytes: the last one starts in the tail.
    constexpr off_t kTail = 65536 + 27;
    // With no descriptor, or nothing readable, the answer is true, so no warning is raised.
    if (fd < 0) return true;
    struct stat st;
    std::vector<unsigned char> tail;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        const off_t start = st.st_size > kTail ? st.st_size - kTail : 0;
        tail.resize(static_cast<size_t>(st.st_size - start));
        const ssize_t n = pread(fd, tail.data(), tail.size(), start);
        tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    static const unsigned char kCapture[4] = {'O', 'g', 'g', 'S'};
    // The scan runs backwards from six bytes before the end, so tail[at + 5] stays in bounds. The
    // first "OggS" found from the end is taken as the last page.
    for (size_t at = tail.size() >= 6 ? tail.size() - 6 : 0; tail.size() >= 6; --at) {
        if (std::memcmp(&tail[at], kCapture, 4) == 0) return (tail[at + 5] & 0x04) != 0;
        if (at == 0) break;
    }
    return true;  // no page found: nothing to say
}

// Picks the wording by whether the header gave a number.
std::string shortfallWarning(const std::string& name, const Shortfall& shortfall, int64_t framesRead) {
    if (shortfall.promised >= 0) {
        return "'" + name + "' ends early: its header promises " + std::to_string(shortfall.promised) +
               " frames, " + std::to_string(framesRead) + " were read";
    }
    return "'" + name + "' ends early (no end-of-stream mark): " + std::to_string(framesRead) +
           " frames were read";
}

}  // namespace klorfx
