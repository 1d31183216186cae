/*
 * Maps --format keys and file-name extensions to libsndfile containers, keeping only those the
 * linked library reports. It picks an output format word by trying candidate subtypes in order
 * until sf_format_check accepts one for the input's rate and channel count. The library's
 * container and subtype lists are fetched once through sf_command and cached in function-local
 * statics, so every later lookup reuses them. chooseOutputFormat settles the container first, then
 * the candidate encodings, then the endianness. The same table and writability probe build the
 * --list-formats listing.
 */
#include "fx_formats.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace klorfx {

namespace {

// A container klor-fx can name. `extensions` lists the file-name endings
// that select it; `subtype` is the encoding such an ending implies
// (".opus" is Ogg with Opus), or 0.
struct Container {
    // `key` is matched against the lowercased --format text; `major` is the libsndfile container
    // constant that the chosen format word is built on.
    const char* key;
    int major;
    std::vector<const char*> extensions;
    int subtype;
};

// Built on first call. Order matters: byKey and byExtension return the first match, and
// listFormats prints in this order. "ogg" and "opus" share SF_FORMAT_OGG and differ only by their
// implied subtype.
const std::vector<Container>& containers() {
    static const std::vector<Container> table = {
        {"wav", SF_FORMAT_WAV, {"wav", "wave"}, 0},
        {"wavex", SF_FORMAT_WAVEX, {}, 0},
        {"aiff", SF_FORMAT_AIFF, {"aiff", "aif", "aifc"}, 0},
        {"au", SF_FORMAT_AU, {"au", "snd"}, 0},
        {"caf", SF_FORMAT_CAF, {"caf"}, 0},
        {"flac", SF_FORMAT_FLAC, {"flac"}, 0},
        {"ogg", SF_FORMAT_OGG, {"ogg", "oga"}, 0},
        {"opus", SF_FORMAT_OGG, {"opus"}, SF_FORMAT_OPUS},
        {"w64", SF_FORMAT_W64, {"w64"}, 0},
        {"rf64", SF_FORMAT_RF64, {"rf64"}, 0},
        {"raw", SF_FORMAT_RAW, {"raw", "pcm"}, 0},
        {"mat4", SF_FORMAT_MAT4, {}, 0},
        {"mat5", SF_FORMAT_MAT5, {"mat"}, 0},
        {"paf", SF_FORMAT_PAF, {"paf"}, 0},
        {"svx", SF_FORMAT_SVX, {"svx", "8svx", "iff"}, 0},
        {"nist", SF_FORMAT_NIST, {"nist", "sph"}, 0},
        {"voc", SF_FORMAT_VOC, {"voc"}, 0},
        {"ircam", SF_FORMAT_IRCAM, {"sf", "ircam"}, 0},
        {"avr", SF_FORMAT_AVR, {"avr"}, 0},
        {"htk", SF_FORMAT_HTK, {"htk"}, 0},
        {"sds", SF_FORMAT_SDS, {"sds"}, 0},
        {"sd2", SF_FORMAT_SD2, {"sd2"}, 0},
        {"wve", SF_FORMAT_WVE, {"wve"}, 0},
        {"xi", SF_FORMAT_XI, {"xi"}, 0},
        {"mpc2k", SF_FORMAT_MPC2K, {}, 0},
        {"pvf", SF_FORMAT_PVF, {"pvf"}, 0},
        {"mpeg", SF_FORMAT_MPEG, {"mp3"}, SF_FORMAT_MPEG_LAYER_III},
    };
    return table;
}

// Each byte goes through unsigned char because std::tolower is undefined for negative char values
// other than EOF.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Asks how many entries there are, then fetches each by index: `info.format` goes in as the index
// and comes back as the format constant. An entry whose query fails is skipped, so the list may be
// shorter than the count. A failed count query leaves `count` at 0 and gives an empty list.
std::vector<int> enumerate(int countCommand, int itemCommand) {
    int count = 0;
    sf_command(nullptr, countCommand, &count, sizeof count);
    std::vector<int> formats;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info = {};
        info.format = i;
        if (sf_command(nullptr, itemCommand, &info, sizeof info) == 0) formats.push_back(info.format);
    }
    return formats;
}

// Containers the linked library does not report are unknown to byKey, byExtension and listFormats
// alike.
bool libraryHasMajor(int major) {
    static const std::vector<int> majors = enumerate(SFC_GET_FORMAT_MAJOR_COUNT, SFC_GET_FORMAT_MAJOR);
    return std::find(majors.begin(), majors.end(), major) != majors.end();
}

