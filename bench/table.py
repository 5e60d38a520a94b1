#!/usr/bin/env python3
"""Turns the JSON of one bench_table_side_by_side run into the markdown tables of the README.

    taskset -c 2 build/bench/bench_table_side_by_side --benchmark_repetitions=9 \
        --benchmark_report_aggregates_only=true --benchmark_out=table.json --benchmark_out_format=json
    python3 bench/table.py table.json

Figures are medians over the repetitions (single runs when the JSON has no aggregates), in CPU time
per iteration unless --real-time is given. Streams per core = 10 ms / time per frame, rounded down.
"""
import argparse
import json
import sys

MODES = [(1, "OFF"), (3, "LOW"), (2, "HIGH")]
BLOCKS = [
    ("neural_hop", "Neural canceller, one hop (240 samples)"),
    ("weight_stream_floor", "Floor of the hop: one pass over its 6.07 MB of weights"),
    ("neural_frame", "Neural canceller, one frame (two hops)"),
    ("suppressor", "Recurrent suppressor (runs in every mode)"),
    ("aeq_agc", "Equaliser + gain control + de-esser, speech frame"),
    ("resampler/in:16000/out:48000", "Resampler 16 kHz -> 48 kHz, 10 ms"),
    ("resampler/in:48000/out:16000", "Resampler 48 kHz -> 16 kHz, 10 ms"),
    ("limiter", "Peak limiter"),
]


def load(path, field):
    with open(path) as f:
        data = json.load(f)
    times, medians, labels = {}, {}, {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
        if b.get("label"):
            labels[name] = b["label"]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b[field] * unit
        else:
            times.setdefault(name, []).append(b[field] * unit)
    for name, values in times.items():
        if name not in medians:
            values.sort()
            medians[name] = values[len(values) // 2]
    return data["context"], medians, labels


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("json")
    parser.add_argument("--real-time", action="store_true", help="wall-clock instead of CPU time")
    args = parser.parse_args()
    context, t, labels = load(args.json, "real_time" if args.real_time else "cpu_time")

    def frame(rate, mode, enhancement):
        return t.get(f"frame/rate:{rate}/anc_mode:{mode}/aeq_agc:{enhancement}")

    def cell(us):
        return "-" if us is None else f"{us:.0f} µs ({int(10000 // us)})"

    out = []
    load_avg = ", ".join(f"{v:.1f}" for v in context.get("load_avg", []))
    out.append(f"Measured {context.get('date', '?')[:16]} on {context.get('num_cpus', '?')} CPUs "
               f"(load average {load_avg or '?'}), pinned to one core, "
               f"{'wall-clock' if args.real_time else 'CPU'} time, medians; vector code {labels.get('neural_hop', '?')}.")
    out.append("")
    out.append("One 10 ms frame through `qvx_ts_process` (streams per core in brackets):")
    out.append("")
    out.append("| mode | 48 kHz | 48 kHz, AEQ + AGC | 16k -> 48k -> 16k | 16k -> 48k -> 16k, AEQ + AGC |")
    out.append("|---|---|---|---|---|")
    for mode, name in MODES:
        out.append(f"| {name} | {cell(frame(48000, mode, 0))} | {cell(frame(48000, mode, 1))} | "
                   f"{cell(frame(16000, mode, 0))} | {cell(frame(16000, mode, 1))} |")
    out.append("")
    out.append("The blocks of a 48 kHz frame on their own:")
    out.append("")
    out.append("| block | time |")
    out.append("|---|---|")
    for key, name in BLOCKS:
        if key in t:
            out.append(f"| {name} | {t[key]:.1f} µs |")
    if "neural_hop" in t and "weight_stream_floor" in t:
        out.append(f"| Hop / floor | {t['neural_hop'] / t['weight_stream_floor']:.2f} |")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
