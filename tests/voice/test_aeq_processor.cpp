#include "voice/aeq_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

#include "core/fft_transform.h"
#include "core/quorvix_exception.h"
#include "data/aeq_target_curve.h"
#include "voice/agc_processor.h"
#include "signal_fixtures.h"
#include "support/same_bits_on_every_target.h"
#include "support/allocation_counter.h"

namespace {

constexpr int rate = 48000;
constexpr int n = 480;
constexpr float speech = 1.0f;
constexpr float no_speech = 0.0f;
constexpr int pitch = 124;

// Pink noise (-3 dB per octave) from white noise through a three-pole approximation.
std::vector<float> pink_noise(int length, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(length));
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
    for (float& v : x) {
        const float w = white(rng);
        b0 = 0.99765f * b0 + w * 0.0990460f;
        b1 = 0.96300f * b1 + w * 0.2965164f;
        b2 = 0.57000f * b2 + w * 1.0526913f;
        v = amplitude * 0.25f * (b0 + b1 + b2 + w * 0.1848f);
    }
    return x;
}

using fixtures::all_finite;
using fixtures::rms;

double amplitude_db(dsp_complex c) {
    return 20.0 * std::log10(std::hypot(static_cast<double>(c.re), static_cast<double>(c.im)));
}

// Runs the frames of `signal` through the equaliser with one probability and returns the output.
std::vector<float> run(aeq_processor& eq, const std::vector<float>& signal, float probability, int pitch_hz = pitch) {
    std::vector<float> out(signal.size());
    for (std::size_t f = 0; f + n <= signal.size(); f += n) {
        eq.process(signal.data() + f, out.data() + f, probability, pitch_hz);
    }
    return out;
}

TEST(AeqTargetCurve, PassesThroughTheReferenceRowsWithinItsRange) {
    const struct {
        int bin;
        float level;
    } rows[] = {{0, -42.48f},   {5, -23.84f},   {42, -36.32f},  {86, -46.09f},   {128, -52.79f},
                {173, -52.38f}, {256, -58.40f}, {300, -54.47f}, {384, -51.90f},  {512, -62.02f},
                {597, -65.62f}, {695, -75.07f}, {869, -78.63f}, {1020, -78.94f}, {1023, -78.90f}};
    for (const auto& r : rows) {
        EXPECT_EQ(aeq_target_spectrum_db[r.bin], r.level) << "bin " << r.bin;
    }
    const float* begin = aeq_target_spectrum_db;
    const float* end = begin + aeq_target_bins;
    EXPECT_EQ(std::max_element(begin, end) - begin, 5);
    EXPECT_EQ(*std::min_element(begin, end), aeq_target_spectrum_db[1020]);
    EXPECT_EQ(*std::min_element(begin, end), -78.94f);

    for (int k = 0; k < aeq_target_bins; ++k) {
        // Two decimals.
        const double hundredths = static_cast<double>(aeq_target_spectrum_db[k]) * 100.0;
        EXPECT_NEAR(hundredths, std::round(hundredths), 1e-3) << "bin " << k;
    }
    // Monotone between consecutive reference rows: the interpolation adds no peak or dip.
    for (std::size_t r = 0; r + 1 < std::size(rows); ++r) {
        const float lo = std::min(rows[r].level, rows[r + 1].level);
        const float hi = std::max(rows[r].level, rows[r + 1].level);
        const float direction = rows[r + 1].level >= rows[r].level ? 1.0f : -1.0f;
        for (int k = rows[r].bin; k < rows[r + 1].bin; ++k) {
            ASSERT_GE(aeq_target_spectrum_db[k], lo) << "bin " << k;
            ASSERT_LE(aeq_target_spectrum_db[k], hi) << "bin " << k;
            ASSERT_GE(direction * (aeq_target_spectrum_db[k + 1] - aeq_target_spectrum_db[k]), 0.0f) << "bin " << k;
        }
    }
}

