/*
 * Holds the fixed help and version texts and prints them to whichever stream the caller passes.
 * The #error check that follows stops the build unless KLOR_FX_VERSION is defined, so printVersion
 * never meets an undefined macro; the macro must expand to something %s accepts, a C string. The
 * help text sits in an unnamed namespace, so only printHelp can reach it. Neither function checks
 * its stream for errors: main in klor_fx_main.cpp passes stdout, and closeStandardOutput reports
 * any failure there at exit.
 */
#include "fx_usage.h"

#ifndef KLOR_FX_VERSION
#error "KLOR_FX_VERSION must give the project version"
#endif

namespace klorfx {

namespace {

// A raw string literal with an empty delimiter, so newlines and backslashes are taken exactly as
// typed. The first closing parenthesis followed by a double quote ends it, so the text must never
// contain that pair. The text starts right after the opening parenthesis, so the output begins
// with "Usage:" and no blank line. It ends with the newline before the closing parenthesis, which
// fputs does not add. As a constexpr char array, its size comes from the literal, including the
// terminating NUL that fputs stops at. Nothing builds this text from the option parser or the exit
// codes. A new option, or a changed range, default or exit status, must be edited here by hand,
// keeping the column alignment.
constexpr char kHelp[] = R"(Usage: klor-fx [OPTIONS] IN OUT
       klor-fx --plot FILE.png [OPTIONS] [IN [OUT]]
       klor-fx --demo [--out-dir DIR] [OPTIONS]

Runs audio through KLOR Distortion, a memoryless soft waveshaper, loading
its plug-in module the way any host does.

IN and OUT are audio files in any format libsndfile handles. '-' stands for
standard input or output, carrying raw interleaved 32-bit float samples.

Effect:
  --level L        how hard the curve bends, 0 to 1 (default 0.5); 0 passes
                   audio through unchanged; outside 0 to 1 is refused
  --mask M         channels to shape: bit n selects channel n+1 (channels
                   17 and up are never shaped); decimal, 0x hex or 0b binary,
                   at most 0xFFFF (default 0xFFFF, every channel)
  --mix X          dry/wet from 0 (the input, exactly) to 1 (the effect's
                   output, exactly; default)
  --gain DB        gain on the effect's output before the mix, -60 to +24 dB
                   (default 0: the output is left exactly as it was)
  --antialias      run the curve at 4x the sample rate and filter it back, so
                   the harmonics it makes above half the rate do not fold
                   down; the output stays aligned with IN and as long
                   (the same as --oversample 4)
  --oversample N   the curve's oversampling factor: 1 (off, default), 2, 4,
                   8 or 16; higher costs more and folds less
  --preset NAME    a named setting (warmth, crunch, fuzz, ...; an unknown
                   name lists them): sets level, gain, mix and oversampling,
                   so it takes none of those options beside it
  --block N        frames per call into the effect, 1 to 65536 (default 512)
  --plugin PATH    the plug-in module (default: libklor_distortion.so in the
                   installed library directory, or next to klor-fx's
                   directory in a build tree)

Output format. By default OUT keeps IN's container, encoding and sample
rate; an OUT name ending in a known extension (.wav .flac .ogg .opus .aiff
.caf .w64 .au ...) picks that container, keeping the encoding when it can.
  --format NAME    container by name (see --list-formats)
  --bits N         integer PCM of 8, 16, 24 or 32 bits
  --float          32-bit float samples
  --dither         TPDF dither (+-1 LSB) before rounding to 8 or 16 bits: for
                   the final 16- or 8-bit file you hand out, not for files
                   you will process further; no effect on float or 24/32 bits
  --raw C:R        IN is headerless 32-bit float with C channels at R Hz
                   (needed when IN is '-'); a FIFO or device named as IN
                   (/dev/stdin, a named pipe) is read as a stream, like '-'
Integer outputs are rounded to nearest (x * 2^(bits-1)) and clip beyond full
scale; NaN becomes 0, infinities full scale. The summary counts clipped and
non-finite samples. Every encoding clips to its own full scale, keeping the
sign: mu-law and A-law at +-32767/32768, G.721/G.723 at 0.75 (their
predictors overshoot and would wrap).

Your files are safe: an output appears only when complete; the input and
existing files are never damaged; special files are written in place.
  - OUT is written under a temporary name in its directory (held open, so a
    renamed directory takes the run with it) and renamed when complete;
    with --plot, both are complete before either takes its name. On any
    error, a full disk, a signal or running out of memory the temporary is
    removed and the old file stays.
  - A replaced file keeps its owner and group (where the system allows),
    its extended attributes and ACLs (those you may set) and its exact mode.
    A symbolic link is followed and stays. A file you may not write (mode
    444, another user's) is refused, as cp refuses it; root overrides.
  - A hard-linked OUT is replaced under this name only: the other names keep
    the old contents (a warning says so).
  - A device or FIFO is written directly. /dev/stdout, /dev/stderr,
    /dev/fd/N and /proc/self/fd/N are the open descriptor, as '-' is: a pipe
    gets a stream (au, flac, ogg, raw); a file behind it ('>> app.log') gets
    the whole output appended once complete, never replaced.
  - WAV holds at most 4 GiB: a longer output, or one of unknown length from
    a stream, is written as RF64 (a plain WAV while it fits). AIFF (4 GiB)
    and the rarer 32-bit containers (2 GiB) are refused past their limit,
    before writing when the length is known. A sample rate, an empty output
    or a container the format cannot hold is refused before writing.
  - A read error on IN is an error (exit 1), never taken for its end.
  - IN and OUT the same file, or --plot naming either or a file that is not
    a PNG, is refused.

Pictures:
  --plot FILE.png  an 800x500 PNG of the transfer curve at this level and at
                   0, 0.25, 0.5, 0.75 and 0.9; with IN, also the first 200 ms
                   of the waveform before and after (without OUT, only the
                   start of IN is read and nothing else is written); '-'
                   writes it to standard output
  --demo           synthesise a 3 s test signal, run it at those levels and
                   write WAVs, the input and a picture into --out-dir
  --out-dir DIR    where --demo writes (default demo-out)

Other:
  -q, --quiet      no progress bar, no summary, no demo table; errors are
                   still reported
  --list-formats   the containers and encodings this libsndfile writes
  -h, --help       this text
  --version        the version

The progress bar appears on standard error when it is a terminal. The
summary (duration, peak and RMS in and out, clipped samples, speed) goes
to standard output, or to standard error when OUT is '-'.

Exit status:
  0      success (warnings, such as an input that ends early, may show)
  1      processing failed: a read error on IN, or out of memory
  2      usage: unknown option, missing operand, bad option value, IN and
         OUT the same file, a --plot name that would overwrite something
  3      input missing, unreadable, in an unknown format, or raw input
         ending inside a frame
  4      output cannot be created or written (disk full, write error,
         standard output failing, write-protected), or cannot hold the
         format, rate, length or emptiness asked of it
  5      the plug-in cannot be loaded or cannot create an instance
  128+N  ended by signal N (130: Ctrl-C, 143: SIGTERM); the partial
         output was removed

Examples:
  klor-fx guitar.wav crunch.wav --level 0.7
      shape both channels at level 0.7; crunch.wav keeps guitar.wav's format
  klor-fx drums.flac drums-wet.flac --level 0.9 --mix 0.3
      parallel distortion: 70 % dry, 30 % effect
  klor-fx stereo.wav left-shaped.wav --mask 0x1
      shape channel 1 only, copy channel 2
  klor-fx lead.wav lead-hot.wav --level 0.8 --antialias --gain -4
      hard drive without folded harmonics, 4 dB quieter
  klor-fx take.wav take.flac --bits 24
      FLAC by extension, 24-bit
  klor-fx voice.wav voice.ogg --level 0.4
      Ogg Vorbis by extension
  sox in.wav -t raw -e floating-point -b 32 -c 2 -r 48000 - |
      klor-fx - - --raw 2:48000 --level 0.6 | aplay -t raw -f FLOAT_LE -c 2 -r 48000
      a pipeline through standard input and output
  klor-fx --plot curves.png --level 0.6
      the transfer curves only
  klor-fx --plot look.png guitar.wav --level 0.8
      curves and the first 200 ms of guitar.wav before and after
  klor-fx --demo --out-dir demo-out
      the demo: WAVs, a table and demo-out/klor-demo.png
)";

}  // namespace

// Writes the whole array with fputs, which stops at the terminating NUL and appends nothing. The
// result is discarded, so a failed or short write shows only in the stream's error flag; for
// stdout, main's closeStandardOutput turns that flag into exit status kExitOutput. Any FILE* open
// for writing will do, stderr included.
void printHelp(std::FILE* out) { std::fputs(kHelp, out); }

// Prints the program name, a space, the string the build gave KLOR_FX_VERSION, and a newline. As
// with printHelp, the fprintf result is ignored, and a failure surfaces only through the stream's
// error flag.
void printVersion(std::FILE* out) { std::fprintf(out, "klor-fx %s\n", KLOR_FX_VERSION); }

}  // namespace klorfx
