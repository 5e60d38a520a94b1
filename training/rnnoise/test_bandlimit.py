"""The host-rate round trip of the suppressor's training items must bring a host's signal up as the
library does, or the network learns a band edge it never meets behind a host.

    /usr/bin/python3 -m unittest training.rnnoise.test_bandlimit

Needs a built library (QVX_LIB, else build/src/engine/libqvx-tessavo.so); skipped without one.
"""
import ctypes
import os
import unittest

import numpy as np

from training.common import metrics
from training.common.paths import REPO_ROOT
from training.rnnoise.bandlimit import library_upsample

LIB = os.environ.get("QVX_LIB", os.path.join(REPO_ROOT, "build", "src", "engine", "libqvx-tessavo.so"))


def library_passthrough(x, host_rate, rate=48000):
    """`x` at `host_rate` through a handle in OFF mode whose output runs at `rate`."""
    from training.common.qvx import ANC_MODES, ERROR_NONE, Library, ProcessResult
    lib = Library(LIB)
    cfg = lib.default_config()
    cfg.input_sample_rate, cfg.output_sample_rate = host_rate, rate
    cfg.anc_mode = ANC_MODES["OFF"]
    cfg.aeq_enabled = cfg.agc_enabled = 0
    cfg.multistream_mode_enabled = 0
    err = ctypes.c_int(0)
    handle = lib.lib.qvx_ts_init_from_memory(b"\0", 1, cfg, ctypes.byref(err))
    assert handle and err.value == ERROR_NONE
    try:
        n_in, n_out = host_rate // 100, rate // 100
        frames = -(-(len(x) + host_rate // 10) // n_in)
        buf = np.zeros(frames * n_in, np.float32)
        buf[:len(x)] = x
        out = np.zeros(frames * n_out, np.float32)
        fp = ctypes.POINTER(ctypes.c_float)
        res = ProcessResult()
        for k in range(frames):
            rc = lib.lib.qvx_ts_process(handle, ctypes.cast(buf.ctypes.data + 4 * k * n_in, fp),
                                        ctypes.cast(out.ctypes.data + 4 * k * n_out, fp), ctypes.byref(res))
            assert rc == ERROR_NONE
        return out
    finally:
        lib.lib.qvx_ts_destroy(handle)


@unittest.skipUnless(os.path.exists(LIB), "no built library")
class LibraryUpsampleTest(unittest.TestCase):
    def test_matches_the_library_input_resampler(self):
        rng = np.random.default_rng(3)
        for host in (16000, 8000):
            x = (0.05 * rng.standard_normal(2 * host)).astype(np.float32)
            ours = library_upsample(x, host)
            theirs = library_passthrough(x, host)
            delay = metrics.estimate_delay(ours, theirs, 4800)
            ref, est = metrics.align(ours, theirs, delay, 4800)
            self.assertGreater(metrics.si_sdr(ref, est), 60.0, host)
            self.assertAlmostEqual(float(np.std(est) / np.std(ref)), 1.0, delta=1e-3)


if __name__ == "__main__":
    unittest.main()
