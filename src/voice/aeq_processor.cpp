#include "voice/aeq_processor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/fft_transform.h"
#include "core/quorvix_exception.h"
#include "data/aeq_target_curve.h"

namespace {

// Band centres in Hz; band k runs from the centre of band k-1 to the centre of band k+1.
constexpr int band_centres_hz[aeq_processor::band_count] = {80,   100,  125,  160,  200,  250,  315,  400,  500,
                                                            630,  800,  1000, 1250, 1600, 2000, 2500, 3150, 4000,
                                                            5000, 6300, 8000, 10000, 12500, 16000, 20000};
constexpr int lowest_band_edge_hz = 60;
constexpr int highest_band_edge_hz = 24000;
// Bands above this frequency take the overall correction -M instead of following their own mean.
constexpr int high_band_frequency_hz = 14000;
// Share of the measured deviation the design corrects.
constexpr float correction_share = 0.7f;

// The pitch at which the anchor table is laid out, and the range of mean pitches for which the
// anchors stay inside bins 0..42 with the first two apart.
constexpr float anchor_pitch_hz = 124.0f;
constexpr int lowest_adapted_pitch_hz = 42;
constexpr int adapted_end_bin = 42;

constexpr float initial_rms = 0.004f;
// A frame level counts as a fault when it lies above full scale and more than this many times
// (40 dB) above the mean recorded input level; audio within full scale is always measured.
constexpr float full_scale_rms = 1.0f;
constexpr float fault_level_ratio = 100.0f;
// 1/1024^2: the power spectrum is scaled to the 1024 design bins.
constexpr int power_scale_length = 1024;

// Neither NaN nor infinite (the exponent bits not all set), tested on the bits so that the loops
// below run on vectors.
inline bool is_finite(float x) { return (std::bit_cast<std::uint32_t>(x) & 0x7f800000u) != 0x7f800000u; }

bool all_finite(const float* x, int length) {
    int finite = 1;
    for (int i = 0; i < length; ++i) {
        finite &= static_cast<int>(is_finite(x[i]));
    }
    return finite != 0;
}

}  // namespace

aeq_band::aeq_band(int sample_rate, int frequency_, int upper_frequency_, int lower_frequency_)
    : frequency(frequency_), upper_frequency(upper_frequency_), lower_frequency(lower_frequency_) {
    const int bin_width = sample_rate / aeq_processor::fft_size;
    start_bin = lower_frequency / bin_width;
    end_bin = std::min(upper_frequency / bin_width, aeq_processor::half_bins - 1);
    centre_bin = frequency / bin_width;
}

aeq_processor::float_array aeq_processor::allocate_floats(int length) {
    float_array a(dsp_malloc_f32(length));
    if (!a) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_OUT_OF_MEMORY,
                                "Automatic equaliser: cannot allocate %d floats.", length);
    }
    return a;
}

aeq_processor::complex_array aeq_processor::allocate_complex(int length) {
    complex_array a(dsp_malloc_c32(length));
    if (!a) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_OUT_OF_MEMORY,
                                "Automatic equaliser: cannot allocate %d complex samples.", length);
    }
    return a;
}

