#include "voice/agc_processor.h"

#include "support/allocation_counter.h"
#include "core/fft_filter_cascade.h"
#include "signal_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <new>
#include <complex>
#include <limits>
#include <vector>

namespace {

using fixtures::frame;
constexpr int latency = 600;

// Feeds a signal through the gain control frame by frame with one probability for every frame.
std::vector<float> run(agc_processor& agc, std::vector<float> x, float probability) {
    for (size_t i = 0; i + frame <= x.size(); i += frame) {
        agc.process(x.data() + i, probability);
    }
    return x;
}

// Weighted level of the output's last `windows` whole windows, averaged in power.
double output_level_db(agc_processor& agc, const std::vector<float>& y, int windows) {
    double power = 0.0;
    const int w = agc.window_size();
    for (int k = 1; k <= windows; ++k) {
        power += std::pow(10.0, agc.measure_level_db(y.data() + y.size() - static_cast<size_t>(k * w)) / 10.0);
    }
    return 10.0 * std::log10(power / windows);
}

std::complex<double> analytic_response(const float* b, const float* a, int n, double omega) {
    std::complex<double> numerator = 0.0;
    std::complex<double> denominator = 0.0;
    for (int i = 0; i < n; ++i) {
        const std::complex<double> z = std::polar(1.0, -omega * i);
        numerator += static_cast<double>(b[i]) * z;
        denominator += static_cast<double>(a[i]) * z;
    }
    return numerator / denominator;
}

TEST(AgcProcessor, LoudnessWeightingMatchesTheAnalyticResponse) {
    fft_filter_cascade cascade;
    agc_processor::add_loudness_weighting(cascade);
    const dsp_complex* response = cascade.get_response();
    for (int k = 0; k < fft_filter_cascade::fft_size; ++k) {
        const double omega = 2.0 * fixtures::pi * k / fft_filter_cascade::fft_size;
        const std::complex<double> expected =
            analytic_response(agc_processor::yule_walker_b, agc_processor::yule_walker_a, 11, omega) *
            analytic_response(agc_processor::butterworth_b, agc_processor::butterworth_a, 3, omega);
        const std::complex<double> got(response[k].re, response[k].im);
        // Within 0.02 dB (and 1e-6 absolute where the weighting is deep).
        ASSERT_LT(std::abs(got - expected), 2e-3 * std::abs(expected) + 1e-6) << "bin " << k;
    }
}

TEST(AgcProcessor, LoudnessWeightingIsTheEqualLoudnessCurve) {
    // The high-pass section is the bilinear 2nd-order Butterworth design at 150 Hz.
    const double k = std::tan(fixtures::pi * 150.0 / fixtures::sample_rate);
    const double norm = 1.0 + std::sqrt(2.0) * k + k * k;
    EXPECT_FLOAT_EQ(agc_processor::butterworth_b[0], static_cast<float>(1.0 / norm));
    EXPECT_FLOAT_EQ(agc_processor::butterworth_b[1], static_cast<float>(-2.0 / norm));
    EXPECT_FLOAT_EQ(agc_processor::butterworth_a[1], static_cast<float>(2.0 * (k * k - 1.0) / norm));
    EXPECT_FLOAT_EQ(agc_processor::butterworth_a[2], static_cast<float>((1.0 - std::sqrt(2.0) * k + k * k) / norm));

    // Shape of the combined weighting: most sensitive around 3-4 kHz, steep losses at both ends.
    struct row {
        double frequency, low_db, high_db;
    };
    const row rows[] = {{50, -28, -25}, {200, -10, -7.5}, {1000, -9, -7.5},   {3500, -2, 0},
                        {8000, -17, -14}, {15000, -39, -36}, {20000, -53, -49}};
    for (const row& r : rows) {
        const double omega = 2.0 * fixtures::pi * r.frequency / fixtures::sample_rate;
        const double db = 20.0 * std::log10(std::abs(
            analytic_response(agc_processor::yule_walker_b, agc_processor::yule_walker_a, 11, omega) *
            analytic_response(agc_processor::butterworth_b, agc_processor::butterworth_a, 3, omega)));
        EXPECT_GT(db, r.low_db) << r.frequency;
        EXPECT_LT(db, r.high_db) << r.frequency;
    }
}

TEST(AgcProcessor, WindowLevels) {
    agc_processor agc(1, frame);
    EXPECT_EQ(agc.window_size(), 240);
    const std::vector<float> silence(240, 0.0f);
    EXPECT_EQ(agc.measure_level_db(silence.data()), -180.0f);
    // A full-scale 1 kHz sine: -3 dB RMS, about -8 dB of weighting.
    const std::vector<float> tone = fixtures::sine(1000, 1.0, 240);
    EXPECT_NEAR(agc.measure_level_db(tone.data()), -11.3, 1.0);
}

TEST(AgcProcessor, DelaysBy600SamplesAndStartsSilent) {
    agc_processor agc(1, frame);
    EXPECT_EQ(agc.latency(), latency);
    // Probability 0.5 neither moves the estimate nor counts as a pause, so the gain stays exactly 1;
    // the signal stays below the compressor's knee.
    const std::vector<float> x = fixtures::white_noise(0.15, 20 * frame, 12);
    const std::vector<float> y = run(agc, x, 0.5f);
    for (int i = 0; i < frame; ++i) {
        ASSERT_EQ(y[static_cast<size_t>(i)], 0.0f) << i;
    }
    // Overlapping Hann halves sum to between 0.99343 and 0.99996.
    for (size_t i = latency; i < y.size(); ++i) {
        ASSERT_NEAR(y[i], x[i - latency], 0.0066 * std::fabs(x[i - latency]) + 1e-7) << i;
    }
}

// A steady tone at any level within the gain range ends up in the target band -25.2 .. -23.2 dB
// (weighted). At the band's lower edge the peaks of a sine lie just above the compressor's knee
// (-15.5 dBFS), which trims up to about 0.7 dB more.
TEST(AgcProcessor, SteadyToneConvergesIntoTheTargetBand) {
    struct row {
        double level_dbfs, frequency;
    };
    const row rows[] = {{-45, 1000}, {-30, 300}, {-20, 2500}, {-10, 1000}, {-3, 1000}};
    for (const row& r : rows) {
        agc_processor agc(1, frame);
        const std::vector<float> x = fixtures::sine(r.frequency, fixtures::db_to_linear(r.level_dbfs), 400 * frame);
        const std::vector<float> y = run(agc, x, 0.95f);
        const double level = output_level_db(agc, y, 40);
        EXPECT_GT(level, -25.2 - 0.8) << r.level_dbfs << " dBFS at " << r.frequency << " Hz";
        EXPECT_LT(level, -23.2 + 0.1) << r.level_dbfs << " dBFS at " << r.frequency << " Hz";
        EXPECT_TRUE(fixtures::all_finite(y.data(), static_cast<int>(y.size())));
    }
}

// Speech-like signals stepping between loud and quiet come out near the target; the compressor takes
// part of the peaks of speech at this level, so the result may sit a few dB under the band.
TEST(AgcProcessor, FollowsLevelStepsOfSpeechLikeSignals) {
    agc_processor agc(1, frame);
    const double levels_dbfs[] = {-10, -45, -20};
    std::vector<float> x;
    for (double level : levels_dbfs) {
        const std::vector<float> part = fixtures::speech_like(fixtures::db_to_linear(level), 300 * frame);
        x.insert(x.end(), part.begin(), part.end());
    }
    const std::vector<float> y = run(agc, x, 0.95f);
    for (size_t part = 1; part <= 3; ++part) {
        const std::vector<float> settled(y.begin(), y.begin() + static_cast<long>(part * 300 * frame));
        EXPECT_NEAR(output_level_db(agc, settled, 400), -24.2, 3.0) << levels_dbfs[part - 1];
    }
}

TEST(AgcProcessor, QuietEstimateAsksForAtMost35Db) {
    agc_processor agc(1, frame);
    const std::vector<float> x = fixtures::sine(1000, fixtures::db_to_linear(-90), 400 * frame);
    const std::vector<float> y = run(agc, x, 0.95f);
    EXPECT_LT(agc.level_estimate(), -70.0f);
    const int tail = 40 * frame;
    EXPECT_NEAR(fixtures::rms(y.data() + y.size() - tail, tail) / fixtures::rms(x.data() + x.size() - tail, tail),
                56.234, 0.5);
}

TEST(AgcProcessor, SpeechAndPauseThresholdsOnTheProbability) {
    const std::vector<float> x = fixtures::sine(1000, 0.01, 4 * frame);
    struct row {
        float probability;
        bool updates_estimate;
        bool counts_as_pause;
    };
    const row rows[] = {{0.85f, true, false},     {0.84999996f, false, false}, {0.5f, false, false},
                        {0.025f, false, false},   {0.024999999f, false, true}, {0.0f, false, true},
                        {1.0f, true, false}};
    for (const row& r : rows) {
        agc_processor agc(1, frame);
        run(agc, x, r.probability);
        EXPECT_EQ(agc.level_estimate() != -24.2f, r.updates_estimate) << r.probability;
        EXPECT_EQ(agc.inactive_window_count(), r.counts_as_pause ? 16.0f : 0.0f) << r.probability;
    }
}

TEST(AgcProcessor, LongPausesFadeTheGainAndResetAQuietEstimate) {
    agc_processor agc(1, frame);
    const std::vector<float> x = fixtures::sine(1000, fixtures::db_to_linear(-45), 300 * frame);
    run(agc, x, 0.95f);
    const float estimate = agc.level_estimate();
    ASSERT_LT(estimate, -50.0f);

    // 25 frames (100 windows) of pause keep the estimate but bring the gain back to 1.
    const std::vector<float> pause = fixtures::sine(1000, fixtures::db_to_linear(-45), 25 * frame);
    const std::vector<float> faded = run(agc, pause, 0.0f);
    EXPECT_EQ(agc.level_estimate(), estimate);
    EXPECT_EQ(agc.inactive_window_count(), 100.0f);
    const int tail = 5 * frame;
    EXPECT_NEAR(fixtures::rms(faded.data() + faded.size() - tail, tail) / fixtures::rms(pause.data(), tail), 1.0, 0.007);

    // The 101st window resets the estimate to the middle of the band; the count then stays at 500.
    run(agc, std::vector<float>(pause.begin(), pause.begin() + frame), 0.0f);
    EXPECT_EQ(agc.level_estimate(), -24.2f);
    EXPECT_EQ(agc.inactive_window_count(), 500.0f);
}

// A 200 ms burst ten times louder, judged to be speech, in a steady tone the detector never calls speech
// nor pause: the estimate keeps the burst's level for 5 s, then drifts back, and 20 s after the burst the
// tone comes out within 3 dB of the same tone without the burst.
TEST(AgcProcessor, BurstJudgedSpeechDoesNotHoldItsGainForGood) {
    const int before = 200;
    const int burst = 20;
    const int after = 2200;
    const std::vector<float> tone = fixtures::sine(1000, 0.1, (before + burst + after) * frame);
    agc_processor undisturbed(1, frame);
    agc_processor disturbed(1, frame);
    std::vector<float> quiet = tone;
    std::vector<float> loud = tone;
    for (int n = before * frame; n < (before + burst) * frame; ++n) {
        loud[static_cast<size_t>(n)] *= 10.0f;
    }
    std::vector<double> difference_db;
    for (int f = 0; f < before + burst + after; ++f) {
        const float p = f >= before && f < before + burst ? 0.95f : 0.5f;
        undisturbed.process(quiet.data() + f * frame, p);
        disturbed.process(loud.data() + f * frame, p);
        const int since_burst = f - (before + burst);
        if (since_burst == 400 || since_burst == after - 1) {
            // One second of output up to this frame.
            const size_t start = static_cast<size_t>((f + 1 - 100) * frame);
            difference_db.push_back(fixtures::rms_db(loud.data() + start, 100 * frame) -
                                    fixtures::rms_db(quiet.data() + start, 100 * frame));
        }
    }
    ASSERT_EQ(difference_db.size(), 2u);
    std::printf("[ burst    ] disturbed minus undisturbed: %.2f dB 4 s after the burst, %.2f dB 21-22 s after\n",
                difference_db[0], difference_db[1]);
    // 4 s after the burst its estimate still holds (a pause in a talk keeps its gain).
    EXPECT_LT(difference_db[0], -6.0);
    EXPECT_NEAR(difference_db[1], 0.0, 3.0);
    EXPECT_NEAR(disturbed.level_estimate(), undisturbed.level_estimate(), 1.0f);
}

TEST(AgcProcessor, RecoversFromNonFiniteSamples) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f};
    for (float b : bad) {
        agc_processor agc(1, frame);
        std::vector<float> x = fixtures::sine(1000, fixtures::db_to_linear(-30), 400 * frame);
        for (size_t i = 100 * frame; i < 100 * frame + 50; ++i) {
            x[i] = b;
        }
        const std::vector<float> y = run(agc, x, 0.95f);
        EXPECT_TRUE(std::isfinite(agc.level_estimate())) << b;
        // Within three frames of the bad samples leaving the delay the output is finite again.
        EXPECT_TRUE(fixtures::all_finite(y.data() + 103 * frame, static_cast<int>(y.size()) - 103 * frame)) << b;
        const double level = output_level_db(agc, y, 40);
        EXPECT_GT(level, -26.0) << b;
        EXPECT_LT(level, -23.1) << b;
    }
}

