// Handles and their stream tables against light fakes of the blocks: allocation failures while a
// handle or a stream is built, the limit of 1000 streams, and many streams on several threads.
#include "engine/engine_test_support.h"
#include "support/log_capture.h"
#include "fakes/fake_blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const blocks[] = {"neural", "aeq", "rnnoise", "agc", "deesser", "limiter", "detector"};

void expect_no_block_alive(const std::string& context) {
    for (const char* block : blocks) EXPECT_EQ(fake::live(block), 0) << block << " still alive, " << context;
}

class EngineWithFakes : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
};

// Running out of memory part-way through building a stream releases what was built and reports it.
TEST_F(EngineWithFakes, AllocationFailureWhileBuildingSingleStreamHandle) {
    for (const char* failing : blocks) {
        fake::script().throw_in = failing;
        log_capture log(QVX_LOG_ERROR);
        int error = 0;
        qvx_ts_handle handle = qvx_ts_init_from_memory(nullptr, 0, qvx_ts_get_default_config(), &error);
        EXPECT_EQ(handle, nullptr) << failing;
        EXPECT_EQ(error, QVX_ERROR_OUT_OF_MEMORY) << failing;
        EXPECT_EQ(log.lines(), (std::vector<log_line>{{QVX_LOG_ERROR, "Out of memory while building a stream."}}));
        expect_no_block_alive(failing);
        if (handle != nullptr) qvx_ts_destroy(handle);
    }
}

TEST_F(EngineWithFakes, AllocationFailureWhileAddingAStreamGivesTheIdBack) {
    handle_owner handle(multistream_config());
    int first = 0;
    ASSERT_EQ(qvx_ts_add_stream(handle.get(), &first), QVX_ERROR_NONE);
    for (const char* failing : blocks) {
        fake::script().throw_in = failing;
        log_capture log(QVX_LOG_ERROR);
        int id = 0;
        EXPECT_EQ(qvx_ts_add_stream(handle.get(), &id), QVX_ERROR_OUT_OF_MEMORY) << failing;
        EXPECT_EQ(id, 1998) << "the id tried";
        EXPECT_EQ(log.lines(), (std::vector<log_line>{{QVX_LOG_ERROR, "Out of memory while building a stream."}}));
        for (const char* block : blocks) EXPECT_EQ(fake::live(block), 1) << block << ", failing " << failing;
    }
    fake::script().throw_in.clear();
    int id = 0;
    ASSERT_EQ(qvx_ts_add_stream(handle.get(), &id), QVX_ERROR_NONE);
    EXPECT_EQ(id, 1998) << "every failed add put its id back";
    EXPECT_EQ(qvx_ts_destroy(handle.release()), QVX_ERROR_NONE);
    expect_no_block_alive("after destroy");
}

TEST_F(EngineWithFakes, ThousandStreamsThenTheLimit) {
    handle_owner handle(multistream_config());
    for (int expected = 1999; expected >= 1000; --expected) {
        int id = 0;
        ASSERT_EQ(qvx_ts_add_stream(handle.get(), &id), QVX_ERROR_NONE);
        ASSERT_EQ(id, expected);
    }
    EXPECT_EQ(fake::live("detector"), 1000);
    {
        log_capture log(QVX_LOG_ERROR);
        int id = 4711;
        EXPECT_EQ(qvx_ts_add_stream(handle.get(), &id), QVX_ERROR_MULTISTREAM);
        EXPECT_EQ(id, 4711) << "the host's int is left alone";
        EXPECT_EQ(log.lines(),
                  (std::vector<log_line>{{QVX_LOG_ERROR, "You have reached the maximum number of streams. You must "
                                                         "remove existing streams to add any more."}}));
    }
    // Every one of them works.
    const std::vector<float> input = tone_frame(48000, 0);
    std::vector<float> output(480);
    qvx_ts_process_result result{};
    for (int id = 1000; id <= 1999; ++id)
        ASSERT_EQ(qvx_ts_process_stream(handle.get(), id, input.data(), output.data(), &result), QVX_ERROR_NONE);

    ASSERT_EQ(qvx_ts_destroy_stream(handle.get(), 1500), QVX_ERROR_NONE);
    int id = 0;
    EXPECT_EQ(qvx_ts_add_stream(handle.get(), &id), QVX_ERROR_NONE);
    EXPECT_EQ(id, 1500);
    EXPECT_EQ(qvx_ts_add_stream(handle.get(), &id), QVX_ERROR_MULTISTREAM);

    log_capture log;
    EXPECT_EQ(qvx_ts_destroy(handle.release()), QVX_ERROR_NONE);
    EXPECT_EQ(log.lines(), (std::vector<log_line>{{QVX_LOG_DEBUG, "Called qvx_ts_destroy()."}}));
    expect_no_block_alive("after destroying 1000 streams");
}

