"""Band limits applied to whole training items, whatever their kind (mixture, clean speech or
noise alone): host rates of 16 and 8 kHz, telephone and wideband-telephone band-passes and
codec-like shaping. The same linear filter acts on the clean speech and on the noise, so the
noisy item is still their sum, and a missing top band never tells the network that a sound is
speech: noise alone arrives through every band limit that speech does.

    from training.rnnoise.bandlimit import apply_band_limit
    item = apply_band_limit(item, rng)      # item from training.common.mixer.MixtureSource
"""
import math

import numpy as np
import scipy.signal

from training.common.mixer import random_timbre, through_host, through_library_host

RATE = 48000
# Share of the items per band limit; the rest stay full band.
LIMITS = (("host16", 0.18), ("host8", 0.10), ("phone", 0.14), ("wideband", 0.08), ("codec", 0.10))
CODES = {"full": 0, "host16": 1, "host8": 2, "phone": 3, "wideband": 4, "codec": 5}


def _bandpass(low_hz, high_hz, order):
    return scipy.signal.butter(order, [low_hz, high_hz], btype="bandpass", fs=RATE, output="sos")


def _band_pass(rng, low_range, high_range, host_rate, round_trip=through_host):
    """A band-pass with edges drawn from the two ranges and a random order, half the time followed
    by a round trip through `host_rate`: (function of one signal, top edge in Hz)."""
    low, high = rng.uniform(*low_range), rng.uniform(*high_range)
    sos = _bandpass(low, high, int(rng.integers(2, 5)))
    via_host = rng.uniform() < 0.5

    def limit(x):
        y = scipy.signal.sosfilt(sos, x)
        return round_trip(y, host_rate) if via_host else y
    return limit, high


def draw_limit(rng, limits=LIMITS, library_host=False):
    """The band limit of one item and its parameters: (name, function of one signal, top edge in
    Hz). Drawn from `rng` in a fixed order, so an item's limit depends only on its generator;
    `limits` gives the share of each limit (the rest stay full band). With `library_host` the host
    rates' round trips come back up through the library's own input resampler."""
    round_trip = through_library_host if library_host else through_host
    u = rng.uniform()
    name = "full"
    for candidate, p in limits:
        if u < p:
            name = candidate
            break
        u -= p
    if name == "full":
        return name, None, RATE / 2
    if name == "host16":
        return name, lambda x: round_trip(x, 16000), 0.475 * 16000
    if name == "host8":
        return name, lambda x: round_trip(x, 8000), 0.475 * 8000
    if name == "phone":
        # Narrow-band telephone: about 300-3400 Hz, sometimes carried at an 8 kHz host rate too.
        return (name, *_band_pass(rng, (200.0, 400.0), (3100.0, 3600.0), 8000, round_trip))
    if name == "wideband":
        # Wideband telephone and voice codecs: about 50-7000 Hz, sometimes at a 16 kHz host rate.
        return (name, *_band_pass(rng, (50.0, 150.0), (6300.0, 7500.0), 16000, round_trip))
    # Codec-like shaping: a low-pass somewhere between 4 and 12 kHz and a random tilt of the
    # timbre (shelves and a presence peak).
    high = float(math.exp(rng.uniform(math.log(4000.0), math.log(12000.0))))
    sos = np.concatenate([scipy.signal.butter(int(rng.integers(2, 7)), high, btype="lowpass", fs=RATE,
                                              output="sos"), random_timbre(rng, RATE)])
    return name, lambda x: scipy.signal.sosfilt(sos, x), high


def apply_band_limit(item, rng, limits=LIMITS, library_host=False):
    """A copy of `item` with one band limit (possibly none) applied to its clean part and its
    noise; `noisy` is rebuilt as their sum, `bandwidth_hz` lowered to the limit's top edge and
    `band_limit` names the limit."""
    name, f, top = draw_limit(rng, limits, library_host)
    out = dict(item)
    out["band_limit"] = name
    if f is None:
        return out
    clean = f(np.asarray(item["clean"], np.float64))
    noise = f(np.asarray(item["noise"], np.float64))
    # The reverberant speech as heard is noisy - noise; filter it alike so noisy = heard + noise.
    heard = f(np.asarray(item["noisy"], np.float64) - np.asarray(item["noise"], np.float64))
    out["clean"] = clean.astype(np.float32)
    out["noise"] = noise.astype(np.float32)
    out["noisy"] = (heard + noise).astype(np.float32)
    out["bandwidth_hz"] = float(min(item["bandwidth_hz"], top))
    return out
