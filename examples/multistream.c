/* Cleans several talkers at once, as a conferencing server does: one multistream handle, one stream and
 * one thread per talker. Reads CHANNELS interleaved channels of 48 kHz 32-bit float samples from standard
 * input (one talker per channel) and writes the cleaned channels the same way to standard output.
 *   ./multistream 3 < talkers.f32 > cleaned.f32                                                        */
#include <qvx_tessavo.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

enum { FRAME = 480, MAX_CHANNELS = 64 }; /* 10 ms at 48 kHz */

struct talker {
    qvx_ts_handle handle;
    int stream_id;
    int channel, channels;
    long frames;
    const float* input; /* all channels, interleaved */
    float* output;
    int status;
};

/* Runs one talker's frames through its stream. Different streams of one handle may be processed at the
 * same time; the frames of one stream go one after another. */
static void* process_talker(void* argument) {
    struct talker* t = argument;
    float in[FRAME], out[FRAME];
    qvx_ts_process_result result;
    for (long frame = 0; frame < t->frames; frame++) {
        const float* from = t->input + frame * FRAME * t->channels + t->channel;
        for (int i = 0; i < FRAME; i++) in[i] = from[i * t->channels];
        t->status = qvx_ts_process_stream(t->handle, t->stream_id, in, out, &result);
        if (t->status != QVX_ERROR_NONE) break;
        float* to = t->output + frame * FRAME * t->channels + t->channel;
        for (int i = 0; i < FRAME; i++) to[i * t->channels] = out[i];
    }
    return NULL;
}

int main(int argc, char** argv) {
    int channels = argc == 2 ? atoi(argv[1]) : 0;
    if (channels < 1 || channels > MAX_CHANNELS) {
        fprintf(stderr, "usage: multistream CHANNELS (1..%d) < input.f32 > output.f32\n", MAX_CHANNELS);
        return 2;
    }

    /* The whole input, cut to whole frames of every channel. */
    size_t length = 0, capacity = 1 << 20;
    float* input = malloc(capacity * sizeof *input);
    size_t got;
    while (input != NULL && (got = fread(input + length, sizeof *input, capacity - length, stdin)) > 0) {
        length += got;
        if (length == capacity) {
            float* larger = realloc(input, 2 * capacity * sizeof *input);
            if (larger == NULL) free(input);
            input = larger;
            capacity *= 2;
        }
    }
    long frames = (long)(length / ((size_t)FRAME * channels));
    float* output = calloc((size_t)frames * FRAME * channels + 1, sizeof *output);
    if (input == NULL || output == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }

    qvx_enable_logging(false); /* log lines go to standard output, which carries the audio here */
    qvx_ts_config config = qvx_ts_get_default_config(); /* 48 kHz in and out, HIGH mode */
    config.multistream_mode_enabled = 1;
    int error;
    qvx_ts_handle handle = qvx_ts_init_from_memory(NULL, 0, config, &error);
    if (handle == NULL) {
        fprintf(stderr, "qvx_ts_init_from_memory: %s\n", qvx_error_code_to_string(error));
        return 1;
    }

    int status = 0;
    struct talker talkers[MAX_CHANNELS];
    pthread_t threads[MAX_CHANNELS];
    for (int c = 0; c < channels; c++) {
        struct talker* t = &talkers[c];
        *t = (struct talker){handle, 0, c, channels, frames, input, output, QVX_ERROR_NONE};
        int code = qvx_ts_add_stream(handle, &t->stream_id); /* every stream starts from config */
        if (code != QVX_ERROR_NONE) {
            fprintf(stderr, "qvx_ts_add_stream: %s\n", qvx_error_code_to_string(code));
            return 1;
        }
    }
    /* Settings are per stream: the first talker also gets the gain control. */
    qvx_ts_set_stream_config(handle, talkers[0].stream_id, QVX_TS_CONFIG_AGC_ENABLED, 1);

    int started[MAX_CHANNELS];
    for (int c = 0; c < channels; c++) {
        started[c] = pthread_create(&threads[c], NULL, process_talker, &talkers[c]) == 0;
        if (!started[c]) process_talker(&talkers[c]); /* no thread to be had: run it here */
    }
    for (int c = 0; c < channels; c++) {
        if (started[c]) pthread_join(threads[c], NULL);
        if (talkers[c].status != QVX_ERROR_NONE) {
            fprintf(stderr, "stream %d: %s\n", talkers[c].stream_id,
                    qvx_error_code_to_string(talkers[c].status));
            status = 1;
        }
        qvx_ts_destroy_stream(handle, talkers[c].stream_id);
    }
    qvx_ts_destroy(handle);

    fwrite(output, sizeof *output * FRAME * channels, (size_t)frames, stdout);
    fprintf(stderr, "%d talkers, %ld frames each\n", channels, frames);
    free(input);
    free(output);
    return status;
}