TEST(AeqProcessor, BuildsTheTwentyFiveBandsOnIntegerBins) {
    const struct {
        int centre_hz, lower_hz, upper_hz, start, end, width, centre;
    } table[] = {
        {80, 60, 100, 2, 4, 2, 3},              {100, 80, 125, 3, 5, 2, 4},
        {125, 100, 160, 4, 6, 2, 5},            {160, 125, 200, 5, 8, 3, 6},
        {200, 160, 250, 6, 10, 4, 8},           {250, 200, 315, 8, 13, 5, 10},
        {315, 250, 400, 10, 17, 7, 13},         {400, 315, 500, 13, 21, 8, 17},
        {500, 400, 630, 17, 27, 10, 21},        {630, 500, 800, 21, 34, 13, 27},
        {800, 630, 1000, 27, 43, 16, 34},       {1000, 800, 1250, 34, 54, 20, 43},
        {1250, 1000, 1600, 43, 69, 26, 54},     {1600, 1250, 2000, 54, 86, 32, 69},
        {2000, 1600, 2500, 69, 108, 39, 86},    {2500, 2000, 3150, 86, 136, 50, 108},
        {3150, 2500, 4000, 108, 173, 65, 136},  {4000, 3150, 5000, 136, 217, 81, 173},
        {5000, 4000, 6300, 173, 273, 100, 217}, {6300, 5000, 8000, 217, 347, 130, 273},
        {8000, 6300, 10000, 273, 434, 161, 347}, {10000, 8000, 12500, 347, 543, 196, 434},
        {12500, 10000, 16000, 434, 695, 261, 543}, {16000, 12500, 20000, 543, 869, 326, 695},
        {20000, 16000, 24000, 695, 1023, 328, 869},
    };
    const aeq_processor eq(rate, 1, n);
    const auto& bands = eq.get_bands();
    ASSERT_EQ(bands.size(), std::size(table));
    for (std::size_t j = 0; j < bands.size(); ++j) {
        EXPECT_EQ(bands[j].frequency, table[j].centre_hz) << "band " << j;
        EXPECT_EQ(bands[j].lower_frequency, table[j].lower_hz) << "band " << j;
        EXPECT_EQ(bands[j].upper_frequency, table[j].upper_hz) << "band " << j;
        EXPECT_EQ(bands[j].start_bin, table[j].start) << "band " << j;
        EXPECT_EQ(bands[j].end_bin, table[j].end) << "band " << j;
        EXPECT_EQ(bands[j].width(), table[j].width) << "band " << j;
        EXPECT_EQ(bands[j].centre_bin, table[j].centre) << "band " << j;
    }
}

TEST(AeqProcessor, RejectsLayoutsItsBandsOrTransformCannotHold) {
    const struct {
        int sample_rate, channels, frame_size;
        bool fits;
    } cases[] = {{48000, 1, 480, true},   {48000, 2, 480, true},   {44100, 1, 441, true},  {48000, 1, 2048, true},
                 {48000, 1, 0, false},    {48000, 1, 2049, false}, {48000, 0, 480, false}, {1000, 1, 480, false},
                 {96000, 1, 960, false}};
    for (const auto& c : cases) {
        if (c.fits) {
            EXPECT_NO_THROW(aeq_processor(c.sample_rate, c.channels, c.frame_size)) << c.sample_rate << " " << c.frame_size;
        } else {
            EXPECT_THROW(aeq_processor(c.sample_rate, c.channels, c.frame_size), quorvix_exception)
                << c.sample_rate << " " << c.channels << " " << c.frame_size;
        }
    }
}

