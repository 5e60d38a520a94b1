"""Quality measures of processed speech.

SI-SDR, latency estimation by cross-correlation and fractional-delay alignment, band energy
changes, per-frame speech labels and the ROC AUC of a detector's per-frame probability."""
import math

import numpy as np
import scipy.signal
import scipy.stats

from . import audio


def si_sdr(reference, estimate):
    """Scale-invariant signal-to-distortion ratio in dB (zero-mean signals of equal length)."""
    r = np.asarray(reference, np.float64)
    e = np.asarray(estimate, np.float64)
    n = min(len(r), len(e))
    r, e = r[:n] - r[:n].mean(), e[:n] - e[:n].mean()
    rr = float(np.dot(r, r))
    if rr <= 0.0:
        return float("nan")
    target = (np.dot(e, r) / rr) * r
    distortion = e - target
    return 10.0 * math.log10(max(float(np.dot(target, target)), 1e-30) / max(float(np.dot(distortion, distortion)), 1e-30))


def estimate_delay(reference, delayed, max_delay):
    """Delay (samples, fractional) of `delayed` behind `reference`: the peak of their
    cross-correlation within 0..max_delay, refined to 1/200 sample by band-limited
    (windowed-sinc) interpolation of the cross-correlation around it."""
    r = np.asarray(reference, np.float64)
    d = np.asarray(delayed, np.float64)
    n = min(len(r), len(d))
    size = 1 << int(math.ceil(math.log2(2 * n)))
    xc = np.fft.irfft(np.conj(np.fft.rfft(r[:n], size)) * np.fft.rfft(d[:n], size), size)
    k = int(np.argmax(xc[: int(max_delay) + 1]))
    half = 64
    lags = np.arange(k - half, k + half + 1)
    values = xc[lags % size]  # negative lags wrap around to the end of the circular result
    grid = k + np.linspace(-1.0, 1.0, 401)
    offsets = grid[:, None] - lags[None, :]
    kernel = np.sinc(offsets) * (0.5 + 0.5 * np.cos(np.pi * np.clip(offsets / (half + 1), -1.0, 1.0)))
    return float(grid[int(np.argmax(kernel @ values))])


def fractional_delay(x, delay):
    """`x` delayed by `delay` samples (any real value), by a linear phase in the FFT domain over
    a zero-padded transform (so nothing wraps around)."""
    x = np.asarray(x, np.float64)
    n = len(x)
    pad = int(math.ceil(abs(delay))) + 64
    size = 1 << int(math.ceil(math.log2(n + pad)))
    spectrum = np.fft.rfft(x, size)
    f = np.fft.rfftfreq(size)
    shift = np.exp(-2j * np.pi * f * delay)
    shift[-1] = np.cos(np.pi * delay)  # the Nyquist bin must stay real
    y = np.fft.irfft(spectrum * shift, size)
    return y[:n]


def align(reference, output, delay, skip=0):
    """`reference` delayed by `delay` samples beside `output`, both cut to a common length and
    with the first `skip` samples (the processing's warm-up) dropped."""
    ref = fractional_delay(reference, delay)
    n = min(len(ref), len(output))
    return ref[skip:n], np.asarray(output[skip:n], np.float64)