aeq_processor::aeq_processor(int sample_rate_, int channels_, int frame_size_)
    : sample_rate(sample_rate_),
      channels(channels_),
      frame_size(frame_size_),
      alpha(0.0f),
      mean_pitch(static_cast<int>(anchor_pitch_hz)),
      pitch_index(0),
      input_rms_index(0),
      output_rms_index(0) {
    // The frame must fit the transform, and the bands must fall on distinct bins below bin 1024.
    if (channels < 1 || frame_size < 1 || frame_size > fft_size || sample_rate < fft_size) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_INVALID_VALUE,
                                "Automatic equaliser: unsupported layout (%d Hz, %d channels, %d samples).",
                                sample_rate, channels, frame_size);
    }
    // Smoothing over three seconds of frames.
    alpha = 1.0f - 1.0f / static_cast<float>((3 * sample_rate) / frame_size);
    overlap_span_frames = (fft_size + frame_size - 1) / frame_size;

    input_fft = std::make_unique<fft_transform>(fft_size, true);
    taps_fft = std::make_unique<fft_transform>(fft_size, true);
    inverse_fft = std::make_unique<fft_transform>(fft_size, false);

    bands.reserve(band_count);
    knot_x.reserve(2 * band_count);
    knot_y.reserve(2 * band_count);
    spline.reserve(2 * band_count);

    pitch_history = allocate_floats(pitch_history_length);
    input_rms = allocate_floats(rms_history_length);
    output_rms = allocate_floats(rms_history_length);
    spectrum = allocate_complex(fft_size);
    overlap = allocate_floats(fft_size);
    target = allocate_floats(half_bins);
    response = allocate_complex(fft_size);
    smoothed = allocate_floats(half_bins);
    current = allocate_floats(half_bins);
    difference = allocate_floats(half_bins);
    band_gain = allocate_floats(band_count);
    impulse = allocate_floats(fft_size);
    curve_complex = allocate_complex(fft_size);
    zeros = allocate_floats(fft_size);
    taps = allocate_floats(tap_count);
    curve = allocate_floats(fft_size);
    squares = allocate_floats(frame_size);
    clean_input = allocate_floats(frame_size);
    dsp_zero_c32(spectrum.get(), fft_size);
    dsp_zero_f32(overlap.get(), fft_size);
    dsp_zero_f32(target.get(), half_bins);
    dsp_zero_f32(smoothed.get(), half_bins);
    dsp_zero_f32(impulse.get(), fft_size);
    dsp_zero_f32(zeros.get(), fft_size);

    for (int k = 0; k < band_count; ++k) {
        const int lower = k == 0 ? lowest_band_edge_hz : band_centres_hz[k - 1];
        const int upper = k == band_count - 1 ? highest_band_edge_hz : band_centres_hz[k + 1];
        bands.emplace_back(sample_rate, band_centres_hz[k], upper, lower);
        const aeq_band& band = bands.back();
        const bool overlaps_previous = k > 0 && band.centre_bin <= bands[bands.size() - 2].centre_bin;
        if (band.width() < 1 || band.centre_bin >= half_bins || overlaps_previous) {
            throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_INVALID_VALUE,
                                    "Automatic equaliser: band %d Hz has no bins of its own at %d Hz.",
                                    band.frequency, sample_rate);
        }
    }

    dsp_copy_f32(aeq_target_spectrum_db, target.get(), half_bins);
    dsp_set_f32(pitch_history.get(), anchor_pitch_hz, pitch_history_length);
    adapt_target_to_pitch();
    dsp_copy_f32(target.get(), smoothed.get(), half_bins);
    // The spectrum is still silent, so the first design sees every bin at the zero guard's level.
    update_filter();

    dsp_set_f32(input_rms.get(), initial_rms, rms_history_length);
    dsp_set_f32(output_rms.get(), initial_rms, rms_history_length);
}

aeq_processor::~aeq_processor() = default;

const float* aeq_processor::finite_input(const float* input) {
    if (all_finite(input, frame_size)) {
        return input;
    }
    for (int i = 0; i < frame_size; ++i) {
        clean_input[i] = is_finite(input[i]) ? input[i] : 0.0f;
    }
    return clean_input.get();
}

void aeq_processor::process(const float* input, float* output, float probability, int pitch_hz) {
    const float* frame = finite_input(input);
    // A fault frame is not learned from: in the loudness match it would hold the output off by its
    // own level for the next 100 speech frames, or for good once speech stops. It is filtered like
    // any frame, but its level stays out of both RMS histories, on the output side until the
    // overlap-add has passed it completely, whether or not the frame itself was marked as speech.
    const bool fault = !is_measurable_level(frame_rms(frame));
    if (fault) {
        unmeasured_frames = overlap_span_frames;
    }
    input_fft->forward_real(frame, frame_size, spectrum.get(), fft_size);

    const bool speech = probability > speech_threshold && !fault;
    if (speech) {
        update_pitch(pitch_hz);
        update_rms(frame, true);
        update_filter();
    }

    // The input has been read completely; from here on output may overwrite it.
    apply_filter(output);
    if (speech) {
        update_rms(output, false);
    }

    // Match the output's loudness to the input's over the recent speech frames. A silent output
    // history (mean 0) gives no ratio; the last one stays in force.
    const float output_mean = dsp_mean_f32(output_rms.get(), rms_history_length);
    if (output_mean > 0.0f) {
        const float ratio = dsp_mean_f32(input_rms.get(), rms_history_length) / output_mean;
        if (std::isfinite(ratio)) {
            loudness_ratio = ratio;
        }
    }
    dsp_mul_const_f32_inplace(output, loudness_ratio, frame_size);
    if (unmeasured_frames > 0) {
        --unmeasured_frames;
    }

    if (channels > 1) {
        dsp_copy_f32(output, output + frame_size, frame_size);
    }
}

