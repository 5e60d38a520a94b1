"""Noisy training items mixed on the fly from the prepared corpora.

    from training.common.mixer import MixtureSource
    src = MixtureSource("train", seed=1, seconds=4.0)        # 48 kHz
    item = src[123]                                          # the same on every call and run
    item["noisy"], item["clean"], item["noise"]              # float32, noisy == clean + noise
    item["bandwidth_hz"], item["snr_db"], item["level_dbfs"]
    item["chain"]                                            # "", "host16000", "host8000" or "phone"

An item is a function of (split, seed, index) only, so a data loader may fetch items in any
order, in any worker process, and a resumed run sees exactly the items it would have seen."""
import math

import numpy as np
import scipy.signal

from . import audio
from .corpus import Corpus
from .paths import CORPUS_DIR, SAMPLE_RATE
from .sources import stable_hash

# Share of the speech drawn from each source (talkers are then drawn evenly within a source).
DEFAULT_SOURCE_WEIGHTS = {"speechocean": 0.25, "klettres": 0.17, "ktuberling": 0.1, "fillets": 0.15,
                          "asterisk": 0.1, "mycroft": 0.13, "synth": 0.1}
# Share of the noise drawn from each noise kind; real recordings are grouped by their source, the
# lossless field recordings (tumult, freesound, ambience, household) weighted above the ones decoded
# from Vorbis game and app assets (blanket, stk). Generated noise is about a quarter.
DEFAULT_NOISE_WEIGHTS = {"tumult": 0.2, "freesound": 0.08, "ambience": 0.12, "household": 0.12,
                         "blanket": 0.1, "stk": 0.08, "shaped": 0.06, "hum": 0.04, "fan": 0.05,
                         "clicks": 0.05, "babble": 0.1}


