#include "engine/engine_instance.h"

#include "engine/stream_processor.h"

#include <mutex>
#include <shared_mutex>

engine_instance::engine_instance(qvx_ts_config record) { configure(record); }

engine_instance::~engine_instance() {
    streams.clear();
    free_stream_ids.clear();
}

void engine_instance::configure(qvx_ts_config record) {
    config = record;
    if (is_multistream()) {
        // Room for every stream up front, so adding one never rehashes the table.
        streams.reserve(max_streams);
    } else {
        int stream_id = single_stream_id;
        add_stream(&stream_id);
    }
    // Pushed in ascending order, so ids are handed out 1999, 1998, ... and a returned id comes back first.
    free_stream_ids.reserve(max_streams);
    for (int id = first_stream_id; id < first_stream_id + max_streams; ++id) free_stream_ids.push_back(id);
}

bool engine_instance::allocate_stream_id(int* stream_id) {
    if (!is_multistream()) {
        *stream_id = single_stream_id;
        return true;
    }
    if (free_stream_ids.empty()) {
        qvx_logger::get_logger()->log(
            QVX_LOG_ERROR,
            "You have reached the maximum number of streams. You must remove existing streams to add any more.");
        return false;
    }
    *stream_id = free_stream_ids.back();
    free_stream_ids.pop_back();
    return true;
}

int engine_instance::add_stream(int* stream_id) {
    std::unique_lock lock(streams_lock);
    if (!allocate_stream_id(stream_id)) return QVX_ERROR_MULTISTREAM;
    const int id = *stream_id;
    try {
        auto processor = std::make_unique<stream_processor>(config);
        qvx_logger::get_logger()->log(QVX_LOG_INFO, "Adding new stream with id: %d.", id);
        streams.insert({id, std::move(processor)});
    } catch (...) {
        // The pool has room for every id, so this cannot allocate.
        if (is_multistream()) free_stream_ids.push_back(id);
        throw;
    }
    return QVX_ERROR_NONE;
}

int engine_instance::remove_stream(int stream_id) {
    std::unique_lock lock(streams_lock);
    const auto it = streams.find(stream_id);
    if (it == streams.end()) {
        qvx_logger::get_logger()->log(QVX_LOG_ERROR, "Cannot remove stream with id %d because none exists.",
                                      stream_id);
        return QVX_ERROR_INVALID_VALUE;
    }
    qvx_logger::get_logger()->log(QVX_LOG_INFO, "Removing stream with id: %d.", stream_id);
    free_stream_ids.push_back(stream_id);
    streams.erase(it);
    return QVX_ERROR_NONE;
}

stream_processor* engine_instance::find_stream(int stream_id) const {
    const auto it = streams.find(stream_id);
    if (it == streams.end()) {
        qvx_logger::get_logger()->log(QVX_LOG_ERROR, "The provided stream id (%d) does not exist.", stream_id);
        return nullptr;
    }
    return it->second.get();
}

template <class Operation>
int engine_instance::with_stream(int stream_id, Operation operation) {
    std::shared_lock lock(streams_lock);
    stream_processor* processor = find_stream(stream_id);
    if (processor == nullptr) return QVX_ERROR_INVALID_STREAM_ID;
    return operation(*processor);
}

int engine_instance::process_stream(int stream_id, const float* input, float* output,
                                    qvx_ts_process_result* result) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.process_frame(input, output, result); });
}

int engine_instance::set_stream_anc_mode(int stream_id, int value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.set_anc_mode(value); });
}
int engine_instance::get_stream_anc_mode(int stream_id, int* value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.get_anc_mode(value); });
}
int engine_instance::set_stream_anc_mix(int stream_id, int value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.set_anc_mix(value); });
}
int engine_instance::get_stream_anc_mix(int stream_id, int* value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.get_anc_mix(value); });
}
int engine_instance::set_stream_aeq_enabled(int stream_id, bool value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.set_aeq_enabled(value); });
}
int engine_instance::get_stream_aeq_enabled(int stream_id, int* value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.get_aeq_enabled(value); });
}
int engine_instance::set_stream_agc_enabled(int stream_id, bool value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.set_agc_enabled(value); });
}
int engine_instance::get_stream_agc_enabled(int stream_id, int* value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.get_agc_enabled(value); });
}
int engine_instance::set_stream_bsd_low_vad_threshold(int stream_id, int value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.set_bsd_low_vad_threshold(value); });
}
int engine_instance::get_stream_bsd_low_vad_threshold(int stream_id, int* value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.get_bsd_low_vad_threshold(value); });
}
int engine_instance::set_stream_bsd_inactive_speech_cooldown(int stream_id, int value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.set_bsd_inactive_speech_cooldown(value); });
}
int engine_instance::get_stream_bsd_inactive_speech_cooldown(int stream_id, int* value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.get_bsd_inactive_speech_cooldown(value); });
}
int engine_instance::set_stream_vad_mode(int stream_id, int value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.set_vad_mode(value); });
}
int engine_instance::get_stream_vad_mode(int stream_id, int* value) {
    return with_stream(stream_id, [&](stream_processor& s) { return s.get_vad_mode(value); });
}
