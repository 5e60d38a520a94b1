"""ctypes binding of the shipped library's C interface (include/qvx_tessavo.h), enough to
run a signal through one single-stream handle frame by frame."""
import ctypes
import os

import numpy as np

from .paths import REPO_ROOT

ERROR_NONE = -10000
ANC_MODES = {"OFF": 1, "HIGH": 2, "LOW": 3}
CONFIG_ANC_MODE = 1


class Config(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in (
        "input_sample_rate", "output_sample_rate", "anc_mode", "aeq_enabled", "agc_enabled",
        "anc_mix", "bsd_low_vad_threshold", "bsd_inactive_speech_cooldown", "vad_mode",
        "multistream_mode_enabled")]


class ProcessResult(ctypes.Structure):
    _fields_ = [("vad_probability", ctypes.c_float), ("speech_active", ctypes.c_bool)]


def find_library(explicit=None):
    """The library given, else the optimised build's build/src/engine/libqvx-tessavo.so (the one
    scripts/test.sh and scripts/demo.sh make; a sanitizer build cannot be loaded into Python)."""
    if explicit:
        return explicit
    path = os.path.join(REPO_ROOT, "build", "src", "engine", "libqvx-tessavo.so")
    if not os.path.exists(path):
        raise FileNotFoundError(f"no {path}: build it first (cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && "
                                "cmake --build build --target qvx-tessavo)")
    return path


class Library:
    def __init__(self, path=None):
        self.path = find_library(path)
        lib = ctypes.CDLL(self.path)
        lib.qvx_get_version.restype = ctypes.c_char_p
        lib.qvx_ts_get_default_config.restype = Config
        lib.qvx_ts_get_default_config.argtypes = []
        lib.qvx_ts_init_from_memory.restype = ctypes.c_void_p
        lib.qvx_ts_init_from_memory.argtypes = [ctypes.c_char_p, ctypes.c_size_t, Config,
                                                ctypes.POINTER(ctypes.c_int)]
        lib.qvx_ts_destroy.restype = ctypes.c_int
        lib.qvx_ts_destroy.argtypes = [ctypes.c_void_p]
        lib.qvx_ts_process.restype = ctypes.c_int
        lib.qvx_ts_process.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float),
                                       ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ProcessResult)]
        lib.qvx_ts_set_config.restype = ctypes.c_int
        lib.qvx_ts_set_config.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.lib = lib

    def version(self):
        return self.lib.qvx_get_version().decode()

    def default_config(self):
        return self.lib.qvx_ts_get_default_config()

    def process(self, signal, rate, mode="HIGH", aeq=False, agc=False, anc_mix=100, vad_mode=None,
                tail_seconds=0.1, output_rate=None):
        """Runs `signal` (float, full scale +-1, at `rate`) through a fresh single-stream handle
        whose output runs at `output_rate` (default: `rate`). The input is padded with zeros so that
        the chain's delayed output comes out whole. Returns (output, per-frame speech probability,
        per-frame speech-active flag)."""
        output_rate = int(output_rate or rate)
        cfg = self.default_config()
        cfg.input_sample_rate, cfg.output_sample_rate = int(rate), output_rate
        cfg.anc_mode = ANC_MODES[mode]
        cfg.aeq_enabled, cfg.agc_enabled = int(aeq), int(agc)
        cfg.anc_mix = int(anc_mix)
        if vad_mode is not None:
            cfg.vad_mode = int(vad_mode)
        cfg.multistream_mode_enabled = 0
        err = ctypes.c_int(0)
        blob = b"\0"
        handle = self.lib.qvx_ts_init_from_memory(blob, len(blob), cfg, ctypes.byref(err))
        if not handle or err.value != ERROR_NONE:
            raise RuntimeError(f"qvx_ts_init_from_memory failed: {err.value}")
        try:
            frame, out_frame = int(rate) // 100, output_rate // 100
            x = np.asarray(signal, np.float32)
            padded = len(x) + int(tail_seconds * rate)
            frames = -(-padded // frame)
            buf = np.zeros(frames * frame, np.float32)
            buf[: len(x)] = x
            out = np.zeros(frames * out_frame, np.float32)
            probs = np.zeros(frames, np.float32)
            active = np.zeros(frames, bool)
            res = ProcessResult()
            fp = ctypes.POINTER(ctypes.c_float)
            in_base = buf.ctypes.data
            out_base = out.ctypes.data
            for k in range(frames):
                rc = self.lib.qvx_ts_process(handle, ctypes.cast(in_base + 4 * k * frame, fp),
                                             ctypes.cast(out_base + 4 * k * out_frame, fp), ctypes.byref(res))
                if rc != ERROR_NONE:
                    raise RuntimeError(f"qvx_ts_process failed at frame {k}: {rc}")
                probs[k] = res.vad_probability
                active[k] = res.speech_active
            return out, probs, active
        finally:
            self.lib.qvx_ts_destroy(handle)