TEST(AeqProcessor, ConstructionDesignIsNearlyFlatBelowTwelveKilohertz) {
    const aeq_processor eq(rate, 1, n);
    const float* gain = eq.get_band_gains();
    for (int j = 0; j <= 22; ++j) {
        EXPECT_GE(gain[j], -0.12f) << "band " << j;
        EXPECT_LE(gain[j], 0.0f) << "band " << j;
    }
    EXPECT_NEAR(gain[23], -0.614f, 0.001f);
    EXPECT_NEAR(gain[24], -0.614f, 0.001f);

    const dsp_complex* response = eq.get_response();
    const double bin_hz = 48000.0 / 2048.0;
    for (int k = 0; k < 1024; ++k) {
        const double f = k * bin_hz;
        if (f <= 12500.0) {
            EXPECT_NEAR(amplitude_db(response[k]), 0.0, 0.25) << "bin " << k;
        } else if (f >= 16000.0) {
            // About 1.2 to 1.3 dB down: the spline runs from band 22 into the -0.614 dB of bands 23
            // and 24 with a slight undershoot past the knot at bin 695.
            EXPECT_GE(amplitude_db(response[k]), -1.33) << "bin " << k;
            EXPECT_LE(amplitude_db(response[k]), -1.17) << "bin " << k;
        }
        if (k >= 864) {
            // Flat at -0.614 power dB applied to the amplitude: 20 log10(10^(-0.0614)) = -1.228 dB.
            EXPECT_NEAR(amplitude_db(response[k]), -1.228, 0.005) << "bin " << k;
        }
    }
}

TEST(AeqProcessor, DelaysByHalfTheTapsWithTheDesignedImpulseResponse) {
    aeq_processor eq(rate, 1, n);
    std::vector<float> impulse(4 * n, 0.0f);
    impulse[0] = 1.0f;
    const std::vector<float> out = run(eq, impulse, no_speech);
    const float* taps = eq.get_taps();
    const auto peak = std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_EQ(peak - out.begin(), 512);
    // The output is the tap sequence itself: the first 512 samples are the response before its
    // centre, and nothing follows the last tap.
    for (int m = 0; m < 1024; ++m) {
        ASSERT_NEAR(out[static_cast<std::size_t>(m)], taps[m], 1e-6f) << "sample " << m;
    }
    for (std::size_t m = 1024; m < out.size(); ++m) {
        ASSERT_NEAR(out[m], 0.0f, 1e-6f) << "sample " << m;
    }
}

TEST(AeqProcessor, PitchAdaptationRedrawsTheLowEndOnly) {
    const struct {
        int mean_pitch;
        std::vector<std::pair<int, float>> expected;  // (bin, level) after the redraw
    } cases[] = {
        // At 124 Hz the anchors sit on their table bins, with straight lines between them.
        {124, {{0, -36.0f}, {1, -36.0f + 7.0f / 3.0f}, {2, -36.0f + 14.0f / 3.0f}, {3, -29.0f}, {4, -22.5f}, {5, -16.0f},
               {38, -33.0f}, {40, -33.0f + 0.5f * (-36.32f + 33.0f)}, {42, -36.32f}}},
        // At 200 Hz the anchors land on 0, 4, 8, 12, 17, 20, 27, 33 and 41; the last three clamp to 42.
        {200, {{0, -36.0f}, {2, -32.5f}, {4, -29.0f}, {8, -16.0f}, {41, -34.0f}, {42, -36.32f}}},
        // At 139 Hz the last anchor lands exactly on bin 42.
        {139, {{42, -33.0f}}},
    };
    for (const auto& c : cases) {
        aeq_processor eq(rate, 1, n);
        for (int i = 0; i < aeq_processor::pitch_history_length; ++i) {
            eq.update_pitch(c.mean_pitch);
        }
        eq.adapt_target_to_pitch();
        ASSERT_EQ(eq.get_mean_pitch(), c.mean_pitch);
        for (const auto& [bin, level] : c.expected) {
            EXPECT_NEAR(eq.get_target()[bin], level, 1e-4f) << "pitch " << c.mean_pitch << " bin " << bin;
        }
        for (int k = 43; k < 1024; ++k) {
            ASSERT_EQ(eq.get_target()[k], aeq_target_spectrum_db[k]) << "bin " << k;
        }
    }
}

TEST(AeqProcessor, AnAnchorOnBinFortyTwoStaysAfterThePitchMovesOn) {
    aeq_processor eq(rate, 1, n);
    for (const int p : {139, 200}) {
        for (int i = 0; i < aeq_processor::pitch_history_length; ++i) {
            eq.update_pitch(p);
        }
        eq.adapt_target_to_pitch();
    }
    EXPECT_EQ(eq.get_target()[42], -33.0f);
}

