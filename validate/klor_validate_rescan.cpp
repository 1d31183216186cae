// The entry point called again while an instance processes: a plug-in scan
// on one thread beside the audio thread. The audio side reads the record
// between blocks as a host does (readFn among its fields); every read must
// give the record as it was, since a field cleared for a moment sends the
// host to address 0. The check itself calls only the callbacks it saved
// before the race, so a faulty module fails the check instead of crashing
// the validator, and it reads the record a word at a time with relaxed
// atomic loads, so that a sanitized run sees no race of its own making.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "klor_validate.h"

namespace klor {
namespace validate {

namespace {

// The scanner makes at least kCalls calls and goes on until the audio side
// has read the record kMinReads times and kMinTime has passed, so that the
// two overlap however fast either is. On a machine too busy to run both at
// once they take turns, and a read sees the record as the scanner was when
// it lost the CPU: the minimum time gives that many turns, and the audio
// side yields now and then to make more. The time limit only keeps a
// stalled audio side from hanging the check.
constexpr long kCalls = 2000;
constexpr long kMinReads = 4000;
constexpr auto kMinTime = std::chrono::milliseconds(200);
constexpr auto kTimeLimit = std::chrono::seconds(20);
constexpr long kReadsPerYield = 64;
constexpr unsigned kFrames = 64;
constexpr int kChannels = 2;

typedef uint64_t __attribute__((may_alias)) RecordWord;
constexpr size_t kWords = sizeof(KLOR_DSP_DESCRIPTION_EX) / sizeof(RecordWord);
static_assert(sizeof(KLOR_DSP_DESCRIPTION_EX) % sizeof(RecordWord) == 0, "whole words");

struct Field {
    size_t offset;
    size_t width;
    const char* name;
};

// The record's fields in order; unnamed bytes by their range.
const Field kFields[] = {
    {0, 32, "effectName"},       {32, 4, "effectVersion"},   {36, 4, "bytes 36..39"},
    {40, 8, "createFn"},         {48, 8, "releaseFn"},       {56, 8, "resetFn"},
    {64, 8, "readFn"},           {72, 8, "bytes 72..79"},    {80, 4, "parameterCount"},
    {84, 4, "bytes 84..87"},     {88, 8, "parameterList"},   {96, 8, "setParameterFn"},
    {104, 8, "getParameterFn"},  {112, 24, "bytes 112..135"}, {136, 8, "nodeNext"},
    {144, 8, "nodePrev"},        {152, 8, "nodeData"},       {160, 4, "bytes 160..163"},
    {164, 4, "hostValueA"},      {168, 4, "instanceSize"},   {172, 4, "hostValueB"},
    {176, 56, "bytes 176..231"},
};

void readRecord(const KLOR_DSP_DESCRIPTION_EX* record, RecordWord* copy) {
    const auto* words = reinterpret_cast<const RecordWord*>(record);
    for (size_t i = 0; i < kWords; ++i) copy[i] = __atomic_load_n(&words[i], __ATOMIC_RELAXED);
}

// "readFn (byte 64) read as 0x0": the first field that differs.
std::string describeChange(const uint8_t* seen, const uint8_t* filled) {
    for (const Field& field : kFields) {
        if (std::memcmp(seen + field.offset, filled + field.offset, field.width) == 0) continue;
        char text[128];
        if (field.width <= 8) {
            uint64_t value = 0;
            std::memcpy(&value, seen + field.offset, field.width);
            std::snprintf(text, sizeof text, "%s (byte %zu) read as 0x%" PRIx64, field.name, field.offset,
                          value);
        } else {
            std::snprintf(text, sizeof text, "%s (bytes %zu..%zu) changed", field.name, field.offset,
                          field.offset + field.width - 1);
        }
        return text;
    }
    return "no field";
}

// What the race saw: the scanner's calls and any other record it was
// given; the audio side's reads of the record, those that differed (and
// the first difference), and blocks that returned an error.
struct RescanRace {
    long calls = 0;
    const KLOR_DSP_DESCRIPTION_EX* wrongAddress = nullptr;
    long reads = 0;
    long changed = 0;
    std::string firstChange;
    long failedBlocks = 0;
};

// The scanner calls `entry` until kCalls calls, kMinReads reads and
// kMinTime are all done (or kTimeLimit passes) and then raises `done`.
void scan(EntryPointFn entry, const KLOR_DSP_DESCRIPTION_EX* record, const std::atomic<long>& reads,
          std::atomic<bool>& done, RescanRace& race) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kTimeLimit;
    bool longEnough = false;
    while (race.calls < kCalls || reads.load(std::memory_order_relaxed) < kMinReads || !longEnough) {
        const KLOR_DSP_DESCRIPTION_EX* again = entry();
        if (again != record && race.wrongAddress == nullptr) race.wrongAddress = again;
        if (++race.calls % 256 == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline) break;
            longEnough = now - start >= kMinTime;
        }
    }
    done.store(true, std::memory_order_release);
}

// The audio side against the scanner: the record read as `filled` says it
// was, then one block through the saved readFn, until the scanner is done.
RescanRace raceTheScanner(Context& context, host::Instance& effect, EntryPointFn entry,
                          const KLOR_DSP_DESCRIPTION_EX* record, const RecordWord* filled,
                          const KLOR_DSP_DESCRIPTION_EX& saved) {
    Samples in = randomSignal(context, static_cast<size_t>(kFrames) * kChannels);
    Samples out(in.size());
    RescanRace race;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::thread scanner([&] {
        started.store(true, std::memory_order_release);
        scan(entry, record, reads, done, race);
    });
    while (!started.load(std::memory_order_acquire)) std::this_thread::yield();

    RecordWord seen[kWords];
    do {
        readRecord(record, seen);
        if (reads.fetch_add(1, std::memory_order_relaxed) % kReadsPerYield == 0) std::this_thread::yield();
        if (std::memcmp(seen, filled, sizeof seen) != 0 && race.changed++ == 0) {
            race.firstChange = describeChange(reinterpret_cast<const uint8_t*>(seen),
                                              reinterpret_cast<const uint8_t*>(filled));
        }
        if (saved.readFn(effect.state(), in.data(), out.data(), kFrames, kChannels, kChannels) != KLOR_OK) {
            ++race.failedBlocks;
        }
    } while (!done.load(std::memory_order_acquire));
    scanner.join();
    race.reads = reads.load();
    return race;
}

// The failure text of a race, or empty when the record held.
std::string raceFailure(const RescanRace& race) {
    if (race.wrongAddress != nullptr) return "a call on the second thread returned another record";
    if (race.changed > 0) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "while an instance processed, %ld calls on a second thread changed the record: "
                      "%s (%ld of %ld reads differed)",
                      race.calls, race.firstChange.c_str(), race.changed, race.reads);
        return text;
    }
    if (race.failedBlocks > 0) return std::to_string(race.failedBlocks) + " blocks returned an error";
    return "";
}

}  // namespace

void checkEntryPointRescan(Context& context) {
    const char* kName = "entry point again";
    auto entry = context.entryPoint();
    if (entry == nullptr) {
        context.report.fail(kName, "no entry point");
        return;
    }
    auto effect = context.newInstanceFor(kName);
    if (!effect) return;
    const KLOR_DSP_DESCRIPTION_EX* record = &context.plugin->description();
    RecordWord filled[kWords];
    readRecord(record, filled);
    KLOR_DSP_DESCRIPTION_EX saved;
    std::memcpy(&saved, filled, sizeof saved);
    if (saved.readFn == nullptr) {
        context.report.fail(kName, "the record has no readFn");
        return;
    }

    const RescanRace race = raceTheScanner(context, *effect, entry, record, filled, saved);
    const std::string failure = raceFailure(race);
    if (!failure.empty()) {
        context.report.fail(kName, failure);
        return;
    }
    char detail[192];
    std::snprintf(detail, sizeof detail,
                  "%ld calls on a second thread while an instance processed %ld blocks: all %ld reads "
                  "of the record unchanged",
                  race.calls, race.reads, race.reads);
    context.report.pass(kName, detail);
}

}  // namespace validate
}  // namespace klor
