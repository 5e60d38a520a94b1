/* A host built against an installed qvx-tessavo, outside this project's build: the header and the
 * library are found through the package metadata, the library is the version that metadata declares,
 * and a handle processes frames.
 * Usage: consumer VERSION   (VERSION as the package declares it, e.g. 2.0.2) */
#include <qvx_tessavo.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer VERSION\n");
        return 2;
    }
    char expected[64];
    snprintf(expected, sizeof expected, "v%s", argv[1]);
    if (strcmp(qvx_get_version(), expected) != 0) {
        fprintf(stderr, "the library is %s, the package declares %s\n", qvx_get_version(), expected);
        return 1;
    }

    qvx_ts_config config = qvx_ts_get_default_config();
    config.input_sample_rate = 16000;
    int error = 0;
    qvx_ts_handle handle = qvx_ts_init_from_memory(NULL, 0, config, &error);
    if (handle == NULL) {
        fprintf(stderr, "init failed: %s\n", qvx_error_code_to_string(error));
        return 1;
    }
    float input[160];
    float output[480];
    qvx_ts_process_result result;
    for (int frame = 0; frame < 20; ++frame) {
        for (int i = 0; i < 160; ++i) input[i] = 0.2f * (float)sin(0.1 * (frame * 160 + i));
        int code = qvx_ts_process(handle, input, output, &result);
        if (code != QVX_ERROR_NONE) {
            fprintf(stderr, "frame %d: %s\n", frame, qvx_error_code_to_string(code));
            return 1;
        }
        for (int i = 0; i < 480; ++i) {
            if (!isfinite(output[i])) {
                fprintf(stderr, "frame %d: sample %d is not finite\n", frame, i);
                return 1;
            }
        }
    }
    qvx_ts_destroy(handle);
    printf("qvx-tessavo %s: 20 frames processed\n", qvx_get_version());
    return 0;
}
