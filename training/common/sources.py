"""Where the speech, noise and impulse responses come from, and how each source is split
into train and dev (by talker for speech, by file for noise), deterministically."""
import glob
import os
import re
import subprocess
import zlib
from concurrent.futures import ThreadPoolExecutor

from .paths import SHARED_DATA, WORK_DIR


def stable_hash(text):
    """Process-independent hash (Python's own hash() is salted per process)."""
    return zlib.crc32(text.encode("utf-8"))


# --- speech -----------------------------------------------------------------------------------

MYCROFT_DIR = os.path.join(SHARED_DATA, "speech", "mycroft")
# Contributors held out for development (from the licence files that list their clips).
MYCROFT_DEV_CONTRIBUTORS = {"krisgesling", "adocampo"}

KLETTRES_DIR = "/usr/share/klettres"
# One volunteer recorded each language's letters and syllables: these volunteers are held out.
KLETTRES_DEV_LANGS = {"nl", "de", "ru", "he"}

ASTERISK_DIR = "/usr/share/asterisk/sounds"
# Voices (one professional talker each; Allison speaks both en_US and es_MX).
ASTERISK_DEV_VOICES = {"June"}

FILLETS_DIR = "/usr/share/games/fillets-ng/sound"
# The two fish are the two lead actors and stay in training; the many side characters are
# split by name (an actor may lend a voice to several of them).
FILLETS_LEADS = {"m", "v"}

# Synthetic voices: (engine, voice); the dev ones are never used for training.
SYNTH_VOICES = [("flite", "kal16"), ("flite", "awb"), ("flite", "rms"), ("flite", "slt"),
                ("flite", "kal"), ("espeak-ng", "en-us"), ("espeak-ng", "en-gb+f3"),
                ("espeak-ng", "de"), ("espeak-ng", "es+m3")]
SYNTH_DEV_VOICES = {"flite:slt", "espeak-ng:de"}
SYNTH_DIR = os.path.join(WORK_DIR, "synth")

SPEECHOCEAN_DIR = os.path.join(SHARED_DATA, "speech", "speechocean762")
# One talker in ten (by a hash of the talker id) is held out: adults and children, both sexes.
SPEECHOCEAN_DEV_MODULO = 10

KTUBERLING_DIR = os.path.join(SHARED_DATA, "speech", "ktuberling_words")
# About one volunteer per language; these two full-band talkers are held out.
KTUBERLING_DEV_LANGS = {"el", "en"}
SYNTH_UTTERANCES_PER_VOICE = 40


def _mycroft_contributors():
    """Maps a clip's uuid to its contributor, read from the licence files that list clips."""
    owner = {}
    for lic in sorted(glob.glob(os.path.join(MYCROFT_DIR, "licenses", "license-*.txt"))):
        m = re.match(r"license-\d+-(.+)\.txt$", os.path.basename(lic))
        if not m or "template" in lic:
            continue
        with open(lic, encoding="utf-8", errors="replace") as f:
            for line in f:
                u = re.search(r"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})", line)
                if u:
                    owner[u.group(1)] = m.group(1).replace("-", "")
    return owner


def mycroft_speech():
    owner = _mycroft_contributors()
    items = []
    for path in sorted(glob.glob(os.path.join(MYCROFT_DIR, "*", "*", "*.flac"))):
        rel = os.path.relpath(path, MYCROFT_DIR)
        folder, lang = rel.split(os.sep)[:2]
        u = re.search(r"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})", rel)
        # Clips not listed in a licence file are grouped by their folder (one collection each).
        talker = owner.get(u.group(1)) if u else None
        talker = talker or f"{folder}-{lang}"
        split = "dev" if talker in MYCROFT_DEV_CONTRIBUTORS else "train"
        items.append(dict(path=path, source="mycroft", talker=f"mycroft:{talker}",
                          lang=lang[:2], split=split))
    return items


def klettres_speech():
    items = []
    for path in sorted(glob.glob(os.path.join(KLETTRES_DIR, "*", "*", "*.ogg"))):
        lang = os.path.relpath(path, KLETTRES_DIR).split(os.sep)[0]
        split = "dev" if lang in KLETTRES_DEV_LANGS else "train"
        items.append(dict(path=path, source="klettres", talker=f"klettres:{lang}",
                          lang=lang, split=split))
    return items


