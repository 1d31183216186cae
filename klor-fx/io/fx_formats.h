// Which container and sample encoding klor-fx writes, from what the input
// is, what the output's name says and what the options ask for. All
// knowledge of libsndfile's format constants lives here.
#pragma once

#include <cstdio>
#include <string>

#include "fx_status.h"

namespace klorfx {

// What the output format is chosen from.
struct OutputRequest {
    std::string path;         // the output's name; its extension may name a container
    std::string format;       // --format key; empty = not given
    int bits = 0;             // --bits; 0 = not given
    bool floatOutput = false; // --float
};

// The input as opened: a libsndfile format word (container | subtype |
// endianness), with its rate and channel count. Raw float input is
// SF_FORMAT_RAW | SF_FORMAT_FLOAT.
struct InputFormat {
    int format = 0;
    int sampleRate = 0;
    int channels = 0;
};

// Chooses the output format word:
//   container  --format, else the container the output's extension names,
//              else the input's;
//   subtype    --float or --bits when given (failing when the container
//              cannot hold it), else the encoding a name implies (.opus,
//              .mp3; failing when it cannot be written at this rate), else
//              the input's when the container accepts it, else the closest
//              the container accepts;
//   endianness the input's when the container is the input's.
// Fails with kExitUsage for an unknown --format and kExitOutput for a
// combination libsndfile cannot write.
Status chooseOutputFormat(const InputFormat& input, const OutputRequest& request, int* format);

// "WAV (Microsoft), Signed 16 bit PCM".
std::string describeFormat(int format);
// The container alone: "WAV (Microsoft)".
std::string describeContainer(int format);

// True for the integer PCM subtypes, whose writers clip at full scale.
bool isIntegerSubtype(int format);

// The integer width klor-fx hands libsndfile for this encoding, 0 for the
// encodings that take floats (float, double, Vorbis, Opus, MPEG). The
// companded and ADPCM encodings start from 16-bit samples.
int integerBits(int format);

// The largest magnitude, in integerBits(format) bits, that the encoding
// gives back with its sign; 0 when the whole integer range is safe.
//   mu-law, A-law     32767 (-32768 comes back as a positive peak)
//   G.721, G.723      24576 (-2.5 dB: headroom for the ADPCM predictor,
//                     which overshoots a clipped edge and wraps)
int encodingCeiling(int format);

// The --list-formats table: every container this libsndfile writes, with
// the key --format takes, the extensions recognised and the encodings.
void listFormats(std::FILE* out);

}  // namespace klorfx