TEST(AgcProcessor, OtherFrameShapes) {
    // Two channels: channel 1 receives channel 0's result.
    agc_processor stereo(2, frame);
    std::vector<float> both = fixtures::white_noise(0.1, 2 * frame, 13);
    for (int n = 0; n < 3; ++n) {
        stereo.process(both.data(), 0.9f);
        EXPECT_EQ(std::vector<float>(both.begin(), both.begin() + frame), std::vector<float>(both.begin() + frame, both.end()));
    }

    // A power-of-two frame uses 256-sample windows (latency 640).
    agc_processor pow2(1, 512);
    EXPECT_EQ(pow2.window_size(), 256);
    EXPECT_EQ(pow2.latency(), 640);

    // A frame that is not a multiple of the chunk: the remainder only passes the compressor.
    agc_processor odd(1, 600);
    std::vector<float> x = fixtures::white_noise(0.1, 600, 14);
    const std::vector<float> original = x;
    odd.process(x.data(), 0.9f);
    EXPECT_EQ(std::vector<float>(x.begin() + 480, x.end()), std::vector<float>(original.begin() + 480, original.end()));
}

// 600 million samples need 2.4 GB per buffer, more than the vector allocator hands out.
TEST(AgcProcessor, ConstructorReportsAllocationFailure) { EXPECT_THROW(agc_processor(1, 600000000), std::bad_alloc); }

TEST(AgcProcessor, FrameAllocatesNothing) {
    SKIP_UNLESS_COUNTING_ALLOCATIONS();
    agc_processor agc(1, frame);
    std::vector<float> x = fixtures::speech_like(0.1, frame);
    allocation_counter::scope scope;
    for (int n = 0; n < 4; ++n) {
        agc.process(x.data(), 0.9f);
    }
    EXPECT_EQ(scope.allocations(), 0u);
}

} // namespace