def speech_activity(clean, rate, below_peak_db=30.0, floor_db=-90.0):
    """Per 10 ms frame: True where the clean speech's frame energy lies within `below_peak_db`
    of its loudest frame (and above an absolute floor)."""
    db = audio.frame_energy_db(np.asarray(clean, np.float64), rate // 100)
    if len(db) == 0:
        return np.zeros(0, bool)
    return db > max(db.max() - below_peak_db, floor_db)


def active_power(x, rate):
    """Mean square over the speech-active frames (the whole clip when none is active)."""
    frame = rate // 100
    act = speech_activity(x, rate)
    if not act.any():
        return float(np.mean(x ** 2)) if len(x) else 0.0
    n = len(act) * frame
    frames = np.reshape(x[:n], (len(act), frame))
    return float(np.mean(frames[act] ** 2))


def _biquad(kind, f0, gain_db, q, rate):
    """One second-order section (audio-EQ cookbook): "low" or "high" shelf, or "peak"."""
    a = 10 ** (gain_db / 40)
    w = 2 * math.pi * f0 / rate
    cw, alpha = math.cos(w), math.sin(w) / (2 * q)
    if kind == "peak":
        b = (1 + alpha * a, -2 * cw, 1 - alpha * a)
        den = (1 + alpha / a, -2 * cw, 1 - alpha / a)
    else:
        sa = 2 * math.sqrt(a) * alpha
        sign = 1 if kind == "low" else -1
        b = (a * ((a + 1) - sign * (a - 1) * cw + sa), sign * 2 * a * ((a - 1) - sign * (a + 1) * cw),
             a * ((a + 1) - sign * (a - 1) * cw - sa))
        den = ((a + 1) + sign * (a - 1) * cw + sa, -sign * 2 * ((a - 1) + sign * (a + 1) * cw),
               (a + 1) + sign * (a - 1) * cw - sa)
    return np.array(b + den) / den[0]


def random_timbre(rng, rate):
    """Sections of a random timbre change: a low shelf (80-400 Hz), a presence peak (200 Hz-4 kHz)
    and a high shelf (2-8 kHz), each lifting or cutting by up to 8 dB."""
    def log_uniform(lo, hi):
        return float(math.exp(rng.uniform(math.log(lo), math.log(hi))))
    return np.stack([_biquad("low", log_uniform(80, 400), rng.uniform(-8, 8), 0.707, rate),
                     _biquad("peak", log_uniform(200, 4000), rng.uniform(-8, 8), log_uniform(0.5, 2), rate),
                     _biquad("high", log_uniform(2000, 8000), rng.uniform(-8, 8), 0.707, rate)])


def band_limit(x, rate, low_hz, high_hz, transition=0.06):
    """Zero-phase band-pass by a spectral mask: 1 from `low_hz` to `high_hz`, raised-cosine edges
    `transition` of each edge frequency wide (a recording chain's or host's filter); `low_hz` 0 keeps
    everything below `high_hz`."""
    x = np.asarray(x, np.float64)
    spectrum = np.fft.rfft(x)
    f = np.fft.rfftfreq(len(x), 1.0 / rate)

    def ramp(edge):  # 0 below edge*(1-t), 1 above edge
        lo = edge * (1.0 - transition)
        t = np.clip((f - lo) / max(edge - lo, 1e-9), 0.0, 1.0)
        return 0.5 - 0.5 * np.cos(np.pi * t)

    mask = 1.0 - ramp(high_hz * (1.0 + transition))
    if low_hz > 0:
        mask = mask * ramp(low_hz)
    return np.fft.irfft(spectrum * mask, n=len(x))


def telephone_channel(x, rate, low_hz, high_hz, order=4):
    """A telephone channel's band-pass as the line's filters shape it: causal Butterworth high-pass at
    `low_hz` and low-pass at `high_hz`, each of `order` (24 dB per octave at 4), so the voice's
    fundamental and first harmonics still pass under the band, attenuated, as on a real line."""
    sos = np.vstack([scipy.signal.butter(order, low_hz, "highpass", fs=rate, output="sos"),
                     scipy.signal.butter(order, high_hz, "lowpass", fs=rate, output="sos")])
    return scipy.signal.sosfilt(sos, np.asarray(x, np.float64))


def through_host(x, host, rate=SAMPLE_RATE):
    """`x` passed down to a host's sample rate and back up to `rate`: nothing above the host's band;
    the length of `x`. The way back up passes up to the host's Nyquist frequency and leaks a little
    above it, unlike the library's input (`through_library_host`)."""
    return audio.resample(audio.resample(x, rate, host), host, rate)[: len(x)]


def library_upsample(x, host_rate, rate=SAMPLE_RATE):
    """`x` at `host_rate` brought up to `rate` the way the library's input resampler does it (a
    Kaiser-windowed sinc, beta 9, spanning +-127 host samples, cut-off at 0.95 of the host's Nyquist
    frequency, every phase passing DC with gain 0.98), without its delay. Its pass band ends about
    5% under the host's Nyquist frequency and nothing passes above it, where the round trip of
    `through_host` passes up to the Nyquist frequency and leaks a little above it."""
    up = rate // host_rate
    n = np.arange(-127 * up, 127 * up + 1)
    t = n / up
    cutoff = 0.95 * 0.5
    h = 2 * cutoff * np.sinc(2 * cutoff * t) * np.i0(9.0 * np.sqrt(np.clip(1 - (t / 127.0) ** 2, 0.0, None)))
    for phase in range(up):
        h[n % up == phase] *= 0.98 / h[n % up == phase].sum()
    y = scipy.signal.upfirdn(h, np.asarray(x, np.float64), up=up)
    return y[127 * up: 127 * up + len(x) * up]


def through_library_host(x, host_rate, rate=SAMPLE_RATE):
    """`x` passed down to a host's rate (by the host's own resampler) and back up as the library
    brings the host's input up, as a host's input reaches the blocks: the length of `x`."""
    return library_upsample(audio.resample(x, rate, host_rate), host_rate, rate)[: len(x)]


def mu_law(x, mu=255.0):
    """8-bit mu-law coding and decoding (telephone companding)."""
    y = np.sign(x) * np.log1p(mu * np.minimum(np.abs(x), 1.0)) / np.log1p(mu)
    y = np.round(y * 127.0) / 127.0
    return np.sign(y) * np.expm1(np.abs(y) * np.log1p(mu)) / mu


class MixtureSource:
    """Indexable, deterministic source of noisy/clean/noise items.

    split        "train" or "dev"
    seed         base seed; item i is drawn from a generator seeded by (seed, split, i)
    seconds      length of every item
    sample_rate  48000 (native) or any other rate; items are made at 48 kHz and resampled
    length       what len() reports (items exist for any non-negative index)
    p_clean, p_noise_only   shares of clean-only and noise-only items
    p_reverb     share of items whose speech (and, half as often, noise) is reverberated
    snr_range, level_range  uniform ranges in dB (level: active speech level in dBFS,
                 or the noise level for noise-only items; lowered when the peak would pass 0.99)
    reverb_target  "wet": `clean` is the reverberant speech (the model only removes noise) and
                 noisy == clean + noise; "early": `clean` keeps the direct path and the first
                 50 ms of reflections, so noisy == clean + late reverberation + noise
    min_clip_snr_db  speech clips whose own recording noise is worse than this are not used
    min_bandwidth_hz only speech clips at least this wide are used (e.g. 16000: full-band speech)
    p_lowered    share of items whose talker is slowed down by 9/8, 5/4 or 4/3 (a lower voice,
                 its bandwidth lowered alike); no draw is made for it while it is 0
    p_raised     share of the items not lowered whose talker is sped up by 9/8, 6/5 or 5/4 (a higher
                 voice, its bandwidth raised alike up to 24 kHz); no draw is made for it while it is 0
    p_eq         share of items whose talker's timbre is reshaped by a random low shelf, presence
                 peak and high shelf (up to 8 dB each way); no draw is made for it while it is 0
    p_host_rate, host_rates  share of items passed down to one of `host_rates` and back up to
                 48 kHz (all three signals), as a 16 or 8 kHz host's input reaches the blocks;
                 `bandwidth_hz` then is at most 95% of the host's Nyquist frequency
    p_noise_band share of items whose noise is low-passed at the speech's bandwidth (noise-only items:
                 at the bandwidth of the speech drawn for them), so that noise and speech from a
                 band-limited recording chain end alike; no draw is made for it while it is 0
    p_phone      share of items passed through a telephone chain (all three signals): a band-pass
                 of 200-400 Hz to 3000-3600 Hz, a mild codec-like tilt, an 8 kHz host and, in half
                 of them, 8-bit mu-law coding of the noisy signal (its error counts as noise);
                 `bandwidth_hz` then is at most the upper edge; no draw is made for it while it is 0
    p_phone_skirt share of the telephone chains whose band-pass is a line's filter with skirts
                 (`telephone_channel`, order 2-4) instead of a sharp band edge; no draw is made for it
                 while it is 0
    library_host the host-rate round trips (and the telephone chain's 8 kHz one) come back up through
                 the library's own input resampler (`through_library_host`) instead of
                 `through_host`; items through neither are the same either way
    """

    def __init__(self, split, seed, seconds, sample_rate=SAMPLE_RATE, length=1_000_000,
                 p_clean=0.05, p_noise_only=0.05, p_reverb=0.3, snr_range=(-5.0, 30.0),
                 level_range=(-60.0, 0.0), source_weights=None, noise_weights=None,
                 reverb_target="wet", min_clip_snr_db=15.0, min_bandwidth_hz=0.0, p_lowered=0.0, p_raised=0.0,
                 p_eq=0.0, p_host_rate=0.0, host_rates=(16000, 8000), p_noise_band=0.0, p_phone=0.0,
                 p_phone_skirt=0.0, library_host=False, corpus_dir=CORPUS_DIR):
        self.split, self.seed, self.seconds = split, int(seed), float(seconds)
        self.sample_rate = int(sample_rate)
        self.length = int(length)
        self.p_clean, self.p_noise_only, self.p_reverb = p_clean, p_noise_only, p_reverb
        self.snr_range, self.level_range = snr_range, level_range
        self.source_weights = dict(source_weights or DEFAULT_SOURCE_WEIGHTS)
        self.noise_weights = dict(noise_weights or DEFAULT_NOISE_WEIGHTS)
        self.reverb_target = reverb_target
        self.min_clip_snr_db = min_clip_snr_db
        self.min_bandwidth_hz = min_bandwidth_hz
        self.p_lowered = p_lowered
        self.p_raised = p_raised
        self.p_eq = p_eq
        self.p_host_rate, self.host_rates = p_host_rate, tuple(host_rates)
        self.p_noise_band, self.p_phone, self.p_phone_skirt = p_noise_band, p_phone, p_phone_skirt
        self.library_host = bool(library_host)
        self.corpus_dir = corpus_dir
        self._loaded = False

    # Corpora are opened on first use, so that each data-loader worker opens its own maps.
    def _load(self):
        if self._loaded:
            return
        self.speech = Corpus("speech", self.split, self.corpus_dir)
        self.noise = Corpus("noise", self.split, self.corpus_dir)
        self.rirs = Corpus("rir", self.split, self.corpus_dir)
        # source -> talker -> clip indices
        self.talkers = {}
        for i, it in enumerate(self.speech.items):
            if it["clip_snr_db"] < self.min_clip_snr_db or it["bandwidth_hz"] < self.min_bandwidth_hz:
                continue
            self.talkers.setdefault(it["source"], {}).setdefault(it["talker"], []).append(i)
        self.talker_names = {s: sorted(t) for s, t in self.talkers.items()}
        present = [s for s in self.source_weights if s in self.talkers and self.source_weights[s] > 0]
        w = np.array([self.source_weights[s] for s in present], np.float64)
        self.sources, self.source_p = present, w / w.sum()
        self.noise_groups = {}
        for i, it in enumerate(self.noise.items):
            group = it["source"] if it["source"] != "generated" else it["kind"]
            self.noise_groups.setdefault(group, {}).setdefault(it["kind"], []).append(i)
        present = [g for g in self.noise_weights if g in self.noise_groups and self.noise_weights[g] > 0]
        w = np.array([self.noise_weights[g] for g in present], np.float64)
        self.noise_group_names, self.noise_group_p = present, w / w.sum()
        self._loaded = True

    def __len__(self):
        return self.length

    def rng(self, index):
        return np.random.default_rng([self.seed, stable_hash(self.split), int(index)])

    def __getitem__(self, index):
        if index < 0:
            raise IndexError(index)
        self._load()
        rng = self.rng(index)
        n = int(round(self.seconds * SAMPLE_RATE))
        u = rng.uniform()
        kind = "clean" if u < self.p_clean else "noise_only" if u < self.p_clean + self.p_noise_only else "mixture"

        speech, bandwidth, talker = self._speech(rng, n)
        if self.p_eq > 0 and rng.uniform() < self.p_eq:
            speech = scipy.signal.sosfilt(random_timbre(rng, SAMPLE_RATE), speech)
        noise, noise_kind = self._noise(rng, n)
        # `speech` is the target; `heard` is the speech as it reaches the microphone.
        heard = speech
        reverb = bool(rng.uniform() < self.p_reverb)
        chain = ""  # the host rate or telephone chain the item passed through, if any
        if reverb:
            h = np.asarray(self.rirs.clip(int(rng.integers(len(self.rirs)))), np.float64)
            heard = scipy.signal.fftconvolve(speech, h)[:n]
            early = h[: SAMPLE_RATE // 20] if self.reverb_target == "early" else h
            speech = heard if early is h else scipy.signal.fftconvolve(speech, early)[:n]
            if rng.uniform() < 0.5:
                h2 = np.asarray(self.rirs.clip(int(rng.integers(len(self.rirs)))), np.float64)
                noise = scipy.signal.fftconvolve(noise, h2)[:n]

        snr = float(rng.uniform(*self.snr_range))
        level = float(rng.uniform(*self.level_range))
        # The noise ends where the speech's recording chain ends, now and then: a missing top band
        # must not tell speech from noise.
        if self.p_noise_band > 0 and rng.uniform() < self.p_noise_band and bandwidth < 0.4 * SAMPLE_RATE:
            noise = band_limit(noise, SAMPLE_RATE, 0.0, bandwidth)
        if kind == "noise_only":
            # Silence is the target at every frequency: no band is left out of the loss.
            speech = heard = np.zeros(n)
            bandwidth, talker = SAMPLE_RATE / 2, ""
            noise *= 10 ** (level / 20) / math.sqrt(float(np.mean(noise ** 2)) + 1e-20)
            snr = -math.inf
        else:
            p_heard = active_power(heard, SAMPLE_RATE) + 1e-20
            g = 10 ** (level / 20) / math.sqrt(p_heard)
            speech, heard = speech * g, heard * g
            if kind == "clean":
                noise = np.zeros(n)
                snr = math.inf
            else:
                p_noise = float(np.mean(noise ** 2)) + 1e-20
                noise *= math.sqrt(p_heard * g * g / p_noise / 10 ** (snr / 10))
        peak = float(np.abs(heard + noise).max())
        if peak > 0.99:
            g = 0.99 / peak
            speech, heard, noise = speech * g, heard * g, noise * g
            level += 20 * math.log10(g)

        # Now and then the item passes through a lower host rate (down and back up), as the input
        # of a 16 or 8 kHz host reaches the 48 kHz blocks: nothing above the host's band. Drawn
        # last, so items without it are the same whatever p_host_rate is.
        round_trip = through_library_host if self.library_host else through_host
        if self.p_host_rate > 0 and rng.uniform() < self.p_host_rate:
            host = int(self.host_rates[int(rng.integers(len(self.host_rates)))])
            speech, heard, noise = (round_trip(v, host) for v in (speech, heard, noise))
            bandwidth = min(bandwidth, 0.475 * host)
            chain = f"host{host}"
        # A telephone chain: band-pass, codec tilt, 8 kHz, now and then mu-law. Drawn after the
        # host rate, so items without it are the same whatever p_phone is.
        if self.p_phone > 0 and rng.uniform() < self.p_phone:
            low, high = float(rng.uniform(200.0, 400.0)), float(rng.uniform(3000.0, 3600.0))
            tilt = _biquad("high", float(rng.uniform(1000.0, 2500.0)), float(rng.uniform(-6.0, 4.0)), 0.707,
                           SAMPLE_RATE)
            if self.p_phone_skirt > 0 and rng.uniform() < self.p_phone_skirt:
                order = int(rng.integers(2, 5))
                band = lambda v: telephone_channel(v, SAMPLE_RATE, low, high, order)  # noqa: E731
            else:
                band = lambda v: band_limit(v, SAMPLE_RATE, low, high)  # noqa: E731
            chain = lambda v: round_trip(  # noqa: E731
                scipy.signal.lfilter(tilt[:3], tilt[3:], band(v)), 8000)
            speech, heard, noise = chain(speech), chain(heard), chain(noise)
            if rng.uniform() < 0.5:
                noisy = heard + noise
                coded = mu_law(audio.resample(noisy, SAMPLE_RATE, 8000))
                coded = (library_upsample(coded, 8000) if self.library_host
                         else audio.resample(coded, 8000, SAMPLE_RATE))[:n]
                noise = noise + (coded - noisy)
            bandwidth = min(bandwidth, high)
            chain = "phone"
        if self.sample_rate != SAMPLE_RATE:
            speech, heard, noise = (audio.resample(v, SAMPLE_RATE, self.sample_rate) for v in (speech, heard, noise))
            bandwidth = min(bandwidth, 0.5 * self.sample_rate)
        return dict(noisy=(heard + noise).astype(np.float32), clean=speech.astype(np.float32),
                    noise=noise.astype(np.float32), bandwidth_hz=float(bandwidth), snr_db=snr,
                    level_dbfs=float(level), kind=kind, reverb=reverb, talker=talker,
                    noise_kind=noise_kind, chain=chain, index=int(index))

    def _speech(self, rng, n):
        """Clips of one talker (now and then another) with pauses between them."""
        source = self.sources[rng.choice(len(self.sources), p=self.source_p)]
        names = self.talker_names[source]
        talker = names[int(rng.integers(len(names)))]
        out = np.zeros(n)
        bandwidth = SAMPLE_RATE / 2
        # Now and then the talker is slowed down by a small ratio (a lower voice, its harmonics
        # closer) or sped up (a higher voice). `stretch` is (new length, old length).
        stretch = None
        if self.p_lowered > 0 and rng.uniform() < self.p_lowered:
            stretch = ((9, 8), (5, 4), (4, 3))[int(rng.integers(3))]
        elif self.p_raised > 0 and rng.uniform() < self.p_raised:
            stretch = ((8, 9), (5, 6), (4, 5))[int(rng.integers(3))]
        pos = int(rng.uniform(0.0, 0.6) * SAMPLE_RATE)
        current = talker
        while pos < n:
            clips = self.talkers[source][current]
            i = clips[int(rng.integers(len(clips)))]
            clip = np.asarray(self.speech.clip(i), np.float64)
            if stretch is not None:
                clip = audio.resample(clip, stretch[1], stretch[0])  # its pitch scaled by stretch[1]/stretch[0]
            room = n - pos
            if len(clip) > room:
                # A clip longer than the room left: a random stretch of it, faded in and out
                # (10 ms) where it is cut, so long prompts are not only heard from their start.
                start = int(rng.integers(0, len(clip) - room + 1))
                clip = clip[start: start + room].copy()
                fade = min(SAMPLE_RATE // 100, len(clip) // 2)
                ramp = np.linspace(0.0, 1.0, fade, endpoint=False)
                if start > 0:
                    clip[:fade] *= ramp
                clip[len(clip) - fade:] *= ramp[::-1]
            gain = 10 ** (rng.uniform(-4.0, 4.0) / 20) / math.sqrt(active_power(clip, SAMPLE_RATE) + 1e-20)
            out[pos: pos + len(clip)] = clip * gain
            clip_bandwidth = self.speech.items[i]["bandwidth_hz"] * (stretch[1] / stretch[0] if stretch else 1.0)
            bandwidth = min(bandwidth, clip_bandwidth, SAMPLE_RATE / 2)
            pos += len(clip) + int(rng.uniform(0.05, 0.8) * SAMPLE_RATE)
            if rng.uniform() < 0.15:  # a second talker joins the conversation
                current = names[int(rng.integers(len(names)))]
        return out, bandwidth, talker

    def _noise_from(self, rng, indices, n):
        """A stretch of noise from one group of clips: a random excerpt, or short clips chained
        with crossfades until the length is reached."""
        pieces, total = [], 0
        fade = SAMPLE_RATE // 50
        while total < n + fade:
            clip = np.asarray(self.noise.clip(indices[int(rng.integers(len(indices)))]), np.float64)
            if len(clip) > n + fade:
                start = int(rng.integers(0, len(clip) - n - fade + 1))
                clip = clip[start: start + n + fade]
            clip = clip / (math.sqrt(np.mean(clip ** 2)) + 1e-12)
            pieces.append(clip)
            total += len(clip) - fade
        return audio.crossfade_concat(pieces, fade)[:n]

    def _noise(self, rng, n):
        groups = self.noise_group_names
        names = []
        total = np.zeros(n)
        for layer in range(2 if rng.uniform() < 0.25 else 1):
            group = groups[rng.choice(len(groups), p=self.noise_group_p)]
            kinds = sorted(self.noise_groups[group])
            kind = kinds[int(rng.integers(len(kinds)))]
            x = self._noise_from(rng, self.noise_groups[group][kind], n)
            total += x * (1.0 if layer == 0 else 10 ** (rng.uniform(-10.0, 0.0) / 20))
            names.append(kind)
        return total, "+".join(names)
