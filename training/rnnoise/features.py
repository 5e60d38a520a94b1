"""Network inputs and training targets from clean/noisy pairs, computed by the suppressor's own C
analysis (rnnoise/src, loaded as the qvx_rnnoise_features module): one feature path for training
and for the library."""
import ctypes
import os
import subprocess

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.join(ROOT, "training", "work", "rnnoise", "build")
MODULE = os.path.join(BUILD_DIR, "rnnoise", "libqvx_rnnoise_features.so")

FRAME = 480
NB_FEATURES = 42
NB_BANDS = 22
# Peak frequency of each triangular band (Hz): 50 Hz bins.
BAND_HZ = 50.0 * np.array([0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 136, 160, 192, 240,
                           312, 400])

_lib = None


def build_module():
    """Configures a private build tree and builds the feature module from the library's sources."""
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD_DIR, "-DCMAKE_BUILD_TYPE=Release",
                    "-DQVX_BUILD_TESTS=OFF", "-DQVX_BUILD_BENCH=OFF", "-DQVX_BUILD_TOOLS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD_DIR, "--target", "qvx_rnnoise_features", "-j3"], check=True,
                   stdout=subprocess.DEVNULL)


def library():
    global _lib
    if _lib is None:
        if not os.path.exists(MODULE):
            build_module()
        lib = ctypes.CDLL(MODULE)
        f32 = np.ctypeslib.ndpointer(np.float32, flags="C_CONTIGUOUS")
        i32 = np.ctypeslib.ndpointer(np.int32, flags="C_CONTIGUOUS")
        lib.qvx_rnn_extract.argtypes = [f32, f32, ctypes.c_int, f32, f32, f32, i32]
        lib.qvx_rnn_extract.restype = ctypes.c_int
        lib.qvx_rnn_run_network.argtypes = [f32, ctypes.c_int, f32, f32]
        lib.qvx_rnn_run_network.restype = None
        _lib = lib
    return _lib


def extract(noisy, clean):
    """noisy, clean: float arrays at 48 kHz, full scale 1.0. Returns features [T, 42], clean and
    noisy band energies [T, 22] and periods [T]."""
    frames = min(len(noisy), len(clean)) // FRAME
    n = np.ascontiguousarray(noisy[:frames * FRAME] * 32768.0, dtype=np.float32)
    c = np.ascontiguousarray(clean[:frames * FRAME] * 32768.0, dtype=np.float32)
    feats = np.zeros((frames, NB_FEATURES), np.float32)
    ec = np.zeros((frames, NB_BANDS), np.float32)
    ey = np.zeros((frames, NB_BANDS), np.float32)
    periods = np.zeros(frames, np.int32)
    if library().qvx_rnn_extract(n, c, frames, feats, ec, ey, periods) != 0:
        raise MemoryError("feature extraction state")
    return feats, ec, ey, periods


# Bands where both clean and noisy energy stay under this (16-bit units squared) carry no target.
SILENT_BAND = 1e-2
# Speech frames: clean energy within 30 dB of the clip's loudest frame; non-speech below 45 dB
# under it; frames in between carry no label.
VAD_SPEECH_DB = -30.0
VAD_SILENCE_DB = -45.0
# Clean frames under this absolute energy (about -80 dBFS over the 22 bands) are never speech.
VAD_FLOOR = 0.05


def targets(ec, ey, bandwidth_hz, has_speech):
    """Target gains [T, 22] (-1 where undefined) and voice-activity labels [T] (-1 where unsure).

    Gain: sqrt(E_clean / E_noisy) capped at 1, undefined where both are silent. Above the band of
    band-limited speech the clean part says nothing while the talker speaks (the recording had no
    such band), so those bands are left out in speech frames; in frames without speech (pauses,
    noise alone) the clean target is silent at every frequency and every band's target is 0."""
    gains = np.sqrt(ec / (ey + 1e-3))
    gains = np.clip(gains, 0.0, 1.0)
    energy = ec.sum(axis=1)
    vad = np.zeros(len(ec), np.float32)
    if has_speech and energy.max() > VAD_FLOOR:
        db = 10.0 * np.log10(energy + 1e-9) - 10.0 * np.log10(energy.max())
        vad[:] = -1.0
        vad[(db > VAD_SPEECH_DB) & (energy > VAD_FLOOR)] = 1.0
        vad[(db < VAD_SILENCE_DB) | (energy <= VAD_FLOOR)] = 0.0
    if has_speech and bandwidth_hz is not None:
        above = BAND_HZ > float(bandwidth_hz)
        gains[np.ix_(vad != 0.0, above)] = -1.0
        gains[np.ix_(vad == 0.0, above)] = 0.0
    gains[(ec < SILENT_BAND) & (ey < SILENT_BAND)] = -1.0
    return gains.astype(np.float32), vad