void aeq_processor::update_pitch(int pitch_hz) {
    // A pitch outside 0..Nyquist is no talker's pitch; bounding it keeps the mean representable.
    const int bounded = std::clamp(pitch_hz, 0, sample_rate / 2);
    pitch_history[pitch_index] = static_cast<float>(bounded);
    pitch_index = (pitch_index + 1) % pitch_history_length;
    mean_pitch = static_cast<int>(dsp_mean_f32(pitch_history.get(), pitch_history_length));
}

float aeq_processor::frame_rms(const float* frame) {
    dsp_sqr_f32(frame, squares.get(), frame_size);
    return std::sqrt(dsp_mean_f32(squares.get(), frame_size));
}

bool aeq_processor::is_measurable_level(float rms) const {
    const float recorded_level = dsp_mean_f32(input_rms.get(), rms_history_length);
    return std::isfinite(rms) && rms <= std::max(full_scale_rms, fault_level_ratio * recorded_level);
}

void aeq_processor::update_rms(const float* frame, bool input_side) {
    if (unmeasured_frames > 0) {
        return;
    }
    const float rms = frame_rms(frame);
    // An overflowing output would stay in the history for 100 speech frames; it is not recorded.
    if (!std::isfinite(rms)) {
        return;
    }
    if (input_side) {
        input_rms[input_rms_index] = rms;
        input_rms_index = (input_rms_index + 1) % rms_history_length;
    } else {
        output_rms[output_rms_index] = rms;
        output_rms_index = (output_rms_index + 1) % rms_history_length;
    }
}

void aeq_processor::update_filter() {
    // Frame spectrum in dB; an exactly silent bin is lifted to the guard value (-200.21 dB).
    dsp_guard_zero_c32(spectrum.get(), half_bins);
    dsp_power_spectrum_db(spectrum.get(), current.get(), power_scale_length);

    // Long-term spectrum, a first-order average over about three seconds. A bin whose power
    // overflowed or underflowed to 0 in this frame (an infinite level) keeps its average.
    const float new_share = 1.0f - alpha;
    float* average = smoothed.get();
    const float* level = current.get();
    for (int k = 0; k < half_bins; ++k) {
        const float now = level[k], before = average[k];
        const float updated = new_share * now + alpha * before;
        // A select on the bits: both values are computed for every bin, so the loop runs on vectors.
        const std::uint32_t keep_new = is_finite(now) ? ~0u : 0u;
        average[k] = std::bit_cast<float>((std::bit_cast<std::uint32_t>(updated) & keep_new) |
                                          (std::bit_cast<std::uint32_t>(before) & ~keep_new));
    }

    adapt_target_to_pitch();

    // Deviation from the target per bin; band gains are taken relative to the largest deviation M.
    dsp_sub_f32(smoothed.get(), target.get(), difference.get(), half_bins);
    const float largest = dsp_max_f32(difference.get(), half_bins);

    knot_x.clear();
    knot_y.clear();
    for (int j = 0; j < band_count; ++j) {
        const aeq_band& band = bands[static_cast<std::size_t>(j)];
        const float band_mean = dsp_mean_f32(difference.get() + band.start_bin, band.width());
        band_gain[j] = correction_share * (band_mean - largest);
        if (band.frequency > high_band_frequency_hz) {
            band_gain[j] = -largest;
        }
        knot_x.push_back(static_cast<double>(band.centre_bin));
        knot_y.push_back(static_cast<double>(band_gain[j]));
    }
    // Mirror the knots above bin 1024 so the curve is smooth across the Nyquist bin.
    for (int j = band_count - 1; j >= 1; --j) {
        knot_x.push_back(static_cast<double>(fft_size) - bands[static_cast<std::size_t>(j)].centre_bin);
        knot_y.push_back(static_cast<double>(band_gain[j]));
    }

    spline.refit(knot_x, knot_y, SPLINE_CUBIC_HERMITE, false, BOUNDARY_SECOND_DERIVATIVE, 0.0,
                 BOUNDARY_SECOND_DERIVATIVE, 0.0);
    spline.evaluate_range(0, half_bins, curve.get());
    // The interpolated values are applied as 10^(value/10) to the amplitude.
    dsp_db_to_power_f32_inplace(curve.get(), half_bins);
    for (int k = fft_size - 1; k > half_bins; --k) {
        curve[k] = curve[fft_size - k];
    }
    curve[half_bins] = (curve[half_bins - 1] + curve[half_bins + 1]) / 2.0f;

    // Zero-phase impulse response of the real, even curve, rotated so that tap 512 is its centre.
    dsp_real_to_complex(curve.get(), zeros.get(), curve_complex.get(), fft_size);
    inverse_fft->inverse(curve_complex.get(), impulse.get(), fft_size);
    const int half_taps = tap_count / 2;
    dsp_copy_f32(impulse.get() + fft_size - half_taps, taps.get(), half_taps);
    dsp_copy_f32(impulse.get(), taps.get() + half_taps, half_taps);

    // A design that overflowed is dropped; the previous filter stays in force.
    if (!all_finite(taps.get(), tap_count)) {
        return;
    }
    taps_fft->forward_real(taps.get(), tap_count, response.get(), fft_size);
}