def asterisk_speech():
    items = []
    for voice_dir in sorted(glob.glob(os.path.join(ASTERISK_DIR, "*_*_[fm]_*"))):
        lang, _, _, voice = os.path.basename(voice_dir).split("_", 3)
        split = "dev" if voice in ASTERISK_DEV_VOICES else "train"
        for path in sorted(glob.glob(os.path.join(voice_dir, "**", "*.g722"), recursive=True)):
            if f"{os.sep}silence{os.sep}" in path:
                continue
            items.append(dict(path=path, source="asterisk", talker=f"asterisk:{voice}",
                              lang=lang, split=split))
    return items


def fillets_speech():
    items = []
    paths = sorted(glob.glob(os.path.join(FILLETS_DIR, "*", "cs", "*.ogg")) +
                   glob.glob(os.path.join(FILLETS_DIR, "*", "*", "cs", "*.ogg")))
    for path in paths:
        name = os.path.basename(path)[:-4]
        parts = name.split("-")
        level = os.path.relpath(path, FILLETS_DIR).split(os.sep)[0]
        # Dialogue files are named level-character-text or character-text; the rest (help
        # texts, one-off lines) are grouped by level.
        if len(parts) > 2:
            character = parts[1]
        elif len(parts) == 2 and parts[0] in FILLETS_LEADS:
            character = parts[0]
        elif len(parts) == 2 and len(parts[0]) <= 3:
            character = f"{level}-{parts[0]}"
        else:
            character = level
        if character in FILLETS_LEADS:
            split = "train"
        else:
            split = "dev" if stable_hash(character) % 3 == 0 else "train"
        items.append(dict(path=path, source="fillets", talker=f"fillets:{character}",
                          lang="cs", split=split))
    return items