TEST(AeqProcessor, PitchesOutsideTheTalkerRangeKeepTheTargetFinite) {
    for (const int p : {INT_MIN, -500, 0, 10, 41, 42, 43, 62, 800, 5000, 24000, INT_MAX}) {
        aeq_processor eq(rate, 1, n);
        const std::vector<float> noise = pink_noise(5 * n, 0.1f, 7);
        for (int i = 0; i < aeq_processor::pitch_history_length; ++i) {
            eq.update_pitch(p);
        }
        const std::vector<float> out = run(eq, noise, speech, p);
        for (int k = 0; k < 1024; ++k) {
            ASSERT_TRUE(std::isfinite(eq.get_target()[k])) << "pitch " << p << " bin " << k;
        }
        EXPECT_TRUE(all_finite(out.data(), static_cast<int>(out.size()))) << "pitch " << p;
        EXPECT_TRUE(all_finite(eq.get_taps(), aeq_processor::tap_count)) << "pitch " << p;
    }
}

TEST(AeqProcessor, LearnsOnlyAboveTheSpeechThreshold) {
    const std::vector<float> noise = pink_noise(n, 0.1f, 3);
    const aeq_processor fresh(rate, 1, n);
    const struct {
        float probability;
        bool learns;
    } cases[] = {{0.0f, false}, {0.85f, false}, {std::nextafter(0.85f, 1.0f), true}, {1.0f, true},
                 {std::numeric_limits<float>::quiet_NaN(), false}};
    for (const auto& c : cases) {
        aeq_processor eq(rate, 1, n);
        std::vector<float> out(n);
        eq.process(noise.data(), out.data(), c.probability, 300);
        const bool changed = !std::equal(eq.get_smoothed(), eq.get_smoothed() + 1024, fresh.get_smoothed()) ||
                             eq.get_mean_pitch() != fresh.get_mean_pitch() ||
                             eq.get_loudness_ratio() != fresh.get_loudness_ratio();
        EXPECT_EQ(changed, c.learns) << "probability " << c.probability;
    }
}

TEST(AeqProcessor, AdaptsPinkNoiseTowardTheTargetSpectrum) {
    // Fifteen seconds of pink noise marked as speech: the filter pulls the band levels of the
    // output toward the target's shape.
    aeq_processor eq(rate, 1, n);
    const std::vector<float> noise = pink_noise(1500 * n, 0.1f, 11);
    const std::vector<float> out = run(eq, noise, speech);

    // Spread of the long-term band levels around the target's shape over the last 300 frames,
    // measured as the equaliser measures (480 samples zero-padded to 2048, power scaled by 1/1024^2).
    auto band_spread = [&](const std::vector<float>& x) {
        fft_transform fft(2048, true);
        std::vector<dsp_complex> bins(2048);
        std::vector<double> power(1024, 0.0);
        const std::size_t frames = 300;
        for (std::size_t f = x.size() / n - frames; f < x.size() / n; ++f) {
            fft.forward_real(x.data() + f * n, n, bins.data(), 2048);
            for (std::size_t k = 0; k < 1024; ++k) {
                power[k] += (static_cast<double>(bins[k].re) * bins[k].re + static_cast<double>(bins[k].im) * bins[k].im) / frames;
            }
        }
        std::vector<double> deviation;
        for (const aeq_band& band : eq.get_bands()) {
            if (band.frequency > 12500) {
                break;
            }
            double sum = 0.0;
            for (int k = band.start_bin; k < band.end_bin; ++k) {
                sum += 10.0 * std::log10(power[static_cast<std::size_t>(k)] / (1024.0 * 1024.0)) - eq.get_target()[k];
            }
            deviation.push_back(sum / band.width());
        }
        const double mean = std::accumulate(deviation.begin(), deviation.end(), 0.0) / static_cast<double>(deviation.size());
        double spread = 0.0;
        for (double d : deviation) {
            spread = std::max(spread, std::fabs(d - mean));
        }
        return spread;
    };
    const double input_spread = band_spread(noise);
    const double output_spread = band_spread(out);
    EXPECT_GT(input_spread, 5.0);
    EXPECT_LT(output_spread, 0.6 * input_spread) << "input " << input_spread << " dB, output " << output_spread << " dB";
}