// Every subtype the library reports, in its order. Used as the last-resort candidates and to build
// the listing.
const std::vector<int>& librarySubtypes() {
    static const std::vector<int> subtypes =
        enumerate(SFC_GET_FORMAT_SUBTYPE_COUNT, SFC_GET_FORMAT_SUBTYPE);
    return subtypes;
}

// Case-insensitive, so "WAV" finds "wav". A key whose container this libsndfile lacks gives null,
// which chooseOutputFormat reports as a usage error.
const Container* byKey(const std::string& key) {
    const std::string wanted = lower(key);
    for (const Container& c : containers()) {
        if (wanted == c.key && libraryHasMajor(c.major)) return &c;
    }
    return nullptr;
}

// Only a dot after the last slash counts. For example, "out/Take.WAV" gives "wav" and selects WAV,
// while "dir.d/out" has no extension. "a." gives an empty extension, which matches nothing.
const Container* byExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    const std::string extension = lower(path.substr(dot + 1));
    for (const Container& c : containers()) {
        for (const char* e : c.extensions) {
            if (extension == e && libraryHasMajor(c.major)) return &c;
        }
    }
    return nullptr;
}

// When libsndfile has no entry or no name, a label built from the number is returned instead of
// failing.
std::string formatName(int command, int format) {
    SF_FORMAT_INFO info = {};
    info.format = format;
    if (sf_command(nullptr, command, &info, sizeof info) != 0 || info.name == nullptr) {
        return "format 0x" + std::to_string(format);
    }
    return info.name;
}

std::string containerName(int major) { return formatName(SFC_GET_FORMAT_INFO, major); }

// Only the format word is checked against this rate and channel count; no file is opened.
bool writable(int format, const InputFormat& input) {
    SF_INFO info = {};
    info.format = format;
    info.samplerate = input.sampleRate;
    info.channels = input.channels;
    return sf_format_check(&info) != 0;
}

bool isFloatSubtype(int subtype) { return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE; }

}  // namespace

// Masks off the container and endianness, so a whole format word can be passed.
bool isIntegerSubtype(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
            return true;
        default:
            return false;
    }
}

// For example, PCM_U8 gives 8 and ALAC_20 gives 20. Subtypes not listed fall to the default and
// give 0.
int integerBits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_DPCM_8:
            return 8;
        case SF_FORMAT_DWVW_12:
            return 12;
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_DPCM_16:
        case SF_FORMAT_DWVW_16:
        case SF_FORMAT_ALAC_16:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
        case SF_FORMAT_GSM610:
        case SF_FORMAT_VOX_ADPCM:
        case SF_FORMAT_G721_32:
        case SF_FORMAT_G723_24:
        case SF_FORMAT_G723_40:
        case SF_FORMAT_NMS_ADPCM_16:
        case SF_FORMAT_NMS_ADPCM_24:
        case SF_FORMAT_NMS_ADPCM_32:
            return 16;
        case SF_FORMAT_ALAC_20:
            return 20;
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_ALAC_24:
            return 24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_ALAC_32:
            return 32;
        default:
            return 0;
    }
}

int encodingCeiling(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            return 32767;
        case SF_FORMAT_G721_32:
        case SF_FORMAT_G723_24:
        case SF_FORMAT_G723_40:
            return 24576;
        default:
            return 0;
    }
}

std::string describeContainer(int format) { return containerName(format & SF_FORMAT_TYPEMASK); }

std::string describeFormat(int format) {
    return containerName(format & SF_FORMAT_TYPEMASK) + ", " +
           formatName(SFC_GET_FORMAT_INFO, format & SF_FORMAT_SUBMASK);
}

