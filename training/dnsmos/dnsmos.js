#!/usr/bin/env node
// Scores speech quality without a clean reference: DNSMOS P.835 SIG (speech), BAK (background) and OVRL
// (overall), 1..5, with the model in this folder. Prints one JSON line per file:
//   {"file": "...", "SIG": 3.41, "BAK": 3.95, "OVRL": 3.02, "windows": 2}
//
//   node training/dnsmos/dnsmos.js [--model FILE] [--threads N] [--list FILE] file.wav ...
//
// Input: 16 kHz WAV, 16-bit PCM or 32-bit float; several channels are averaged. The model scores 9.01 s
// windows taken every second; a shorter file is repeated until it fills one. A file's score is the mean
// over its windows of each raw score mapped through the published calibration polynomial.
'use strict';

const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

const RATE = 16000;
const WINDOW = Math.round(9.01 * RATE); // 144160 samples
const HOP = RATE;

// Calibration of the raw outputs (coefficients of x^2, x, 1), in the model's output order.
const CALIBRATION = {
  SIG: [-0.08397278, 1.22083953, 0.0052439],
  BAK: [-0.13166888, 1.60915514, -0.39604546],
  OVRL: [-0.06766283, 1.11546468, 0.04602535],
};

function fail(message) {
  process.stderr.write(`dnsmos: ${message}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const options = { model: path.join(__dirname, 'sig_bak_ovr.onnx'), threads: 1, files: [] };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => (i + 1 < argv.length ? argv[++i] : fail(`${arg} needs a value`));
    if (arg === '--model') options.model = value();
    else if (arg === '--threads') options.threads = Math.max(1, parseInt(value(), 10) || 1);
    else if (arg === '--list') {
      const listed = fs.readFileSync(value(), 'utf8').split('\n').map((l) => l.trim()).filter(Boolean);
      options.files.push(...listed);
    } else if (arg.startsWith('--')) fail(`unknown option ${arg}`);
    else options.files.push(arg);
  }
  return options;
}

// Mono float samples of a 16 kHz RIFF/WAVE file.
function readWav(file) {
  const data = fs.readFileSync(file);
  if (data.length < 12 || data.toString('ascii', 0, 4) !== 'RIFF' || data.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error('not a RIFF/WAVE file');
  }
  let format = null;
  let channels = 0;
  let rate = 0;
  let bits = 0;
  let samples = null;
  for (let at = 12; at + 8 <= data.length;) {
    const id = data.toString('ascii', at, at + 4);
    const size = data.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ') {
      format = data.readUInt16LE(body);
      channels = data.readUInt16LE(body + 2);
      rate = data.readUInt32LE(body + 4);
      bits = data.readUInt16LE(body + 14);
      if (format === 0xfffe && size >= 26) format = data.readUInt16LE(body + 24); // extensible: sub-format
    } else if (id === 'data') {
      if (format === null) throw new Error('data before fmt');
      const end = Math.min(data.length, body + size);
      const width = bits / 8;
      const frames = Math.floor((end - body) / (width * channels));
      samples = new Float32Array(frames);
      for (let f = 0; f < frames; f++) {
        let sum = 0;
        for (let c = 0; c < channels; c++) {
          const offset = body + (f * channels + c) * width;
          if (format === 1 && bits === 16) sum += data.readInt16LE(offset) / 32768;
          else if (format === 3 && bits === 32) sum += data.readFloatLE(offset);
          else throw new Error(`unsupported sample format ${format}/${bits} bits (16-bit PCM or 32-bit float)`);
        }
        samples[f] = sum / channels;
      }
    }
    at = body + size + (size & 1);
  }
  if (samples === null) throw new Error('no data chunk');
  if (rate !== RATE) throw new Error(`sample rate ${rate}: resample to 16000 Hz first`);
  return samples;
}

function calibrate(raw, [a, b, c]) {
  return a * raw * raw + b * raw + c;
}

async function score(session, samples) {
  let audio = samples;
  if (audio.length === 0) throw new Error('no samples');
  while (audio.length < WINDOW) {
    const doubled = new Float32Array(audio.length * 2);
    doubled.set(audio);
    doubled.set(audio, audio.length);
    audio = doubled;
  }
  const windows = Math.trunc(Math.floor(audio.length / RATE) - 9.01) + 1;
  const sums = { SIG: 0, BAK: 0, OVRL: 0 };
  let scored = 0;
  for (let w = 0; w < windows; w++) {
    const segment = audio.subarray(w * HOP, w * HOP + WINDOW);
    if (segment.length < WINDOW) continue;
    const input = new ort.Tensor('float32', Float32Array.from(segment), [1, WINDOW]);
    const output = await session.run({ [session.inputNames[0]]: input });
    const [sig, bak, ovrl] = output[session.outputNames[0]].data;
    sums.SIG += calibrate(sig, CALIBRATION.SIG);
    sums.BAK += calibrate(bak, CALIBRATION.BAK);
    sums.OVRL += calibrate(ovrl, CALIBRATION.OVRL);
    scored++;
  }
  return { SIG: sums.SIG / scored, BAK: sums.BAK / scored, OVRL: sums.OVRL / scored, windows: scored };
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  if (options.files.length === 0) fail('usage: dnsmos.js [--model FILE] [--threads N] [--list FILE] file.wav ...');
  const session = await ort.InferenceSession.create(options.model, {
    intraOpNumThreads: options.threads,
    interOpNumThreads: 1,
  });
  let failures = 0;
  for (const file of options.files) {
    try {
      const result = await score(session, readWav(file));
      process.stdout.write(JSON.stringify({ file, ...result }) + '\n');
    } catch (error) {
      process.stderr.write(`dnsmos: ${file}: ${error.message}\n`);
      failures++;
    }
  }
  process.exitCode = failures ? 1 : 0;
}

main().catch((error) => fail(error.message));