TEST(AeqProcessor, MatchesTheOutputLoudnessToTheInputOverSpeech) {
    // Pink noise pulls the filter far from unity gain; once the design has settled, the last 100
    // speech frames put the output back at the input's level.
    aeq_processor eq(rate, 1, n);
    const std::vector<float> noise = pink_noise(1500 * n, 0.1f, 5);
    const std::vector<float> out = run(eq, noise, speech);
    const float* gains = eq.get_band_gains();
    EXPECT_LT(*std::min_element(gains, gains + aeq_processor::band_count), -3.0f);
    // Loudness as the block measures it: the mean of the frames' RMS values.
    auto mean_frame_rms_db = [](const std::vector<float>& x, int first_frame, int frames) {
        double sum = 0.0;
        for (int f = first_frame; f < first_frame + frames; ++f) {
            sum += rms(x.data() + f * n, n);
        }
        return 20.0 * std::log10(sum / frames);
    };
    EXPECT_NEAR(mean_frame_rms_db(out, 1400, 100), mean_frame_rms_db(noise, 1400, 100), 0.5);
}

TEST(AeqProcessor, ASilentOutputHistoryLeavesTheLoudnessRatioFinite) {
    // Frames so quiet that their squares underflow fill both histories with exact zeros; the ratio
    // of the two means is then 0 / 0, and the last usable ratio stays in force.
    aeq_processor eq(rate, 1, n);
    run(eq, pink_noise(20 * n, 0.1f, 8), speech);
    std::vector<float> faint = pink_noise(150 * n, 0.1f, 9);
    for (float& v : faint) {
        v *= 1e-24f;
    }
    std::vector<float> out(n);
    for (std::size_t f = 0; f + n <= faint.size(); f += n) {
        eq.process(faint.data() + f, out.data(), speech, pitch);
        ASSERT_TRUE(std::isfinite(eq.get_loudness_ratio())) << "frame " << f / n;
        ASSERT_TRUE(all_finite(out.data(), n)) << "frame " << f / n;
    }
    // Their bin powers underflow to 0 as well; an infinitely low level must not enter the average.
    EXPECT_TRUE(all_finite(eq.get_smoothed(), 1024));
    EXPECT_TRUE(all_finite(eq.get_taps(), aeq_processor::tap_count));
    // Speech at a normal level afterwards is matched again.
    const std::vector<float> loud = pink_noise(150 * n, 0.1f, 10);
    const std::vector<float> after = run(eq, loud, speech);
    EXPECT_TRUE(all_finite(after.data(), static_cast<int>(after.size())));
    EXPECT_GT(eq.get_loudness_ratio(), 0.0f);
}

TEST(AeqProcessor, SilentSpeechFrameIsFilteredFromTheZeroGuard) {
    // An exactly silent speech frame counts its bins as -200.21 dB and keeps them at (1e-7, 0), so
    // the filtered frame is tiny but not exactly zero.
    aeq_processor eq(rate, 1, n);
    const std::vector<float> before(eq.get_smoothed(), eq.get_smoothed() + 1024);
    const std::vector<float> silence(n, 0.0f);
    const std::vector<float> out = run(eq, silence, speech);
    const float largest = std::fabs(*std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }));
    EXPECT_GT(largest, 0.0f);
    EXPECT_LT(largest, 1e-9f);
    const float alpha = 1.0f - 1.0f / 300.0f;
    for (const int k : {0, 100, 1023}) {
        EXPECT_NEAR(eq.get_smoothed()[k], (1.0f - alpha) * -200.21f + alpha * before[static_cast<std::size_t>(k)], 1e-3f);
    }
}