// A --float or --bits request decides the candidates outright; otherwise the input's own subtype
// is tried first. The first candidate the container accepts wins.
Status chooseOutputFormat(const InputFormat& input, const OutputRequest& request, int* format) {
    const int inputMajor = input.format & SF_FORMAT_TYPEMASK;
    const int inputSubtype = input.format & SF_FORMAT_SUBMASK;

    int major = inputMajor;
    int impliedSubtype = 0;
    if (!request.format.empty()) {
        const Container* c = byKey(request.format);
        if (c == nullptr) {
            return Status::failure(kExitUsage, "--format: '" + request.format +
                                                   "' is not a container this libsndfile writes "
                                                   "(see --list-formats)");
        }
        major = c->major;
        impliedSubtype = c->subtype;
    } else if (const Container* c = byExtension(request.path)) {
        major = c->major;
        impliedSubtype = c->subtype;
    }
    // For example, a big-endian AIFF input written as AIFF stays big-endian, while the same input
    // written as WAV gets 0, the container's default.
    const int endian = major == inputMajor ? (input.format & SF_FORMAT_ENDMASK) : 0;
    const std::string where = containerName(major);

    std::vector<int> candidates;
    if (request.floatOutput) {
        candidates = {SF_FORMAT_FLOAT};
    } else if (request.bits == 8) {
        candidates = {SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8};
    } else if (request.bits == 16) {
        candidates = {SF_FORMAT_PCM_16};
    } else if (request.bits == 24) {
        candidates = {SF_FORMAT_PCM_24};
    } else if (request.bits == 32) {
        candidates = {SF_FORMAT_PCM_32};
    } else if (impliedSubtype != 0) {
        // ".opus" and "mp3" name the encoding too: that or nothing.
        candidates = {impliedSubtype};
    } else {
        // Keep what the input has; otherwise lose as little as possible:
        // float input prefers float, then the deepest integer PCM.
        candidates.push_back(inputSubtype);
        // For example, float WAV input to FLAC tries FLOAT and then DOUBLE, then takes PCM_24 if
        // FLAC accepts it.
        if (isFloatSubtype(inputSubtype)) {
            candidates.insert(candidates.end(), {SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE, SF_FORMAT_PCM_24,
                                                 SF_FORMAT_PCM_32, SF_FORMAT_PCM_16});
        } else {
            candidates.insert(candidates.end(), {SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_FLOAT,
                                                 SF_FORMAT_PCM_32});
        }
        // The library's full subtype list closes the list, so any encoding the container accepts
        // is eventually reached. Repeats of earlier entries only retest.
        for (int subtype : librarySubtypes()) candidates.push_back(subtype);
    }

    // Each candidate is tried with the kept endianness and then without it, so a container that
    // refuses that endianness still gets this subtype.
    for (int subtype : candidates) {
        if (writable(major | subtype | endian, input)) {
            *format = major | subtype | endian;
            return Status::success();
        }
        if (endian != 0 && writable(major | subtype, input)) {
            *format = major | subtype;
            return Status::success();
        }
    }

    // The first two messages name the option that forced the encoding; the last names the rate and
    // channel count the checks were made against.
    if (request.floatOutput) {
        return Status::failure(kExitOutput, "--float: " + where + " cannot hold 32-bit float samples");
    }
    if (request.bits != 0) {
        return Status::failure(kExitOutput, "--bits " + std::to_string(request.bits) + ": " + where +
                                                " cannot hold " + std::to_string(request.bits) +
                                                "-bit integer samples");
    }
    const std::string encoding =
        impliedSubtype != 0 ? " with " + formatName(SFC_GET_FORMAT_INFO, impliedSubtype) : "";
    return Status::failure(kExitOutput, where + encoding + " cannot hold " + std::to_string(input.channels) +
                                            " channels at " + std::to_string(input.sampleRate) + " Hz");
}

// Each subtype is probed at 1 channel and 48000 Hz, so the listed encodings are those writable
// there. A container with an implied subtype lists only that one.
void listFormats(std::FILE* out) {
    std::fprintf(out, "%-8s %-24s %s\n", "--format", "extensions", "container: encodings");
    for (const Container& c : containers()) {
        if (!libraryHasMajor(c.major)) continue;
        std::string extensions;
        for (const char* e : c.extensions) extensions += (extensions.empty() ? "." : " .") + std::string(e);
        std::string encodings;
        for (int subtype : librarySubtypes()) {
            if (c.subtype != 0 && subtype != c.subtype) continue;
            InputFormat probe;
            probe.channels = 1;
            probe.sampleRate = 48000;
            // A subtype that fails this probe is left off the container's line, not reported as an
            // error.
            if (!writable(c.major | subtype, probe)) continue;
            encodings += (encodings.empty() ? "" : ", ") + formatName(SFC_GET_FORMAT_INFO, subtype);
        }
        std::fprintf(out, "%-8s %-24s %s: %s\n", c.key, extensions.empty() ? "-" : extensions.c_str(),
                     containerName(c.major).c_str(), encodings.c_str());
    }
}

}  // namespace klorfx