def _synth_texts():
    """Plain English sentences for the synthesisers, taken from licence texts on the system."""
    sentences = []
    for lic in ["/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                "/usr/share/common-licenses/GFDL-1.3"]:
        if not os.path.exists(lic):
            continue
        text = " ".join(open(lic, encoding="utf-8").read().split())
        for s in re.split(r"(?<=[.;:])\s+", text):
            words = s.split()
            if 6 <= len(words) <= 24 and re.fullmatch(r"[A-Za-z ,.;:'\"()-]+", s):
                sentences.append(s)
    return sentences


def synth_speech(generate=True, workers=4):
    """Synthetic utterances, rendered once into training/work/synth."""
    texts = _synth_texts()
    items, jobs = [], []
    for engine, voice in SYNTH_VOICES:
        key = f"{engine}:{voice}"
        split = "dev" if key in SYNTH_DEV_VOICES else "train"
        out_dir = os.path.join(SYNTH_DIR, f"{engine}_{voice.replace('+', '_')}")
        os.makedirs(out_dir, exist_ok=True)
        start = stable_hash(key) % max(1, len(texts) - SYNTH_UTTERANCES_PER_VOICE)
        for i in range(SYNTH_UTTERANCES_PER_VOICE):
            path = os.path.join(out_dir, f"{i:03d}.wav")
            text = texts[(start + i * 7) % len(texts)]
            if engine == "flite":
                cmd = ["flite", "-voice", voice, "-t", text, "-o", path]
            else:
                cmd = ["espeak-ng", "-v", voice, "-s", str(140 + (i * 13) % 50), "-w", path, text]
            if not os.path.exists(path):
                jobs.append(cmd)
            items.append(dict(path=path, source="synth", talker=f"synth:{key}",
                              lang=voice[:2] if engine == "espeak-ng" else "en", split=split))
    if generate and jobs:
        with ThreadPoolExecutor(workers) as pool:
            list(pool.map(lambda c: subprocess.run(c, check=True, capture_output=True), jobs))
    return [it for it in items if os.path.exists(it["path"])]


def speechocean_speech():
    items = []
    for path in sorted(glob.glob(os.path.join(SPEECHOCEAN_DIR, "SPEAKER*", "*.flac"))):
        talker = os.path.basename(os.path.dirname(path))
        split = "dev" if stable_hash(talker) % SPEECHOCEAN_DEV_MODULO == 0 else "train"
        items.append(dict(path=path, source="speechocean", talker=f"speechocean:{talker}",
                          lang="en", split=split))
    return items


def ktuberling_speech():
    items = []
    for path in sorted(glob.glob(os.path.join(KTUBERLING_DIR, "*", "*.flac"))):
        lang = os.path.basename(os.path.dirname(path))
        split = "dev" if lang in KTUBERLING_DEV_LANGS else "train"
        items.append(dict(path=path, source="ktuberling", talker=f"ktuberling:{lang}",
                          lang=lang, split=split))
    return items


SPEECH_SOURCES = {"mycroft": mycroft_speech, "klettres": klettres_speech,
                  "asterisk": asterisk_speech, "fillets": fillets_speech, "synth": synth_speech,
                  "speechocean": speechocean_speech, "ktuberling": ktuberling_speech}


def speech_items():
    items = []
    for name, fn in SPEECH_SOURCES.items():
        found = fn()
        if not found:
            print(f"warning: no speech found for source {name}")
        items.extend(found)
    return items


# --- noise ------------------------------------------------------------------------------------

HOUSEHOLD_DEV = {"exercise_bike", "freesound_cafe"}

# Recorded noise: (source, folder under shared/data/noise). Each file is one recording; its `kind` is
# the source and the file's stem. tumult and freesound are lossless field recordings, blanket and stk
# come from Vorbis game and app assets.
RECORDED_NOISE = (("tumult", "tumult_cc0"), ("blanket", "blanket_ambience"),
                  ("freesound", "freesound_samples"), ("stk", "supertuxkart_sfx"))
# Whole noise kinds never heard in training: every recording whose name holds one of these words.
HELD_OUT_NOISE_KINDS = ("fire", "waterfall", "river")
# Whole recordings held out besides (one or two per source, chosen to span the kinds).
HELD_OUT_RECORDINGS = {
    "tumult": {"machine5_furnace-propane-pump-hum-rattle-nearby", "machine11_washing-machine-rinse",
               "crowd_large_crowd_medium_distance_stereo", "city1_city-ambiance-heavy-snow-wind",
               "rain4_rain-in-the-midnight-city", "hum5_vhs-hum", "static2_electrical-noise"},
    "blanket": {"wind", "coffee-shop"},
    "freesound": {"applause", "typing"},
    "stk": {"lenautile_restaurant", "fireworks_show"},
}
# Effects too short to loop into a background (crashes, a splash): left out.
MIN_RECORDED_NOISE_SECONDS = 1.9


def held_out_noise_kind(name):
    return any(word in name for word in HELD_OUT_NOISE_KINDS)


def real_noise_items():
    items = []
    base = os.path.join(SHARED_DATA, "noise", "cafe_street_train")
    for path in sorted(glob.glob(os.path.join(base, "*", "*.flac"))):
        category = os.path.basename(os.path.dirname(path))
        split = "dev" if stable_hash(os.path.basename(path)) % 5 == 0 else "train"
        items.append(dict(path=path, source="ambience", kind=f"ambience_{category}", split=split))
    for path in sorted(glob.glob(os.path.join(SHARED_DATA, "noise", "household_16k", "*.flac"))):
        name = os.path.basename(path)[:-5]
        split = "dev" if name in HOUSEHOLD_DEV else "train"
        items.append(dict(path=path, source="household", kind=f"household_{name}", split=split))
    for source, folder in RECORDED_NOISE:
        for path in sorted(glob.glob(os.path.join(SHARED_DATA, "noise", folder, "**", "*.flac"), recursive=True)):
            name = os.path.basename(path)[:-5]
            held_out = held_out_noise_kind(name) or name in HELD_OUT_RECORDINGS.get(source, ())
            items.append(dict(path=path, source=source, kind=f"{source}_{name}", split="dev" if held_out else "train",
                              min_seconds=MIN_RECORDED_NOISE_SECONDS))
    return items


def real_rir_items():
    paths = sorted(glob.glob(os.path.join(SHARED_DATA, "rir", "*.wav")) +
                   glob.glob(os.path.join(SHARED_DATA, "rir", "openair", "*.flac")))
    return [dict(path=p, source="measured", split="train") for p in paths]
