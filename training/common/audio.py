"""Decoding, resampling, silence trimming and bandwidth estimation of audio clips."""
import math
import os
import subprocess
import zlib
from fractions import Fraction

import numpy as np
import scipy.io.wavfile
import scipy.signal
import soundfile as sf


G722_RATE = 16000


def load_audio(path, decoded_dir=None):
    """Decodes a file to mono float64 samples (full scale +-1) and returns (samples, rate).

    Raw G.722 has no header, so it goes through ffmpeg (or is read from `decoded_dir`, where
    `decode_g722_batch` left it); everything else libsndfile reads."""
    if path.endswith(".g722"):
        cached = g722_cache_path(path, decoded_dir) if decoded_dir else None
        if cached and os.path.exists(cached):
            return np.fromfile(cached, dtype="<f4").astype(np.float64), G722_RATE
        return _ffmpeg_decode_one(path), G722_RATE
    data, rate = sf.read(path, dtype="float64", always_2d=True)
    return data.mean(axis=1), rate


def g722_cache_path(path, decoded_dir):
    return os.path.join(decoded_dir, f"{zlib.crc32(path.encode()):08x}_{os.path.basename(path)}.f32")


def _ffmpeg_decode_one(path):
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-f", "g722", "-i", path,
           "-ac", "1", "-ar", str(G722_RATE), "-f", "f32le", "-"]
    raw = subprocess.run(cmd, check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4").astype(np.float64)


def decode_g722_batch(paths, decoded_dir):
    """Decodes many G.722 files with one ffmpeg process (starting ffmpeg costs far more than
    decoding a prompt) into `decoded_dir` as raw float32."""
    os.makedirs(decoded_dir, exist_ok=True)
    todo = [p for p in paths if not os.path.exists(g722_cache_path(p, decoded_dir))]
    if not todo:
        return
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    for p in todo:
        cmd += ["-f", "g722", "-i", p]
    for i, p in enumerate(todo):
        cmd += ["-map", f"{i}:a", "-ac", "1", "-ar", str(G722_RATE), "-f", "f32le",
                g722_cache_path(p, decoded_dir) + ".part"]
    subprocess.run(cmd, check=True, capture_output=True)
    for p in todo:
        os.replace(g722_cache_path(p, decoded_dir) + ".part", g722_cache_path(p, decoded_dir))


def resample(x, rate_in, rate_out):
    """Polyphase resampling by the exact rational ratio (Kaiser-windowed sinc, deterministic)."""
    if rate_in == rate_out:
        return np.asarray(x, dtype=np.float64)
    ratio = Fraction(int(rate_out), int(rate_in))
    return scipy.signal.resample_poly(x, ratio.numerator, ratio.denominator, window=("kaiser", 9.0))


def remove_rumble(x, rate, cutoff_hz=60.0):
    """Zero-phase high-pass: a 4th-order Butterworth run forward and backward (-6 dB at the cutoff,
    -0.8 dB at 80 Hz, -0.14 dB at 100 Hz, -28 dB at 40 Hz). Home-microphone recordings carry rumble,
    handling noise and breath pops below any talker's fundamental, in some clips most of their energy;
    left in a clean reference it is 'speech' that an enhancer is taught, and scored, to keep."""
    sos = scipy.signal.butter(4, cutoff_hz, "highpass", fs=rate, output="sos")
    return scipy.signal.sosfiltfilt(sos, np.asarray(x, dtype=np.float64))


def frame_energy_db(x, frame):
    """Mean-square level of consecutive frames in dB (full scale 1.0); silence is -200 dB."""
    n = len(x) // frame
    if n == 0:
        return np.zeros(0)
    e = np.mean(np.reshape(x[: n * frame], (n, frame)) ** 2, axis=1)
    return 10.0 * np.log10(np.maximum(e, 1e-20))


def trim_silences(x, rate, below_peak_db=45.0, floor_db=-80.0, margin_s=0.05, max_pause_s=0.4,
                  kept_pause_s=0.2, fade_s=0.01):
    """Removes leading and trailing silence and shortens long pauses inside a clip.

    A 10 ms frame is active when it lies within `below_peak_db` of the clip's loudest frame
    (and above an absolute floor). Active regions are kept with a margin; pauses longer than
    `max_pause_s` are cut down to `kept_pause_s`, the joints crossfaded so no click appears."""
    frame = rate // 100
    db = frame_energy_db(x, frame)
    if len(db) == 0:
        return x[:0]
    threshold = max(db.max() - below_peak_db, floor_db)
    active = db > threshold
    if not active.any():
        return x[:0]
    margin = int(round(margin_s * 100))
    idx = np.flatnonzero(active)
    # Group active frames into regions separated by pauses longer than max_pause_s.
    regions = []
    start = prev = idx[0]
    max_gap = int(round(max_pause_s * 100))
    for i in idx[1:]:
        if i - prev > max_gap:
            regions.append((start, prev))
            start = i
        prev = i
    regions.append((start, prev))
    half_pause = int(round(kept_pause_s * 100 / 2))
    pieces = []
    for k, (a, b) in enumerate(regions):
        lo = a - (margin if k == 0 else half_pause)
        hi = b + 1 + (margin if k == len(regions) - 1 else half_pause)
        lo, hi = max(lo, 0), min(hi, len(db))
        pieces.append(x[lo * frame: hi * frame])
    return crossfade_concat(pieces, int(fade_s * rate))


def crossfade_concat(pieces, fade):
    """Joins pieces with raised-cosine crossfades of `fade` samples."""
    out = np.asarray(pieces[0], dtype=np.float64).copy()
    for p in pieces[1:]:
        p = np.asarray(p, dtype=np.float64)
        f = min(fade, len(out), len(p))
        if f > 0:
            w = 0.5 - 0.5 * np.cos(np.pi * (np.arange(f) + 0.5) / f)
            joint = out[-f:] * (1.0 - w) + p[:f] * w
            out = np.concatenate([out[:-f], joint, p[f:]])
        else:
            out = np.concatenate([out, p])
    return out


def long_term_spectrum_db(x, rate, nperseg=2048):
    """Long-term average power spectrum (Welch, Hann) in dB, returned with its frequencies."""
    nperseg = min(nperseg, max(256, 1 << int(math.log2(max(len(x), 256)))))
    f, p = scipy.signal.welch(x, fs=rate, nperseg=nperseg, noverlap=nperseg // 2)
    return f, 10.0 * np.log10(np.maximum(p, 1e-30))


def estimate_bandwidth(x, rate, below_ref_db=60.0, above_floor_db=12.0):
    """Effective audio bandwidth of a clip in Hz.

    The long-term spectrum is smoothed over about 250 Hz; the bandwidth is the highest
    frequency whose level is still within `below_ref_db` of the speech band's level
    (200..4000 Hz) and clearly above the spectrum's floor (the quietest 5% of bins), so a
    codec or resampler low-pass shows up as the edge. Capped at 97% of the Nyquist frequency,
    where the decoder's and resampler's own roll-off starts. Rounded down to 50 Hz."""
    if len(x) < 256:
        return 0.0
    f, db = long_term_spectrum_db(x, rate)
    width = max(1, int(round(250.0 / (f[1] - f[0]))))
    smooth = np.convolve(db, np.ones(width) / width, mode="same")
    speech_band = (f >= 200) & (f <= 4000)
    ref = smooth[speech_band].max()
    floor = np.percentile(smooth, 5)
    threshold = max(ref - below_ref_db, floor + above_floor_db)
    above = np.flatnonzero(smooth > threshold)
    if len(above) == 0:
        return 0.0
    bw = min(f[above[-1]], 0.97 * rate / 2)
    return float(50.0 * math.floor(bw / 50.0))


def active_level_db(x, rate, below_peak_db=40.0):
    """Speech-active level: mean-square over the 10 ms frames within `below_peak_db` of the
    loudest frame, in dB full scale (-200 for silence)."""
    frame = rate // 100
    db = frame_energy_db(x, frame)
    if len(db) == 0 or db.max() <= -199.0:
        return -200.0
    active = db > db.max() - below_peak_db
    return float(10.0 * np.log10(np.mean(10.0 ** (db[active] / 10.0))))


def clip_snr_db(x, rate):
    """Rough signal-to-noise ratio of a recording: loud frames (95th percentile of frame
    energy) against the quiet ones (10th percentile). Clean studio speech gives 40 dB or
    more; a home recording with a running fan much less."""
    db = frame_energy_db(x, rate // 100)
    if len(db) < 10:
        return 0.0
    return float(np.percentile(db, 95) - np.percentile(db, 10))


def write_wav(path, x, rate):
    """32-bit float WAV. Written by scipy, whose files hold nothing but the samples (libsndfile
    adds a chunk with the time of writing, so equal signals would give unequal files)."""
    scipy.io.wavfile.write(path, int(rate), np.asarray(x, dtype=np.float32))
