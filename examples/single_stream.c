/* Cleans speech in one stream: 16 kHz mono 32-bit float samples from standard input to standard output.
 *   sox noisy.wav -t raw -e float -b 32 -r 16000 -c 1 - | ./single_stream |
 *       sox -t raw -e float -b 32 -r 16000 -c 1 - cleaned.wav                                          */
#include <qvx_tessavo.h>

#include <stdio.h>

int main(void) {
    qvx_enable_logging(false); /* log lines go to standard output, which carries the audio here */
    qvx_ts_config config = qvx_ts_get_default_config(); /* 48 kHz in and out, HIGH mode, mix 100 */
    config.input_sample_rate = 16000;
    config.output_sample_rate = 16000;
    int error;
    qvx_ts_handle handle = qvx_ts_init_from_memory(NULL, 0, config, &error);
    if (handle == NULL) {
        fprintf(stderr, "qvx_ts_init_from_memory: %s\n", qvx_error_code_to_string(error));
        return 1;
    }

    float input[160], output[160]; /* one 10 ms frame: rate / 100 samples */
    qvx_ts_process_result result;
    long frames = 0, speech_frames = 0;
    int status = 0;
    while (fread(input, sizeof input, 1, stdin) == 1) { /* a short last frame is dropped */
        int code = qvx_ts_process(handle, input, output, &result);
        if (code != QVX_ERROR_NONE) {
            fprintf(stderr, "qvx_ts_process: %s\n", qvx_error_code_to_string(code));
            status = 1;
            break;
        }
        fwrite(output, sizeof output, 1, stdout);
        frames++;
        speech_frames += result.speech_active; /* result.vad_probability: 0..1 */
        if (frames == 500) /* after 5 s, switch to the LOW mode: acts from the next frame */
            qvx_ts_set_config(handle, QVX_TS_CONFIG_ANC_MODE, QVX_TS_ANC_MODE_LOW);
    }
    fprintf(stderr, "%ld frames, %ld with speech\n", frames, speech_frames);
    qvx_ts_destroy(handle);
    return status;
}
