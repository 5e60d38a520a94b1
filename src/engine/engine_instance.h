#pragma once
// The object behind a qvx_ts_handle: the handle's configuration record, its streams by id and the
// reader/writer lock that guards them.
#include "qvx_tessavo.h"

#include "core/fair_shared_mutex.h"

#include <tsl/robin_map.h>

#include <memory>
#include <vector>

class stream_processor;

// Stream id -> the stream's processing chain, owned by the table.
using stream_table = tsl::robin_map<int, std::unique_ptr<stream_processor>>;

// Multistream handles hand out the ids first_stream_id..first_stream_id + max_streams - 1.
inline constexpr int max_streams = 1000;
inline constexpr int first_stream_id = 1000;
// The one stream of a single-stream handle.
inline constexpr int single_stream_id = 0;

class engine_instance {
public:
    // In single-stream mode builds stream 0 at once; a quorvix_exception (invalid record) or
    // std::bad_alloc leaves the constructor with everything built so far released.
    explicit engine_instance(qvx_ts_config config);
    ~engine_instance();
    engine_instance(const engine_instance&) = delete;
    engine_instance& operator=(const engine_instance&) = delete;

    bool is_multistream() const { return config.multistream_mode_enabled != 0; }

    // Builds a stream from the handle's record under the exclusive lock. The new id is written through
    // stream_id before the stream is built; if building throws, the id goes back on top of the pool and
    // the exception continues to the caller.
    int add_stream(int* stream_id);
    int remove_stream(int stream_id);

    // Frame and settings of one stream, under the shared lock.
    int process_stream(int stream_id, const float* input, float* output, qvx_ts_process_result* result);

    int set_stream_anc_mode(int stream_id, int value);
    int get_stream_anc_mode(int stream_id, int* value);
    int set_stream_anc_mix(int stream_id, int value);
    int get_stream_anc_mix(int stream_id, int* value);
    int set_stream_aeq_enabled(int stream_id, bool value);
    int get_stream_aeq_enabled(int stream_id, int* value);
    int set_stream_agc_enabled(int stream_id, bool value);
    int get_stream_agc_enabled(int stream_id, int* value);
    int set_stream_bsd_low_vad_threshold(int stream_id, int value);
    int get_stream_bsd_low_vad_threshold(int stream_id, int* value);
    int set_stream_bsd_inactive_speech_cooldown(int stream_id, int value);
    int get_stream_bsd_inactive_speech_cooldown(int stream_id, int* value);
    int set_stream_vad_mode(int stream_id, int value);
    int get_stream_vad_mode(int stream_id, int* value);

private:
    void configure(qvx_ts_config record);
    // Takes the next id off the pool (0 in single-stream mode); the exclusive lock is held.
    bool allocate_stream_id(int* stream_id);
    // The stream's processor, or null with an error line; the caller holds the lock.
    stream_processor* find_stream(int stream_id) const;
    // Runs operation on the stream's processor under the shared lock.
    template <class Operation>
    int with_stream(int stream_id, Operation operation);

    qvx_ts_config config{};
    // Frames and settings take it shared, adding and removing a stream exclusive. A fair lock: an add or
    // remove waits only for the frames already running, however many threads keep processing.
    fair_shared_mutex streams_lock;
    stream_table streams;
    // Free ids used as a stack: the top is the last element.
    std::vector<int> free_stream_ids;
};
