"""Locations shared by the pipeline's modules."""
import os

# The repository root, whatever the current directory is.
REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORK_DIR = os.environ.get("QVX_TRAINING_WORK", os.path.join(REPO_ROOT, "training", "work"))
CORPUS_DIR = os.path.join(WORK_DIR, "corpus")
DEVSET_DIR = os.path.join(WORK_DIR, "devset")
EVAL_DIR = os.path.join(WORK_DIR, "eval")
# The speech-quality scorer (model, runner, package.json); `npm ci` there installs its runtime.
DNSMOS_DIR = os.path.join(REPO_ROOT, "training", "dnsmos")



def _shared_data():
    """The shared recordings beside the checkout (a worktree sits one folder deeper)."""
    for up in (("..",), ("..", "..")):
        candidate = os.path.normpath(os.path.join(REPO_ROOT, *up, "shared", "data"))
        if os.path.isdir(candidate):
            return candidate
    return os.path.normpath(os.path.join(REPO_ROOT, "..", "shared", "data"))


# Real recordings shared by the project (read only).
SHARED_DATA = os.environ.get("QVX_SHARED_DATA", _shared_data())

SAMPLE_RATE = 48000
