// The entry point called again while another thread reads the record: a
// plug-in scan beside an audio thread that finds readFn through the record.
// Every copy the reader takes must be the filled record, byte for byte: a
// call may leave a byte at its old value or write its final one, never
// anything in between (a cleared readFn sends the audio thread to address 0).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "klor/klor_dsp.h"

namespace {

typedef KLOR_DSP_DESCRIPTION_EX* (*EntryFn)();

// Calls scale with KLOR_STRESS_SCALE (sanitizer runs use less).
int scaledCalls(int base) {
    const char* text = std::getenv("KLOR_STRESS_SCALE");
    const double scale = text != nullptr ? std::atof(text) : 1.0;
    const int calls = static_cast<int>(base * (scale > 0 ? scale : 1.0));
    return calls > 1000 ? calls : 1000;
}

// The module loaded with dlopen, its entry point, and the record the first
// call returned.
class EntryPointRace : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = dlopen(KLOR_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        entry = reinterpret_cast<EntryFn>(dlsym(handle_, "KLORGetDSPDescriptionEx"));
        ASSERT_NE(entry, nullptr);
        record = entry();
    }
    void TearDown() override {
        if (handle_) dlclose(handle_);
    }

    EntryFn entry = nullptr;
    KLOR_DSP_DESCRIPTION_EX* record = nullptr;

private:
    void* handle_ = nullptr;
};

TEST_F(EntryPointRace, AReaderNeverSeesAnythingButTheFilledRecord) {
    uint8_t filled[sizeof(KLOR_DSP_DESCRIPTION_EX)];
    std::memcpy(filled, record, sizeof filled);
    ASSERT_NE(record->readFn, nullptr);

    const int calls = scaledCalls(300000);
    std::atomic<bool> readerStarted{false};
    std::atomic<bool> done{false};
    long copies = 0;
    long differing = 0;
    long firstByte = -1;
    int firstValue = 0;
    std::thread reader([&] {
        uint8_t copy[sizeof(KLOR_DSP_DESCRIPTION_EX)];
        readerStarted.store(true);
        while (!done.load(std::memory_order_acquire)) {
            // As a host reads the record: plain bytes, no synchronisation.
            std::memcpy(copy, static_cast<const void*>(record), sizeof copy);
            ++copies;
            if (std::memcmp(copy, filled, sizeof copy) != 0) {
                if (differing++ == 0) {
                    for (size_t i = 0; i < sizeof copy; ++i) {
                        if (copy[i] != filled[i]) {
                            firstByte = static_cast<long>(i);
                            firstValue = copy[i];
                            break;
                        }
                    }
                }
            }
        }
    });
    while (!readerStarted.load()) std::this_thread::yield();
    for (int i = 0; i < calls; ++i) {
        if (entry() != record) {
            ADD_FAILURE() << "call " << i << " returned another record";
            break;
        }
    }
    done.store(true, std::memory_order_release);
    reader.join();

    EXPECT_EQ(differing, 0) << differing << " of " << copies << " copies differed from the filled record; "
                            << "the first at byte " << firstByte << " (read as " << firstValue << ")";
    EXPECT_GT(copies, 0);
    EXPECT_EQ(std::memcmp(record, filled, sizeof filled), 0);
}

// A host that changed the record is repaired by the next call; a reader of
// the fields it did not change sees them unchanged all the while.
TEST_F(EntryPointRace, RepairingAFieldTheHostChangedWritesOnlyThatField) {
    const KLOR_DSP_READ_CALLBACK readFn = record->readFn;

    const int rounds = scaledCalls(20000);
    std::atomic<bool> done{false};
    std::atomic<long> wrongReads{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            if (__atomic_load_n(&record->readFn, __ATOMIC_RELAXED) != readFn) ++wrongReads;
        }
    });
    for (int i = 0; i < rounds; ++i) {
        // The host scribbles on the list node (its own business) and asks again.
        __atomic_store_n(&record->nodeNext, static_cast<void*>(&record->nodeNext), __ATOMIC_RELAXED);
        // EXPECT and break, not ASSERT: the reader must still be stopped and joined.
        KLOR_DSP_DESCRIPTION_EX* const again = entry();
        EXPECT_EQ(again, record) << "call " << i;
        if (again != record) break;
        void* const next = __atomic_load_n(&record->nodeNext, __ATOMIC_RELAXED);
        EXPECT_EQ(next, nullptr) << "call " << i;
        if (next != nullptr) break;
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(wrongReads.load(), 0) << "readFn changed while only the node was repaired";
}

}  // namespace