void aeq_processor::apply_filter(float* output) {
    dsp_mul_c32_inplace(response.get(), spectrum.get(), fft_size);
    inverse_fft->inverse_add(spectrum.get(), overlap.get(), fft_size);
    clear_non_finite_overlap();
    dsp_copy_f32(overlap.get(), output, frame_size);
    dsp_shift_left_f32(overlap.get(), frame_size, fft_size);
}

void aeq_processor::clear_non_finite_overlap() {
    for (int i = 0; i < fft_size; ++i) {
        overlap[i] = is_finite(overlap[i]) ? overlap[i] : 0.0f;
    }
}

void aeq_processor::adapt_target_to_pitch() {
    // Below 42 Hz the first two anchors would share bin 0 (and the scale would turn negative for a
    // negative mean), so the layout stops there.
    const float scale = static_cast<float>(std::max(mean_pitch, lowest_adapted_pitch_hz)) / anchor_pitch_hz;

    // Anchor bins for this pitch; those beyond the adapted stretch are clamped to its end and
    // leave the target alone.
    int anchor[aeq_pitch_anchors + 1];
    for (int i = 0; i < aeq_pitch_anchors; ++i) {
        const float position = static_cast<float>(aeq_pitch_anchor_bins[i]) * scale;
        if (position >= static_cast<float>(adapted_end_bin + 1)) {
            anchor[i] = adapted_end_bin;
            continue;
        }
        anchor[i] = static_cast<int>(position);
        target[anchor[i]] = aeq_pitch_anchor_levels_db[i];
    }
    anchor[aeq_pitch_anchors] = adapted_end_bin;

    // Straight lines between consecutive distinct anchors, the last one running into bin 42.
    int k = 0;
    int a = 0;
    while (a < aeq_pitch_anchors && k < adapted_end_bin) {
        const int lo = anchor[a];
        int hi = anchor[a + 1];
        const float t = static_cast<float>(k - lo) / static_cast<float>(hi - lo);
        if (t != 0.0f) {
            target[k] = target[hi] * t + target[lo] * (1.0f - t);
        }
        ++k;
        while (k == hi) {
            ++a;
            while (a < aeq_pitch_anchors && anchor[a] == anchor[a + 1]) {
                ++a;
            }
            if (a >= aeq_pitch_anchors) {
                return;
            }
            hi = anchor[a + 1];
            k = anchor[a] + 1;
        }
    }
}