TEST(AeqProcessor, InPlaceAndSecondChannelGiveTheMonoResult) {
    const std::vector<float> signal = pink_noise(60 * n, 0.2f, 12);
    aeq_processor mono(rate, 1, n);
    aeq_processor in_place(rate, 1, n);
    aeq_processor stereo(rate, 2, n);
    for (std::size_t f = 0; f + n <= signal.size(); f += n) {
        const float p = (f / n) % 3 == 0 ? no_speech : speech;
        std::vector<float> expected(n);
        mono.process(signal.data() + f, expected.data(), p, pitch);

        std::vector<float> buffer(signal.begin() + static_cast<long>(f), signal.begin() + static_cast<long>(f) + n);
        in_place.process(buffer.data(), buffer.data(), p, pitch);
        ASSERT_EQ(buffer, expected) << "frame " << f / n;

        std::vector<float> planar(2 * n, 0.0f);
        std::copy(buffer.begin(), buffer.end(), planar.begin());
        std::copy(signal.begin() + static_cast<long>(f), signal.begin() + static_cast<long>(f) + n, planar.begin());
        std::vector<float> two(2 * n);
        stereo.process(planar.data(), two.data(), p, pitch);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), two.begin())) << "frame " << f / n;
        ASSERT_TRUE(std::equal(two.begin(), two.begin() + n, two.begin() + n)) << "frame " << f / n;
    }
}

struct bad_frame {
    const char* name;
    float value;
    int samples;  // how many samples of the frame take the value
    int frames;   // how many consecutive frames
};

void PrintTo(const bad_frame& b, std::ostream* os) { *os << b.name; }

class AeqProcessorNonFinite : public ::testing::TestWithParam<bad_frame> {};