TEST_F(EngineWithFakes, RemovedStreamReleasesItsBlocks) {
    handle_owner handle(multistream_config());
    int a = 0, b = 0;
    ASSERT_EQ(qvx_ts_add_stream(handle.get(), &a), QVX_ERROR_NONE);
    ASSERT_EQ(qvx_ts_add_stream(handle.get(), &b), QVX_ERROR_NONE);
    EXPECT_EQ(fake::live("neural"), 2);
    ASSERT_EQ(qvx_ts_destroy_stream(handle.get(), a), QVX_ERROR_NONE);
    for (const char* block : blocks) EXPECT_EQ(fake::live(block), 1) << block;
}

// Many light streams on three threads while a fourth adds, removes and changes settings.
TEST_F(EngineWithFakes, ConcurrentStreamsWithFakes) {
    handle_owner handle(multistream_config());
    qvx_ts_handle h = handle.get();
    constexpr int workers = 3;
    constexpr int streams_per_worker = 4;
    std::vector<std::vector<int>> ids(workers, std::vector<int>(streams_per_worker));
    for (auto& list : ids)
        for (int& id : list) ASSERT_EQ(qvx_ts_add_stream(h, &id), QVX_ERROR_NONE);
    std::atomic<int> failures{0};
    std::atomic<int> running{workers};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            std::vector<float> output(480);
            qvx_ts_process_result result{};
            for (int frame = 0; frame < 300; ++frame) {
                const std::vector<float> input = tone_frame(48000, frame);
                for (int id : ids[w])
                    if (qvx_ts_process_stream(h, id, input.data(), output.data(), &result) != QVX_ERROR_NONE)
                        ++failures;
            }
            --running;
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; running.load() > 0; ++round) {
            int extra = 0;
            if (qvx_ts_add_stream(h, &extra) != QVX_ERROR_NONE) ++failures;
            for (const auto& list : ids) {
                for (int id : list) {
                    qvx_ts_set_stream_config(h, id, 1 + round % 7, 1 + round % 3);
                    int value = 0;
                    if (qvx_ts_get_stream_config(h, id, 1 + (round + 3) % 7, &value) != QVX_ERROR_NONE) ++failures;
                }
            }
            if (qvx_ts_destroy_stream(h, extra) != QVX_ERROR_NONE) ++failures;
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Adding and removing a stream get in while 8 threads process 1000 streams back to back: each call
// waits only for the frames in flight. The processing threads keep going until the control thread has
// added and removed a stream 50 times, and give up only after 20 s (a lock that lets readers overtake a
// waiting writer never admits the control thread before that). The bound is time, not a count of passes:
// on a busy machine the control thread may not run at all for a while, and a count of fast passes over
// fake streams ran out before it had its turn.
TEST_F(EngineWithFakes, ConcurrentAddAndRemoveGetInWhileEightThreadsProcessBackToBack) {
    handle_owner handle(multistream_config());
    qvx_ts_handle h = handle.get();
    constexpr int threads = 8;
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    constexpr int rounds = 50;
    std::vector<int> ids(999);  // one id left for the control thread
    for (int& id : ids) ASSERT_EQ(qvx_ts_add_stream(h, &id), QVX_ERROR_NONE);
    log_capture log(QVX_LOG_ERROR);  // installed while no other thread is inside the library

    std::atomic<bool> control_done{false};
    std::atomic<int> gave_up{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::vector<float> input = tone_frame(48000, t);
            std::vector<float> output(480);
            qvx_ts_process_result result{};
            while (!control_done.load()) {
                if (std::chrono::steady_clock::now() > give_up_at) {
                    ++gave_up;
                    break;
                }
                for (size_t i = static_cast<size_t>(t); i < ids.size(); i += threads) {
                    if (qvx_ts_process_stream(h, ids[i], input.data(), output.data(), &result) != QVX_ERROR_NONE)
                        ++failures;
                }
            }
        });
    }
    for (int round = 0; round < rounds; ++round) {
        int id = 0;
        ASSERT_EQ(qvx_ts_add_stream(h, &id), QVX_ERROR_NONE);
        ASSERT_EQ(id, 1000);
        ASSERT_EQ(qvx_ts_destroy_stream(h, id), QVX_ERROR_NONE);
        const std::vector<float> input = tone_frame(48000, 0);
        std::vector<float> output(480);
        qvx_ts_process_result result{};
        EXPECT_EQ(qvx_ts_process_stream(h, id, input.data(), output.data(), &result), QVX_ERROR_INVALID_STREAM_ID);
    }
    control_done = true;
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(gave_up.load(), 0) << "the processing threads kept the control thread out";
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