def band_energies_db(x, rate, bands):
    """Energy in dB of each (low, high) band in Hz, from a Welch power spectrum."""
    nper = min(4096, len(x))
    f, p = scipy.signal.welch(np.asarray(x, np.float64), fs=rate, nperseg=nper, noverlap=nper // 2)
    out = []
    for lo, hi in bands:
        sel = (f >= lo) & (f < hi)
        out.append(10.0 * math.log10(max(float(p[sel].sum()), 1e-30)))
    return np.array(out)


def frame_labels(clean, rate, speech_below_peak_db=30.0, silence_below_peak_db=60.0, guard=2):
    """Per 10 ms frame of the clean speech: +1 speech (energy within `speech_below_peak_db` of
    the loudest frame), 0 noise only (the frame and `guard` frames either side more than
    `silence_below_peak_db` below it, or silent), -1 ambiguous (left out of the statistics).
    A clip with no speech at all is noise only throughout."""
    frame = rate // 100
    db = audio.frame_energy_db(np.asarray(clean, np.float64), frame)
    labels = -np.ones(len(db), np.int8)
    if len(db) == 0 or db.max() < -150.0:
        return np.zeros(len(db), np.int8)
    peak = db.max()
    labels[db > peak - speech_below_peak_db] = 1
    quiet = db < peak - silence_below_peak_db
    # A frame is noise only when its neighbours are quiet too (one-frame timing slack).
    padded = np.concatenate([np.ones(guard, bool), quiet, np.ones(guard, bool)])
    around = np.ones(len(db), bool)
    for k in range(2 * guard + 1):
        around &= padded[k: k + len(db)]
    labels[around] = 0
    return labels


def roc_auc(scores_positive, scores_negative):
    """Area under the ROC curve: the chance that a random positive scores above a random
    negative (ties count half), by the rank-sum formula."""
    pos = np.asarray(scores_positive, np.float64)
    neg = np.asarray(scores_negative, np.float64)
    if len(pos) == 0 or len(neg) == 0:
        return float("nan")
    allv = np.concatenate([pos, neg])
    ranks = scipy.stats.rankdata(allv)
    return float((ranks[: len(pos)].sum() - len(pos) * (len(pos) + 1) / 2) / (len(pos) * len(neg)))


def vad_summary(probs_speech, probs_noise, speech_threshold=0.85, noise_threshold=0.025):
    """Share of speech frames above `speech_threshold`, of noise-only frames below
    `noise_threshold`, and the ROC AUC of the probability as a speech detector."""
    ps = np.asarray(probs_speech, np.float64)
    pn = np.asarray(probs_noise, np.float64)
    return dict(speech_frames=int(len(ps)), noise_frames=int(len(pn)),
                speech_above=float(np.mean(ps > speech_threshold)) if len(ps) else float("nan"),
                noise_below=float(np.mean(pn < noise_threshold)) if len(pn) else float("nan"),
                auc=roc_auc(ps, pn))



ESTOI_RATE = 10000
ESTOI_FRAME = 256
ESTOI_FFT = 512
ESTOI_BANDS = 15
ESTOI_LOWEST_HZ = 150.0
ESTOI_SEGMENT = 30  # frames (384 ms)
ESTOI_DYNAMIC_RANGE_DB = 40.0


def _estoi_frames(x):
    window = np.hanning(ESTOI_FRAME + 2)[1:-1]
    hop = ESTOI_FRAME // 2
    count = max(0, (len(x) - ESTOI_FRAME) // hop + 1)
    idx = np.arange(ESTOI_FRAME)[None, :] + hop * np.arange(count)[:, None]
    return x[idx] * window[None, :]


def _overlap_add(frames):
    hop = ESTOI_FRAME // 2
    out = np.zeros(hop * (len(frames) + 1))
    for k, f in enumerate(frames):
        out[k * hop: k * hop + ESTOI_FRAME] += f
    return out


def estoi(clean, processed, rate):
    """Extended short-time objective intelligibility (Jensen and Taal, 2016), 0..1: the mean over
    384 ms segments of the correlation of the two signals' one-third-octave envelopes, normalised
    per band over time and then per frame over bands. Frames more than 40 dB below the clean
    speech's loudest are left out of both, as in the original measure. nan when too short."""
    x = audio.resample(np.asarray(clean, np.float64), rate, ESTOI_RATE)
    y = audio.resample(np.asarray(processed, np.float64), rate, ESTOI_RATE)
    n = min(len(x), len(y))
    fx, fy = _estoi_frames(x[:n]), _estoi_frames(y[:n])
    if len(fx) == 0:
        return float("nan")
    energy = 20.0 * np.log10(np.linalg.norm(fx, axis=1) + 1e-20)
    keep = energy > energy.max() - ESTOI_DYNAMIC_RANGE_DB
    x, y = _overlap_add(fx[keep]), _overlap_add(fy[keep])
    sx = np.abs(np.fft.rfft(_estoi_frames(x), ESTOI_FFT, axis=1)) ** 2
    sy = np.abs(np.fft.rfft(_estoi_frames(y), ESTOI_FFT, axis=1)) ** 2
    f = np.fft.rfftfreq(ESTOI_FFT, 1.0 / ESTOI_RATE)
    centres = ESTOI_LOWEST_HZ * 2.0 ** (np.arange(ESTOI_BANDS) / 3.0)
    bands = np.zeros((ESTOI_BANDS, len(f)))
    for b, c in enumerate(centres):
        bands[b, (f >= c * 2 ** (-1 / 6)) & (f < c * 2 ** (1 / 6))] = 1.0
    ex, ey = np.sqrt(sx @ bands.T).T, np.sqrt(sy @ bands.T).T  # [bands, frames]
    if ex.shape[1] < ESTOI_SEGMENT:
        return float("nan")
    scores = []
    for start in range(ex.shape[1] - ESTOI_SEGMENT + 1):
        a = ex[:, start: start + ESTOI_SEGMENT]
        b = ey[:, start: start + ESTOI_SEGMENT]
        a = a - a.mean(axis=1, keepdims=True)
        b = b - b.mean(axis=1, keepdims=True)
        a = a / (np.linalg.norm(a, axis=1, keepdims=True) + 1e-20)
        b = b / (np.linalg.norm(b, axis=1, keepdims=True) + 1e-20)
        a = a - a.mean(axis=0, keepdims=True)
        b = b - b.mean(axis=0, keepdims=True)
        a = a / (np.linalg.norm(a, axis=0, keepdims=True) + 1e-20)
        b = b / (np.linalg.norm(b, axis=0, keepdims=True) + 1e-20)
        scores.append(float(np.sum(a * b)) / ESTOI_SEGMENT)
    return float(np.mean(scores))