// A bad stretch inside speech: every output sample stays finite (a sum that overflows in the
// overlap-add is dropped), the learned state stays finite, and a few seconds later the output level
// is that of an equaliser that saw silence in place of the bad stretch.
TEST_P(AeqProcessorNonFinite, RecoversAndKeepsItsStateFinite) {
    const bad_frame bad = GetParam();
    const int frames = 400;
    const int first_bad = 50;
    const std::vector<float> signal = pink_noise(frames * n, 0.1f, 21);
    std::vector<float> corrupted = signal;
    std::vector<float> silenced = signal;
    for (int f = first_bad; f < first_bad + bad.frames; ++f) {
        std::fill_n(corrupted.begin() + f * n + 100, bad.samples, bad.value);
        std::fill_n(silenced.begin() + f * n + 100, bad.samples, 0.0f);
    }
    aeq_processor eq(rate, 1, n);
    aeq_processor reference(rate, 1, n);
    const std::vector<float> out = run(eq, corrupted, speech);
    const std::vector<float> expected = run(reference, silenced, speech);

    EXPECT_TRUE(all_finite(out.data(), static_cast<int>(out.size())));
    EXPECT_TRUE(all_finite(eq.get_smoothed(), 1024));
    EXPECT_TRUE(all_finite(eq.get_taps(), aeq_processor::tap_count));
    EXPECT_TRUE(std::isfinite(eq.get_loudness_ratio()));
    if (!std::isfinite(bad.value)) {
        // A non-finite sample is processed as a zero.
        EXPECT_EQ(out, expected);
    } else {
        const int tail = (frames - 100) * n;
        EXPECT_NEAR(20.0 * std::log10(rms(out.data() + tail, 100 * n)),
                    20.0 * std::log10(rms(expected.data() + tail, 100 * n)), 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AeqProcessorNonFinite,
    ::testing::Values(bad_frame{"one_nan", std::numeric_limits<float>::quiet_NaN(), 1, 1},
                      bad_frame{"one_infinity", std::numeric_limits<float>::infinity(), 1, 1},
                      bad_frame{"negative_infinity_frame", -std::numeric_limits<float>::infinity(), 380, 1},
                      bad_frame{"nan_burst", std::numeric_limits<float>::quiet_NaN(), 380, 20},
                      bad_frame{"huge", 1e30f, 380, 1},
                      bad_frame{"largest_float", std::numeric_limits<float>::max(), 380, 3}),
    [](const ::testing::TestParamInfo<bad_frame>& info) { return std::string(info.param.name); });

// A frame far beyond full scale (an upstream block thrown off by an overflowing input) is filtered
// but not learned from, and its level stays out of the loudness match also on the output frames
// that still carry it. When speech stops soon after, the match stays as the earlier speech left it:
// the output level is that of an equaliser that saw silence there, not held off by the bad frame
// for good.
TEST(AeqProcessor, AFrameFarBeyondFullScaleStaysOutOfTheLoudnessMatch) {
    const struct {
        const char* name;
        float value;          // the bad frame alternates between +value and -value
        bool bad_is_speech;   // whether the bad frame itself is marked as speech
        int speech_after;     // speech frames that follow it before speech stops
    } cases[] = {
        {"speech frame, speech stops", 1e4f, true, 0},
        {"speech frame whose squares overflow, speech stops", 1e30f, true, 0},
        {"speech frame, one more speech frame", 1e4f, true, 1},
        {"frame between speech, speech goes on briefly", 1e4f, false, 10},
        {"frame between speech far above 1e4, speech goes on briefly", 1e15f, false, 10},
    };
    const int frames = 400;
    const int bad = 200;
    const std::vector<float> signal = pink_noise(frames * n, 0.1f, 31);
    for (const auto& c : cases) {
        std::vector<float> corrupted = signal;
        std::vector<float> silenced = signal;
        for (int i = 0; i < n; ++i) {
            corrupted[static_cast<std::size_t>(bad * n + i)] = i % 2 == 0 ? c.value : -c.value;
            silenced[static_cast<std::size_t>(bad * n + i)] = 0.0f;
        }
        aeq_processor eq(rate, 1, n);
        aeq_processor reference(rate, 1, n);
        std::vector<float> out(signal.size());
        std::vector<float> expected(signal.size());
        for (int f = 0; f < frames; ++f) {
            const bool is_speech = f < bad || (f == bad && c.bad_is_speech) || (f > bad && f <= bad + c.speech_after);
            const float p = is_speech ? speech : no_speech;
            eq.process(corrupted.data() + f * n, out.data() + f * n, p, pitch);
            reference.process(silenced.data() + f * n, expected.data() + f * n, p, pitch);
        }
        const int tail = (bad + 20) * n;
        const int length = (frames - bad - 20) * n;
        EXPECT_TRUE(all_finite(out.data(), static_cast<int>(out.size()))) << c.name;
        EXPECT_NEAR(20.0 * std::log10(rms(out.data() + tail, length)),
                    20.0 * std::log10(rms(expected.data() + tail, length)), 0.5)
            << c.name;
    }
}

// The equaliser and the gain control behind it give the same output bits on every compiled
// instruction set this processor runs: speech and non-speech frames, so that both the filter and its
// redesign, the loudness weighting and the compressor take part.
TEST(AeqProcessor, WithTheGainControlGivesTheSameBitsOnEveryInstructionSet) {
    const int frames = 40;
    const std::vector<float> signal = pink_noise(frames * n, 0.1f, 11);
    expect_same_bits_on_every_target([&] {
        aeq_processor eq(rate, 1, n);
        agc_processor agc(1, n);
        std::vector<float> out(signal.size());
        for (int f = 0; f < frames; ++f) {
            const float p = f % 5 == 4 ? no_speech : speech;
            float* frame = out.data() + f * n;
            eq.process(signal.data() + f * n, frame, p, 110 + f);
            agc.process(frame, p);
        }
        return out;
    });
}

TEST(AeqProcessor, AFrameAllocatesNothing) {
    SKIP_UNLESS_COUNTING_ALLOCATIONS();
    aeq_processor eq(rate, 1, n);
    const std::vector<float> signal = pink_noise(20 * n, 0.1f, 4);
    std::vector<float> out(n);
    const allocation_counter::scope frames;
    for (int f = 0; f < 20; ++f) {
        eq.process(signal.data() + f * n, out.data(), f % 2 == 0 ? speech : no_speech, 100 + f);
    }
    EXPECT_EQ(frames.allocations(), 0U);
}

}  // namespace
